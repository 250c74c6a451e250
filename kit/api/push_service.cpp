/*
 * Checks a posted request, works out which paired phones it is for, seals one shared payload for
 * each of them and hands the result to the relay. handle drives that path through resolveTargets,
 * PushPayload::build and fanOut, and answers with the counts. pending_ ties the outgoing path to
 * the later reports: fanOut records a push id there before sending, and handlePushed looks it up
 * to learn which token the report concerns. lock_ guards pending_ alone and is released before any
 * wait on the relay or call to the store.
 */
#include "kit/api/push_service.hpp"

#include <set>
#include <utility>

#include "e2e/ascii.hpp"
#include "e2e/crypto.hpp"
#include "e2e/hex.hpp"
#include "kit/api/json_text.hpp"
#include "kit/api/push_tokens.hpp"
#include "kit/support/unicode_text.hpp"

namespace veltrimora {
namespace {

using Json = E2EJSON::Json;

// Only a program on this machine may post pushes. Browsers send the page's Host and an Origin,
// so checking both keeps a web page from reaching the loopback port (DNS rebinding included).
bool isLoopbackHost(const std::string& value) {
    if (UnicodeText::repairUTF8(value) != value) return false;
    const std::string host = asciiLower(UnicodeText::trimHorizontalSpace(value));
    if (host.empty()) return false;
    // For "[::1]:47901" the text between the brackets is "::1". An IPv6 address without brackets
    // is refused, since the cut at the first colon below would leave an empty name.
    if (host.front() == '[') {
        const auto close = host.find(']');
        return close != std::string::npos && host.substr(1, close - 1) == "::1";
    }
    const std::string name = host.substr(0, host.find(':'));
    return name == "127.0.0.1" || name == "localhost";
}

// The view borrows from the JSON object, so it must not outlive it.
std::optional<std::string_view> stringMember(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

std::string platformOf(const PairedDevice& device) {
    return device.platform == PushTokens::fcm ? std::string(PushTokens::fcm)
                                              : std::string(PushTokens::apns);
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// By now the pushes have been attempted, so a failure to encode the counts still answers 200, with
// an empty body.
HTTPResponse countsReply(const PushService::Result& counts) {
    Bytes body;
    try {
        body = E2EJSON::encode(Json{{"dropped", counts.dropped},
                                    {"ok", true},
                                    {"sent", counts.sent},
                                    {"skipped", counts.skipped}});
    } catch (const E2EJSON::Error&) {
        body.clear();
    }
    return HTTPResponse::json(200, std::move(body));
}

}  // namespace

PushService::PushService(std::shared_ptr<PairedDeviceStore> devices, SessionSource sessionFor,
                         std::shared_ptr<PushRelay> relay, Clock now)
    : devices_(std::move(devices)),
      sessionFor_(std::move(sessionFor)),
      relay_(std::move(relay)),
      now_(std::move(now)) {}

// Neither this write nor the read in handle takes lock_, so the callback has to be in place before
// requests arrive.
void PushService::setOnResult(std::function<void(const Result&)> onResult) {
    onResult_ = std::move(onResult);
}

// Includes entries past their lifetime until the next record call sweeps them out.
std::size_t PushService::pendingCount() const {
    std::lock_guard guard(lock_);
    return pending_.size();
}

boost::asio::awaitable<HTTPReply> PushService::handle(HTTPRequest request) {
    // The first failing check decides the answer, and the body is not decoded until path, method,
    // Host, Origin and content type have all passed.
    if (request.path() != "/push") co_return HTTPResponse::error(404, "not_found");
    if (request.method != "POST") co_return HTTPResponse::error(405, "method_not_allowed");
    auto host = request.header("Host");
    if (!host || !isLoopbackHost(*host)) co_return HTTPResponse::error(403, "bad_host");
    if (request.header("Origin")) co_return HTTPResponse::error(403, "origin_not_allowed");
    // A prefix match, so that parameters are accepted, as in "application/json; charset=utf-8".
    if (!asciiLower(request.header("Content-Type").value_or("")).starts_with("application/json")) {
        co_return HTTPResponse::error(415, "json_only");
    }

    Json object;
    try {
        object = E2EJSON::decode(request.body);
    } catch (const E2EJSON::Error&) {
        co_return HTTPResponse::error(400, "bad_json");
    }
    if (!object.is_object()) co_return HTTPResponse::error(400, "bad_json");

    Result counts;
    // Bad elements only raise the skipped count, but "targets" of the wrong type refuses the whole
    // request before anything is sent.
    auto targets = resolveTargets(object, counts.skipped);
    if (!targets) co_return HTTPResponse::error(400, "bad_targets");

    const E2EPushPayload payload = PushPayload::build(object, now_());
    // fanOut takes the payload and targets by reference; both live in this coroutine's frame,
    // which stays alive across the wait. The skipped count so far goes in by value and comes back
    // as part of the total.
    counts = co_await fanOut(payload, *targets, counts);
    if (onResult_) onResult_(counts);
    co_return countsReply(counts);
}

std::optional<std::vector<PushService::Target>> PushService::resolveTargets(
    const Json& object, std::int64_t& skipped) const {
    std::vector<Target> targets;
    auto value = object.find("targets");
    // No "targets" means every phone with a token. An empty array is different: it selects nobody
    // and the reply carries zero counts.
    if (value == object.end() || value->is_null()) {
        for (const PairedDevice& device : devices_->devicesWithToken()) {
            targets.push_back(Target{device.devId, *device.token,
                                     PushTokens::normalizeEnv(view(device.env)),
                                     platformOf(device)});
        }
        return targets;
    }
    if (!value->is_array()) return std::nullopt;

    std::set<std::string> seen;
    for (const Json& element : *value) {
        if (!element.is_object()) {
            ++skipped;
            continue;
        }
        auto token = stringMember(element, "token");
        if (!token) {
            ++skipped;
            continue;
        }
        // The element's platform only picks the rule that cleans the token; a token that fits
        // only the other rule is still recognised.
        auto normalized = PushTokens::normalizeToken(*token, stringMember(element, "platform"));
        if (!normalized) normalized = PushTokens::normalizeToken(*token, PushTokens::fcm);
        // The set holds cleaned tokens, so two spellings that clean to the same token give one
        // push, and the second counts as skipped.
        if (!normalized || !seen.insert(*normalized).second) {
            ++skipped;
            continue;
        }
        // Only tokens already in the store are served, because the device id found here is what
        // selects the session to seal with.
        auto device = devices_->deviceWithToken(*normalized);
        if (!device) {
            ++skipped;
            continue;
        }
        auto env = stringMember(element, "env");
        // The element's env wins over the stored one, but the platform comes from the stored
        // device.
        targets.push_back(Target{device->devId, *normalized,
                                 PushTokens::normalizeEnv(env ? env : view(device->env)),
                                 platformOf(*device)});
    }
    return targets;
}

boost::asio::awaitable<PushService::Result> PushService::fanOut(const E2EPushPayload& payload,
                                                                const std::vector<Target>& targets,
                                                                Result counts) {
    // Phones are served one after another, and a failure to seal or send for one does not stop the
    // rest. With three targets, one lacking a session and one refused by the relay, the counts
    // grow by one skipped, one dropped and one sent.
    for (const Target& target : targets) {
        std::optional<E2ESealedPush> sealed;
        try {
            if (auto session = sessionFor_(target.devId)) sealed = session->sealPush(payload);
        } catch (const std::exception&) {
            sealed.reset();
        }
        if (!sealed) {
            ++counts.skipped;
            continue;
        }

        const std::string id = Hex::encode(crypto::randomBytes(8));
        Json::object_t message{{"c", sealed->c}, {"devId", target.devId}, {"id", id},
                               {"kind", "push"}, {"n", sealed->n},        {"token", target.token}};
        if (target.platform == PushTokens::fcm) {
            message.emplace("platform", std::string(PushTokens::fcm));
        } else {
            message.emplace("env", target.env);
        }
        const std::string text = jsonText(message);

        // Recorded before the send, because a report may arrive before this coroutine resumes, and
        // handlePushed ignores ids it cannot find.
        record(id, target);
        bool went = false;
        if (relay_) {
            try {
                went = co_await relay_->send(text);
            } catch (const std::exception&) {
                // A relay that fails instead of answering false lost the push all the same.
                went = false;
            }
        }
        // Sent means that the relay took the text, not that the phone got it. The entry stays in
        // pending_ for the report.
        if (went) {
            ++counts.sent;
        } else {
            forget(id);
            ++counts.dropped;
        }
    }
    co_return counts;
}

void PushService::record(const std::string& id, const Target& target) {
    const auto now = now_();
    std::lock_guard guard(lock_);
    // Old entries are swept only here, so pushes that are never reported on do not pile up while
    // new ones are recorded. An entry made at 12:00:00 goes with the first recording at or after
    // 12:05:00.
    std::erase_if(pending_,
                  [&](const auto& entry) { return now - entry.second.at >= pendingLifetime; });
    pending_[id] = Pending{target.devId, target.token, now};
}

void PushService::forget(const std::string& id) {
    std::lock_guard guard(lock_);
    pending_.erase(id);
}

void PushService::handlePushed(const RelayPushed& report) {
    std::optional<Pending> entry;
    {
        // The entry is moved out under the lock and the store is called after its release, so a
        // slow store does not hold up record or forget. A repeated report for the same id finds
        // nothing and ends here.
        std::lock_guard guard(lock_);
        auto it = pending_.find(report.id);
        if (it == pending_.end()) return;
        entry = std::move(it->second);
        pending_.erase(it);
    }
    // A 400 counts only with this reason, since other causes say nothing about the token. Any
    // other report just clears the pending entry.
    const bool tokenGone =
        report.status == 410 || (report.status == 400 && report.reason == "BadDeviceToken");
    if (!tokenGone) return;
    try {
        devices_->dropToken(entry->token);
    } catch (const std::exception&) {
        // The token stays until the phone registers again or the next report says it is gone.
    }
}

}  // namespace veltrimora
