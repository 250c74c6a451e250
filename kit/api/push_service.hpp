#pragma once

// The handler of the loopback push endpoint: the hub program posts a notification, and one
// payload sealed with each target phone's session goes to the relay service, which reports on
// every push later. This header pulls in only Asio's awaitable declaration.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "e2e/e2e_json.hpp"
#include "e2e/e2e_session.hpp"
#include "kit/api/paired_device_store.hpp"
#include "kit/api/push_payload.hpp"
#include "kit/http/http_message.hpp"

namespace veltrimora {

// The outbound side of pushes: the relay client.
class PushRelay {
  public:
    virtual ~PushRelay() = default;
    // True when the text went out on the relay connection.
    virtual boost::asio::awaitable<bool> send(std::string text) = 0;
};

// The relay service's report on one push.
struct RelayPushed {
    std::string id;  // the push id
    int status = 0;  // the delivery status from the push provider
    std::optional<std::string> reason;
    friend bool operator==(const RelayPushed&, const RelayPushed&) = default;
};

class PushService {
  public:
    static constexpr std::uint16_t defaultPort = 47901;
    // The push server's body limit, enforced by its request parser.
    static constexpr std::size_t maxRequestBytes = 1048576;
    static constexpr std::size_t maxPayloadBytes = PushPayload::maxBytes;
    static constexpr std::size_t maxTitleCharacters = PushPayload::maxTitleCharacters;
    // A push not reported on by then is forgotten at the next recording.
    static constexpr std::chrono::seconds pendingLifetime{300};

    using SessionSource = std::function<std::optional<E2ESession>(const std::string& devId)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // One phone a push goes to.
    struct Target {
        std::string devId;
        std::string token;     // normalised
        std::string env;       // "development" or "production"
        std::string platform;  // "fcm" or "apns"
        friend bool operator==(const Target&, const Target&) = default;
    };

    struct Result {
        std::int64_t sent = 0;
        std::int64_t skipped = 0;
        std::int64_t dropped = 0;
        friend bool operator==(const Result&, const Result&) = default;
    };

    // Without a relay no push can go out: every sealed push counts as dropped.
    PushService(
        std::shared_ptr<PairedDeviceStore> devices, SessionSource sessionFor,
        std::shared_ptr<PushRelay> relay,
        Clock now = [] { return std::chrono::system_clock::now(); });
    PushService(const PushService&) = delete;
    PushService& operator=(const PushService&) = delete;

    // The push server's handler; always a whole response, never an exception. The service must
    // outlive the call.
    boost::asio::awaitable<HTTPReply> handle(HTTPRequest request);

    // The relay client's report on one push: a token the provider no longer knows is removed
    // from the store. Returns promptly.
    void handlePushed(const RelayPushed& report);

    // Pushes handed to the relay and not yet reported on.
    std::size_t pendingCount() const;

    // Called after each fan-out with its counts; set before the server starts.
    void setOnResult(std::function<void(const Result&)> onResult);

  private:
    struct Pending {
        std::string devId;
        std::string token;
        std::chrono::system_clock::time_point at;
    };

    // Nothing when "targets" is neither absent, null nor an array.
    std::optional<std::vector<Target>> resolveTargets(const E2EJSON::Json& object,
                                                      std::int64_t& skipped) const;
    boost::asio::awaitable<Result> fanOut(const E2EPushPayload& payload,
                                          const std::vector<Target>& targets, Result counts);
    void record(const std::string& id, const Target& target);
    void forget(const std::string& id);

    const std::shared_ptr<PairedDeviceStore> devices_;
    const SessionSource sessionFor_;
    const std::shared_ptr<PushRelay> relay_;
    const Clock now_;
    mutable std::mutex lock_;
    std::unordered_map<std::string, Pending> pending_;
    std::function<void(const Result&)> onResult_;
};

}  // namespace veltrimora
