#include "kit/api/e2e_service.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "e2e/base64url.hpp"
#include "e2e/e2e_error.hpp"
#include "e2e/e2e_json.hpp"
#include "e2e/e2e_keys.hpp"
#include "e2e/e2e_pair_request.hpp"
#include "e2e/key_id.hpp"
#include "e2e/replay_guard.hpp"
#include "kit/api/e2e_stream.hpp"
#include "kit/api/forward_policy.hpp"
#include "kit/api/hub_upstream.hpp"
#include "kit/api/pairing_code_box.hpp"
#include "kit/support/unicode_text.hpp"

namespace veltrimora {
namespace {

constexpr std::string_view requestEndpoint = "/e2e";
constexpr std::string_view streamEndpoint = "/e2e/stream";
constexpr std::size_t maxDeviceNameCharacters = 64;

double unixSeconds(E2EService::Clock::time_point date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

// The hub's view of a device key: ids from both public keys, then the agreed session key.
// Throws E2EError for a key that gives no usable agreement.
E2ESession deriveSession(const HubIdentity& identity, const std::string& hubId,
                         const PublicKey& deviceKey, const std::string& devId) {
    auto secret = E2EKeys::sharedSecret(identity.privateKey, deviceKey);
    return E2ESession(hubId, devId, E2EKeys::sessionKey(secret, hubId, devId));
}

// The most that sealing a hub body of `body` bytes can make: the record, with the body in
// base64url text and its texts (`texts` bytes of id and content type) escaped at worst, sealed
// and written in base64url again.
std::size_t sealedBound(std::size_t body, std::size_t texts) {
    const auto base64 = [](std::size_t n) { return (n + 2) / 3 * 4; };
    const std::size_t record = base64(body) + 6 * texts + 128;
    return base64(record + 16) + 64;
}

// What a reply holds at most from the hub's answer on: the hub's body, held in `body` bytes,
// beside its sealed copy while that is made; the body goes once the copy is made.
std::size_t replyCost(std::size_t body, const std::string& id,
                      const std::optional<std::string>& contentType) {
    return body + sealedBound(body, id.size() + (contentType ? contentType->size() : 0));
}

boost::asio::awaitable<bool> growLease(std::shared_ptr<ReplyBudget::Lease> lease,
                                       std::size_t bytes) {
    co_return co_await lease->grow(bytes);
}

HTTPResponse pairError(const E2ESession& session, std::string code) {
    return E2EService::sealPairReply(
        session, E2EPairResponse{false, std::nullopt, std::nullopt, std::move(code)});
}

}  // namespace

E2EService::E2EService(HubIdentity identity, std::shared_ptr<PairedDeviceStore> devices,
                       std::shared_ptr<PairingCodeBox> codes, std::shared_ptr<HubUpstream> upstream,
                       Options options, std::shared_ptr<ReplayGuard> replay, Now now)
    : identity_(std::move(identity)),
      hubId_(identity_.hubId()),
      devices_(std::move(devices)),
      codes_(std::move(codes)),
      replay_(std::move(replay)),
      pairingReplay_(std::make_unique<ReplayGuard>(replay_->window(), replay_->memory(),
                                                   options.pairingReplayCapacity)),
      upstream_(std::move(upstream)),
      options_(std::move(options)),
      now_(now ? std::move(now) : Now(systemNow)),
      replyBudget_(std::make_shared<ReplyBudget>(options_.replyBudget, options_.replyShare)),
      shared_(std::make_shared<Shared>()) {}

E2EService::~E2EService() = default;

boost::asio::awaitable<HTTPReply> E2EService::handle(HTTPRequest request,
                                                     std::optional<std::size_t> maxReply) {
    // Only the envelope authenticates a request: no header and not the HTTP version is read.
    const std::string path = request.path();
    if (path != requestEndpoint && path != streamEndpoint) {
        co_return HTTPResponse::error(404, "not_found");
    }
    if (request.method != "POST") co_return HTTPResponse::error(405, "method_not_allowed");
    OpenResult result = open(request.body);
    if (auto* failure = std::get_if<HTTPResponse>(&result)) co_return std::move(*failure);
    Opened opened = std::move(std::get<Opened>(result));
    opened.peer = std::move(request.peer);
    if (path == streamEndpoint) {
        HTTPReply reply = co_await handleStream(std::move(opened));
        co_return reply;
    }
    HTTPResponse response = co_await handleOpened(std::move(opened), maxReply);
    co_return response;
}

E2EService::OpenResult E2EService::open(const Bytes& body) {
    E2EEnvelope envelope;
    try {
        envelope = E2EEnvelope::decode(body);
    } catch (const E2EError& error) {
        if (error.kind() == E2EError::Case::unsupportedVersion) {
            return HTTPResponse::error(400, "unsupported_version");
        }
        return HTTPResponse::error(400, "bad_envelope");
    }
    E2ESender sender;
    Bytes nonce;
    try {
        sender = envelope.sender();
        nonce = envelope.nonceData();
    } catch (const E2EError&) {
        return HTTPResponse::error(400, "bad_envelope");
    }

    std::optional<E2ESession> session;
    if (sender.kind == E2ESender::Kind::pairing) {
        // A pairing request's session is derived for this request only and never cached.
        try {
            PublicKey deviceKey = E2EKeys::publicKey(sender.devPub);
            session = deriveSession(identity_, hubId_, deviceKey, KeyId::ofPublicKey(deviceKey));
        } catch (const E2EError&) {
            return HTTPResponse::error(400, "bad_key");
        }
    } else {
        session = this->session(sender.devId);
        if (!session) return HTTPResponse::error(403, "unknown_device");
    }

    Bytes plain;
    try {
        plain = session->openRequest(envelope);
    } catch (const E2EError&) {
        return HTTPResponse::error(400, "open_failed");
    }
    return Opened{std::move(*session), std::move(sender), std::move(plain), std::move(nonce)};
}

std::optional<E2ESession> E2EService::session(const std::string& devId) {
    std::optional<PairedDevice> device = devices_->device(devId);
    if (!device) {
        forget(devId);
        return std::nullopt;
    }
    std::lock_guard guard(shared_->lock);
    auto cached = shared_->sessions.find(devId);
    if (cached != shared_->sessions.end() && cached->second.devPub == device->devPub) {
        return cached->second.session;
    }
    // Derived under the lock, so concurrent first requests of a device derive one after another.
    std::optional<Bytes> raw = Base64URL::decode(device->devPub);
    if (!raw) return std::nullopt;
    try {
        PublicKey deviceKey = E2EKeys::publicKey(*raw);
        std::string derivedId = KeyId::ofPublicKey(deviceKey);
        // A stored record whose key does not name it must never open its requests.
        if (derivedId != devId) return std::nullopt;
        E2ESession derived = deriveSession(identity_, hubId_, deviceKey, derivedId);
        shared_->sessions.insert_or_assign(devId, Shared::CachedSession{device->devPub, derived});
        return derived;
    } catch (const E2EError&) {
        return std::nullopt;
    }
}

void E2EService::forget(const std::string& devId) {
    std::vector<ByteStream::Writer> ending;
    {
        std::lock_guard guard(shared_->lock);
        shared_->sessions.erase(devId);
        auto streams = shared_->liveStreams.find(devId);
        if (streams != shared_->liveStreams.end()) {
            for (auto& [streamId, stream] : streams->second)
                ending.push_back(stream);
            shared_->liveStreamTotal -= streams->second.size();
            shared_->liveStreams.erase(streams);
        }
    }
    // Finishing runs each stream's clean-up at once, which takes the lock again.
    for (const auto& stream : ending)
        stream.finish();
}

std::size_t E2EService::liveStreamCount(const std::string& devId) const {
    std::lock_guard guard(shared_->lock);
    auto streams = shared_->liveStreams.find(devId);
    return streams == shared_->liveStreams.end() ? 0 : streams->second.size();
}

std::size_t E2EService::runningStreamTasks() const {
    return shared_->runningTasks->load();
}

boost::asio::awaitable<HTTPResponse> E2EService::handleOpened(Opened opened,
                                                              std::optional<std::size_t> maxReply) {
    if (opened.sender.kind == E2ESender::Kind::pairing) co_return pair(opened);

    E2ERequest request;
    try {
        request = E2ERequest::decode(std::move(opened.plain));
    } catch (const E2EJSON::Error&) {
        co_return HTTPResponse::error(400, "bad_request_body");
    }
    const std::string& devId = opened.sender.devId;
    if (auto refusal = admit(request, Endpoint::request, devId, opened.nonce)) {
        co_return sealError(opened.session, request.id, refusal->status, refusal->code);
    }
    opened.peer.proven(devId);

    UpstreamRequest forwarded{request.method, request.path, request.query, {}, request.ct, {}};
    // The body goes to the hub without a copy, unless a device registration needs it after.
    if (isDeviceRegistration(request.method, request.path, 200)) {
        forwarded.body = request.body;
    } else {
        forwarded.body = std::move(request.body);
    }
    for (auto& [name, value] : request.forwardHeaders())
        forwarded.headers.push_back(HTTPHeader{std::move(name), std::move(value)});

    // The reply's memory, from the hub's answer on, until its bytes are written out: all of it
    // is taken when the answer's head is in, so that no reply waits for room while it holds some.
    const auto lease = replyBudget_->lease(devId);
    AnswerRoom room{
        [lease, id = request.id](std::size_t body, const std::optional<std::string>& contentType) {
            return lease->tryGrow(replyCost(body, id, contentType));
        },
        [lease, id = request.id](std::size_t body, const std::optional<std::string>& contentType) {
            return growLease(lease, replyCost(body, id, contentType));
        }};
    UpstreamResponse answer;
    std::exception_ptr failure;
    try {
        answer = co_await upstream_->sendCounted(std::move(forwarded), std::move(room));
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) {
        Refusal refusal = upstreamErrorCode(failure);
        co_return sealError(opened.session, request.id, refusal.status, refusal.code);
    }

    if (isDeviceRegistration(request.method, request.path, answer.status)) {
        applyDeviceRegistration(*devices_, devId, request.body);
    }

    // The hub's own status, 4xx and 5xx included, travels inside the sealed reply.
    const std::size_t cost = replyCost(answer.body.capacity(), request.id, answer.contentType);
    E2EResponse response{request.id, answer.status, answer.contentType, std::nullopt};
    if (!answer.body.empty()) response.body = std::move(answer.body);
    // An answer that came without a wait for room (no body to wait for, or a client that cannot
    // wait) takes its cost now, holding nothing else meanwhile; one that took room, which its
    // body never outgrows, keeps what it needs of it.
    if (lease->bytes() == 0) {
        const bool taken = co_await lease->grow(cost);
        if (!taken) co_return sealError(opened.session, request.id, 502, "hub_response_too_large");
    } else {
        lease->shrinkTo(cost);
    }
    HTTPResponse reply = sealReply(opened.session, response);
    response.body.reset();
    lease->shrinkTo(reply.body.capacity());
    if (maxReply && reply.body.size() > *maxReply) {
        co_return sealError(opened.session, request.id, 502, "hub_response_too_large");
    }
    reply.hold.held = lease;
    co_return reply;
}

std::optional<E2EService::Refusal> E2EService::admit(const E2ERequest& request, Endpoint endpoint,
                                                     const std::string& devId, const Bytes& nonce) {
    // One reading of the clock serves the whole admission.
    const Clock::time_point date = now_();
    if (auto refusal = screen(request, endpoint, date)) return refusal;
    return remember(devId, nonce, request.ts, date);
}

std::optional<E2EService::Refusal> E2EService::screen(const E2ERequest& request, Endpoint endpoint,
                                                      Clock::time_point date) const {
    // A stale request is not remembered: the window alone refuses it now and later.
    const double skew = std::abs(static_cast<double>(request.ts) - unixSeconds(date));
    if (skew > replay_->window()) return Refusal{400, "stale"};

    // Refused whenever it comes, so sending it again can do no more than the first time did:
    // remembering it would only let a phone fill its room with requests that do nothing.
    if (auto denial = ForwardPolicy::check(request.method, request.path, request.query)) {
        int status = 400;
        switch (*denial) {
            case ForwardPolicy::Denial::method:
                status = 405;
                break;
            case ForwardPolicy::Denial::path:
                status = 403;
                break;
            case ForwardPolicy::Denial::query:
                status = 400;
                break;
        }
        return Refusal{status, std::string(ForwardPolicy::rawValue(*denial))};
    }
    const bool eventStream = request.path == ForwardPolicy::streamPath;
    if (endpoint == Endpoint::request && eventStream) return Refusal{400, "use_e2e_stream"};
    if (endpoint == Endpoint::stream && (request.method != "GET" || !eventStream)) {
        return Refusal{400, "stream_only"};
    }
    return std::nullopt;
}

std::optional<E2EService::Refusal> E2EService::remember(const std::string& devId,
                                                        const Bytes& nonce, std::int64_t timestamp,
                                                        Clock::time_point date) {
    // The guard refuses nobody for want of room. Besides the window, already tested, a device
    // that gave up pairs for room has a floor of its own, at or below which it is stale.
    switch (replay_->check(devId, nonce, timestamp, date)) {
        case ReplayGuard::Verdict::ok:
            return std::nullopt;
        case ReplayGuard::Verdict::replay:
            return Refusal{409, "replay"};
        case ReplayGuard::Verdict::stale:
            break;
    }
    return Refusal{400, "stale"};
}

HTTPResponse E2EService::pair(const Opened& opened) {
    const E2ESession& session = opened.session;
    E2EPairRequest record;
    try {
        record = E2EPairRequest::decode(opened.plain);
    } catch (const E2EJSON::Error&) {
        return pairError(session, "pair_only");
    }
    if (record.op != "pair") return pairError(session, "pair_only");
    std::optional<Bytes> claimedKey = Base64URL::decode(record.devPub);
    if (!claimedKey || *claimedKey != opened.sender.devPub) {
        return pairError(session, "devpub_mismatch");
    }

    const std::string& devId = opened.sender.devId;
    const Clock::time_point date = now_();
    // Pairing records carry no time stamp: the guard alone stops a replayed pairing. Anyone can
    // seal pairing requests under keys of their own making, so the guard remembers them only
    // while a code is on offer, when the code box judges them: the box locks its code after a
    // few wrong tries, so a handful per code the user issues. Without a code on offer a request
    // changes nothing and sending it again can do no more than a fresh one could; remembering
    // those would only let a stranger push the pairs that matter out of the guard. When it is
    // full, the key holding the most gives up its oldest pair, which may then be judged again
    // as a fresh request would be: a code is used up once a phone pairs with it.
    if (codes_->activeCode(date) &&
        pairingReplay_->record(devId, opened.nonce, date) != ReplayGuard::Verdict::ok) {
        return pairError(session, "replay");
    }
    const PairingCodeBox::Verdict verdict = codes_->check(record.code, date);
    switch (verdict) {
        case PairingCodeBox::Verdict::ok:
            break;
        case PairingCodeBox::Verdict::none:
            return pairError(session, "no_code");
        case PairingCodeBox::Verdict::expired:
            return pairError(session, "expired");
        case PairingCodeBox::Verdict::wrong:
            return pairError(session, "bad_code");
        case PairingCodeBox::Verdict::locked:
            return pairError(session, "locked");
    }

    PairedDevice device{Base64URL::encode(opened.sender.devPub),
                        devId,
                        pairedDeviceName(record.deviceName),
                        unixSeconds(date),
                        std::nullopt,
                        std::nullopt,
                        std::nullopt};
    try {
        devices_->add(device);
    } catch (const std::exception&) {
        // The code stays used up: a phone that cannot be stored starts over with a new one.
        return pairError(session, "store_failed");
    }
    // A phone pairing again with the same key starts without its old session and streams.
    forget(devId);
    // The phone that just paired is as proven as one whose request passed: its first uploads
    // may follow at once.
    opened.peer.proven(devId);
    if (onPaired) onPaired(device);
    return sealPairReply(session, E2EPairResponse{true, devId, options_.hubName, std::nullopt});
}

HTTPResponse E2EService::sealReply(const E2ESession& session, const E2EResponse& response) {
    try {
        return HTTPResponse::json(200, session.sealResponseJSON(response));
    } catch (const std::exception&) {
        return HTTPResponse::error(500, "seal_failed");
    }
}

HTTPResponse E2EService::sealError(const E2ESession& session, const std::string& requestId,
                                   int status, std::string_view code) {
    Bytes body;
    try {
        body = E2EJSON::encode(E2EJSON::Json{{"error", std::string(code)}, {"ok", false}});
    } catch (const std::exception&) {
        return HTTPResponse::error(500, "seal_failed");
    }
    return sealReply(session, E2EResponse{requestId, status, "application/json", std::move(body)});
}

HTTPResponse E2EService::sealPairReply(const E2ESession& session, const E2EPairResponse& response) {
    try {
        return HTTPResponse::json(200, session.sealPairResponse(response).json());
    } catch (const std::exception&) {
        return HTTPResponse::error(500, "seal_failed");
    }
}

E2EService::Refusal E2EService::upstreamErrorCode(const std::exception_ptr& error) {
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const UpstreamError& upstream) {
            switch (upstream.kind()) {
                case UpstreamError::Case::badStatus:
                    return Refusal{502, "hub_status"};
                case UpstreamError::Case::noToken:
                    return Refusal{503, "no_app_token"};
                case UpstreamError::Case::tooLarge:
                    return Refusal{502, "hub_response_too_large"};
                case UpstreamError::Case::unreachable:
                case UpstreamError::Case::badURL:
                    break;
            }
        } catch (...) {
            // Any other failure on the way to the hub reads the same to the phone.
        }
    }
    return Refusal{502, "hub_unreachable"};
}

std::string E2EService::cleanDeviceName(std::string_view name) {
    return UnicodeText::removeControlAndFormat(name);
}

std::string E2EService::pairedDeviceName(std::string_view name) {
    std::string cleaned = UnicodeText::trimWhitespaceAndNewlines(cleanDeviceName(name));
    if (cleaned.empty()) return "iPhone";
    return UnicodeText::prefixCharacters(cleaned, maxDeviceNameCharacters);
}

bool E2EService::registerStream(const std::string& devId, const std::string& streamId,
                                const ByteStream::Writer& stream) {
    {
        std::lock_guard guard(shared_->lock);
        if (shared_->liveStreamTotal >= options_.maxStreams) return false;
        auto& streams = shared_->liveStreams[devId];
        if (streams.size() >= options_.maxStreamsPerDevice) {
            if (streams.empty()) shared_->liveStreams.erase(devId);
            return false;
        }
        if (streams.insert_or_assign(streamId, stream).second) ++shared_->liveStreamTotal;
    }
    // A device removed while its stream was being made was forgotten before the stream was in
    // the table; forgetting it again ends the stream instead of leaving it live.
    if (!devices_->device(devId)) forget(devId);
    return true;
}

void E2EService::Shared::unregisterStream(const std::string& devId, const std::string& streamId) {
    std::lock_guard guard(lock);
    auto streams = liveStreams.find(devId);
    if (streams == liveStreams.end()) return;
    if (streams->second.erase(streamId) != 0) --liveStreamTotal;
    if (streams->second.empty()) liveStreams.erase(streams);
}

}  // namespace veltrimora
