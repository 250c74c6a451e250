/*
 * Carries out the phone's operations against a hub: pairing from a link, sending one sealed
 * request, and following a sealed stream, plus the file that keeps the phone's keys between runs.
 * An operation builds an E2ESession from the PhoneState, seals its message, connects to the first
 * address that answers and opens what comes back. Failures of the layers below are turned into
 * PhoneError, whose case tells a dead connection from a refusal and from a reply that does not
 * open. pair returns a new state without writing it, so the caller has to save it before a later
 * run can load it.
 */
#include "tools/phone/phone.hpp"

#include <ctime>
#include <system_error>

#include "e2e/base64url.hpp"
#include "e2e/crypto.hpp"
#include "e2e/e2e_error.hpp"
#include "e2e/e2e_json.hpp"
#include "e2e/hex.hpp"
#include "e2e/key_id.hpp"
#include "kit/support/private_file.hpp"

namespace veltrimora::phone {

namespace {

const Headers jsonHeaders = {{"Content-Type", "application/json"}};

// Gives the kind alone, or "kind (detail)" when the error carries text, so no empty brackets show
// up in messages.
std::string describe(const E2EError& error) {
    std::string text = caseName(error.kind());
    if (!error.text().empty()) text += " (" + error.text() + ")";
    return text;
}

// A reply of the LAN server that did not come sealed: the server refused the request before
// opening it, with its error body.
[[noreturn]] void refusePlain(const HTTPResult& reply) {
    throw PhoneError(PhoneError::Case::refused,
                     "the hub refused the request: " + std::to_string(reply.status) + " " +
                         toString(reply.body));
}

// A body that is no envelope at all counts as transport. Callers run this inside a try for
// E2EError, and the PhoneError thrown here passes through that catch, so the case is not turned
// into unopenable.
E2EEnvelope decodeEnvelope(const HTTPResult& reply) {
    try {
        return E2EEnvelope::decode(reply.body);
    } catch (const E2EError& error) {
        throw PhoneError(PhoneError::Case::transport,
                         "the reply is not a sealed envelope: " + describe(error));
    }
}

}  // namespace

int PhoneError::exitCode() const {
    switch (kind_) {
        case Case::transport:
            return 1;
        case Case::usage:
            return 2;
        case Case::refused:
            return 3;
        case Case::unopenable:
            return 4;
    }
    // Reached only if kind_ holds none of the named values; the switch has no default, so a
    // compiler can warn when a new case lacks its status.
    return 1;
}

// The session is derived from the two keys on each call and never stored, so it cannot disagree
// with the state.
E2ESession PhoneState::session() const {
    return E2ESession::deviceSide(deviceKey, E2EKeys::publicKey(hubPublicKey));
}

std::string PhoneState::devId() const {
    return KeyId::ofPublicKey(deviceKey.publicKey());
}

// Reads and checks the whole file before returning a state, so a caller gets no half-filled one.
// devId and hubId, which save writes too, are not read back: the keys alone decide them.
std::optional<PhoneState> PhoneState::load(const std::filesystem::path& file) {
    const auto read = PrivateFile::read(file);
    if (read.status == PrivateFile::ReadStatus::missing) return std::nullopt;
    if (read.status == PrivateFile::ReadStatus::unreadable)
        throw PhoneError(PhoneError::Case::usage, "cannot read the state file " + file.string());
    // Builds the error without throwing it, so each check below can write "throw broken(...)".
    // PhoneError matches neither catch at the end, so its text is not wrapped a second time.
    const auto broken = [&](const std::string& why) {
        return PhoneError(PhoneError::Case::usage,
                          "the state file " + file.string() + " is not usable: " + why);
    };
    try {
        const auto json = E2EJSON::decode(read.bytes);
        if (!json.is_object()) throw broken("not a JSON object");
        PhoneState state;
        const auto deviceKey = Base64URL::decode(E2EJSON::requireString(json, "deviceKey"));
        // Two separate failures: text that is not base64url gives no value, and decodable text may
        // still have the wrong length. The length is checked before the bytes are used as a key.
        if (!deviceKey || deviceKey->size() != crypto::x25519KeySize)
            throw broken("deviceKey is not a key");
        state.deviceKey = E2EKeys::privateKey(*deviceKey);
        const auto hubKey = Base64URL::decode(E2EJSON::requireString(json, "hubKey"));
        if (!hubKey || hubKey->size() != crypto::x25519KeySize) throw broken("hubKey is not a key");
        state.hubPublicKey = *hubKey;
        const auto& urls = E2EJSON::require(json, "urls");
        if (!urls.is_array()) throw broken("urls is not a list");
        // Entries are only checked for being text here. An address that cannot be parsed shows up
        // later in connect, which skips it and tries the next.
        for (const auto& url : urls) {
            if (!url.is_string()) throw broken("urls holds something that is not text");
            state.urls.push_back(url.get<std::string>());
        }
        // With no address the state could never reach its hub, so it is refused here and not at
        // the first request.
        if (state.urls.empty()) throw broken("urls is empty");
        state.hubName = E2EJSON::optionalString(json, "hubName");
        return state;
    } catch (const E2EJSON::Error& error) {
        throw broken(error.what());
    } catch (const E2EError& error) {
        throw broken(describe(error));
    }
}

// Writes the two keys as base64url beside ids computed from them. hubName is left out when it is
// not known, and load accepts the file without it.
void PhoneState::save(const std::filesystem::path& file) const {
    E2EJSON::Json json = {
        {"deviceKey", Base64URL::encode(deviceKey.raw.bytes())},
        {"devId", devId()},
        {"hubKey", Base64URL::encode(hubPublicKey)},
        {"hubId", KeyId::of(hubPublicKey)},
        {"urls", urls},
    };
    if (hubName) json["hubName"] = *hubName;
    Bytes bytes = toBytes(json.dump(2));
    bytes.push_back('\n');
    try {
        PrivateFile::writeAtomically(file, bytes);
    } catch (const std::system_error& error) {
        // This buffer holds the device's private key as text, so it is overwritten before the
        // error leaves, just as it is after a successful write.
        crypto::wipe(bytes.data(), bytes.size());
        throw PhoneError(PhoneError::Case::usage,
                         "cannot write the state file " + file.string() + ": " + error.what());
    }
    crypto::wipe(bytes.data(), bytes.size());
}

// Splits the target at the first question mark: "/items?a=1" gives path "/items" and query "a=1",
// while "/items" leaves the query unset. The 16 random bytes become an id of 32 hex digits, which
// replies are matched against. Make a new request for each sending, since id and time are fixed
// here.
E2ERequest makeRequest(std::string method, std::string_view target, std::optional<Bytes> body,
                       std::optional<std::string> contentType) {
    E2ERequest request;
    request.id = Hex::encode(crypto::randomPublicBytes(16));
    request.ts = static_cast<std::int64_t>(std::time(nullptr));
    request.method = std::move(method);
    const auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos)
        request.query = std::string(target.substr(question + 1));
    request.body = std::move(body);
    request.ct = std::move(contentType);
    return request;
}

Phone::Phone(std::chrono::milliseconds timeout) : timeout_(timeout) {}

// Tries the addresses in their given order and returns the first open connection. Each failure is
// collected with its address, so the final error explains all of them.
std::unique_ptr<HTTPClient> Phone::connect(const std::vector<std::string>& urls,
                                           Deadline deadline) {
    // Only a refused or unreachable address moves on to the next: once a request went out,
    // sending it elsewhere would only meet the replay guard.
    std::string failures;
    bool anyUsable = false;
    for (const auto& text : urls) {
        BaseURL url;
        try {
            url = BaseURL::parse(text);
        } catch (const std::invalid_argument& error) {
            // An address that does not parse is noted and skipped; it does not count as usable,
            // which decides below whether the hint is added.
            failures += "\n  " + text + ": " + error.what();
            continue;
        }
        anyUsable = true;
        try {
            // Each address gets a budget of 10 seconds within the overall deadline. With 180
            // seconds in total, a silent first address uses up about 10 and leaves about 170 for
            // the others and the reply.
            const auto connectBy =
                std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(10));
            return std::make_unique<HTTPClient>(url, connectBy);
        } catch (const HTTPFailure& error) {
            failures += "\n  " + text + ": " + error.what();
        }
    }
    // A link from a machine without a LAN address names only the relay's https address.
    const std::string hint =
        anyUsable ? ""
                  : "\nthe phone reaches http:// addresses only: name the hub's LAN API with "
                    "--url (on this machine http://127.0.0.1:47900)";
    throw PhoneError(PhoneError::Case::transport,
                     "none of the " + std::to_string(urls.size()) +
                         " addresses of the hub could be used:" + failures + hint);
}

HTTPResult Phone::post(const std::vector<std::string>& urls, std::string_view path,
                       const Bytes& body) {
    // One deadline covers connecting, sending and reading the reply, so time lost on dead
    // addresses is taken from the time left for the answer.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    auto client = connect(urls, deadline);
    try {
        return client->send("POST", path, jsonHeaders, body, deadline);
    } catch (const HTTPFailure& error) {
        throw PhoneError(PhoneError::Case::transport, error.what());
    }
}

// Pairing again keeps the device key and with it the device id, which is derived from that key;
// the hub key and the addresses come from the link in either case.
PairResult Phone::pair(const PairingPayload& link, const std::string& code,
                       const std::string& deviceName, const std::optional<PhoneState>& current) {
    PairResult result;
    result.state.deviceKey = current ? current->deviceKey : PrivateKey::generate();
    result.state.hubPublicKey = link.hubPublicKey;
    result.state.urls = link.urls;

    E2EEnvelope envelope;
    // The lambda lets the session be initialised in one step while a bad hub key in the link is
    // reported as usage, apart from the errors of opening the answer further down.
    E2ESession session = [&] {
        try {
            return result.state.session();
        } catch (const E2EError& error) {
            throw PhoneError(PhoneError::Case::usage,
                             "the link's hub key is not usable: " + describe(error));
        }
    }();
    envelope = session.sealPairRequest(
        E2EPairRequest::pair(code, deviceName, result.state.deviceKey.publicKey().base64url()));

    const HTTPResult reply = post(link.urls, "/e2e", envelope.json());
    if (reply.status != 200) refusePlain(reply);
    try {
        result.answer = session.openPairResponse(decodeEnvelope(reply));
    } catch (const E2EError& error) {
        throw PhoneError(PhoneError::Case::unopenable,
                         "the pairing answer does not open: " + describe(error));
    }
    // The hub must have registered the id that belongs to our key. On a mismatch nothing is
    // returned, so the caller has no state to save. An answer with ok false, or without an id, is
    // not compared.
    if (result.answer.ok && result.answer.devId && *result.answer.devId != session.devId())
        throw PhoneError(PhoneError::Case::transport,
                         "the hub paired another device id than ours: " + *result.answer.devId);
    result.state.hubName = result.answer.hubName;
    return result;
}

// Only the transport status has to be 200. The status the hub gives to the request itself is
// inside the sealed reply and comes back to the caller unjudged.
E2EResponse Phone::request(const PhoneState& state, const E2ERequest& request) {
    const E2ESession session = state.session();
    const HTTPResult reply = post(state.urls, "/e2e", session.sealRequest(request).json());
    if (reply.status != 200) refusePlain(reply);
    try {
        return session.openResponse(decodeEnvelope(reply), request.id);
    } catch (const E2EError& error) {
        throw PhoneError(PhoneError::Case::unopenable,
                         "the reply does not open: " + describe(error));
    }
}

void Phone::stream(const PhoneState& state, const E2ERequest& request,
                   const std::function<bool(const E2EStreamEvent&)>& onEvent, Deadline until) {
    const E2ESession session = state.session();
    // The smaller bound also decides what a timeout before the head means. With a timeout of 180
    // seconds and until 30 seconds away, connectBy equals until and the stream ends quietly; with
    // until ten minutes away, 180 seconds of silence is an error.
    const auto connectBy = std::min(until, std::chrono::steady_clock::now() + timeout_);
    auto client = connect(state.urls, connectBy);
    try {
        HTTPResult head;
        try {
            head = client->openStream("POST", "/e2e/stream", jsonHeaders,
                                      session.sealRequest(request).json(), connectBy);
        } catch (const HTTPFailure& error) {
            // Through a relay the reply's head comes with the first event: the caller's bound
            // may pass before it, and that ends the stream as it does between events.
            if (error.kind() == HTTPFailure::Case::timeout && connectBy == until) return;
            // Goes to the outer catch, which reports it as transport.
            throw;
        }
        if (head.status != 200) refusePlain(head);
        for (;;) {
            std::optional<std::string> line;
            try {
                line = client->readLine(until);
            } catch (const HTTPFailure& error) {
                if (error.kind() == HTTPFailure::Case::timeout) return;  // the caller's bound
                throw;
            }
            if (!line) return;
            // readLine cuts at the line feed only, so a blank line may still hold a carriage
            // return. Blank lines carry no event and are skipped before any attempt to open them.
            if (line->find_first_not_of(" \r") == std::string::npos) continue;
            E2EStreamEvent event;
            try {
                event = session.openStreamLine(toBytes(*line));
            } catch (const E2EError& error) {
                throw PhoneError(PhoneError::Case::unopenable,
                                 "a stream line does not open: " + describe(error));
            }
            // openStreamLine is given only the line, not the id we expect, so the match with our
            // request is checked here for each event.
            if (event.id != request.id)
                throw PhoneError(PhoneError::Case::unopenable,
                                 "a stream line answers another request");
            // Leaving destroys the client, which closes the connection in the middle of the
            // stream.
            if (!onEvent(event)) return;
        }
    } catch (const HTTPFailure& error) {
        throw PhoneError(PhoneError::Case::transport, error.what());
    }
}

}  // namespace veltrimora::phone
