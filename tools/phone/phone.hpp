#pragma once

// The phone's side of the LAN API, built on the device-side operations of the protocol library:
// pairing from a link, sealed requests and sealed streams over plain HTTP. The command-line
// phone, the system tests and the benchmarks share it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/bytes.hpp"
#include "e2e/e2e_keys.hpp"
#include "e2e/e2e_pair_response.hpp"
#include "e2e/e2e_request.hpp"
#include "e2e/e2e_response.hpp"
#include "e2e/e2e_session.hpp"
#include "e2e/e2e_stream_event.hpp"
#include "e2e/pairing_payload.hpp"
#include "tools/phone/phone_http.hpp"

namespace veltrimora::phone {

// Why an operation of the phone failed; each case is one exit status of the tool.
class PhoneError : public std::runtime_error {
  public:
    enum class Case {
        transport,   // no connection, a broken one, a time-out, or a reply that is not usable
        usage,       // bad arguments, a bad link or an unusable state file
        refused,     // the hub answered with a refusal (plain error, pairing error, stream error)
        unopenable,  // a reply that does not open under the session: not from our hub
    };
    PhoneError(Case kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Case kind() const { return kind_; }
    int exitCode() const;

  private:
    Case kind_;
};

// What the phone keeps between runs: its own key and what it knows of the hub. The file exists
// once a pairing succeeded.
struct PhoneState {
    PrivateKey deviceKey;
    Bytes hubPublicKey;
    std::vector<std::string> urls;  // the hub's base URLs, in order of preference
    std::optional<std::string> hubName;

    E2ESession session() const;
    std::string devId() const;

    // Nothing when the file does not exist; PhoneError(usage) when it cannot be used.
    static std::optional<PhoneState> load(const std::filesystem::path& file);
    // Atomically, 0600. PhoneError(usage) on failure.
    void save(const std::filesystem::path& file) const;
};

// A new request of this moment with a fresh random id. `target` may carry "?query".
E2ERequest makeRequest(std::string method, std::string_view target,
                       std::optional<Bytes> body = std::nullopt,
                       std::optional<std::string> contentType = std::nullopt);

struct PairResult {
    PhoneState state;  // the state to keep (only meaningful when the answer is ok)
    E2EPairResponse answer;
};

// A plain (unsealed) reply of the LAN server: a refusal before the request was opened.
struct PlainReply {
    int status = 0;
    std::string body;
};

class Phone {
  public:
    explicit Phone(std::chrono::milliseconds timeout = std::chrono::seconds(180));

    // Seals a pairing request for the link's hub and sends it to the first address that takes
    // a connection. Uses `current`'s key when given (pairing again), else a new one.
    // PhoneError(refused) for a plain reply; an answer with ok false comes back as it is.
    PairResult pair(const PairingPayload& link, const std::string& code,
                    const std::string& deviceName, const std::optional<PhoneState>& current);

    // One sealed request and its opened reply (any status the hub answered).
    E2EResponse request(const PhoneState& state, const E2ERequest& request);

    // Opens a sealed stream and hands each opened event to `onEvent` until the stream ends,
    // `onEvent` answers false, or `until` passes (no error for the last two).
    // PhoneError(refused) for a plain reply.
    void stream(const PhoneState& state, const E2ERequest& request,
                const std::function<bool(const E2EStreamEvent&)>& onEvent, Deadline until);

    // Posts a ready envelope to "/e2e" or "/e2e/stream" at the state's first reachable address
    // and answers the raw reply; for hand-made envelopes.
    HTTPResult post(const std::vector<std::string>& urls, std::string_view path, const Bytes& body);

  private:
    std::unique_ptr<HTTPClient> connect(const std::vector<std::string>& urls, Deadline deadline);
    std::chrono::milliseconds timeout_;
};

}  // namespace veltrimora::phone
