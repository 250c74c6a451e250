#pragma once

// Helpers of the relay tests: the relay stand-in as a real process with its control port, a
// throw-away certificate authority made with the openssl command, and a relay client running on
// threads of its own with the history of its phases. No Beast here.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/api/hub_identity.hpp"
#include "kit/reach/relay_client.hpp"
#include "kit/reach/relay_websocket.hpp"
#include "tests/system_support.hpp"

namespace veltrimora::system_test {

// A certificate authority of the test's own, and server certificates.
class TestCertificates {
  public:
    TestCertificates();
    const fs::path& caFile() const { return caFile_; }

    struct Issued {
        fs::path certificate;
        fs::path key;
    };
    // A certificate for `subjectAltName` (such as "DNS:localhost,IP:127.0.0.1") signed by the
    // authority, or signed by itself.
    Issued issue(const std::string& subjectAltName, bool selfSigned = false);

  private:
    void openssl(std::vector<std::string> arguments) const;

    TempFolder folder_;
    fs::path caFile_;
    fs::path caKey_;
    int issued_ = 0;
};

// The relay stand-in process.
class RelayStandIn {
  public:
    struct Setup {
        int port = 0;  // 0: a free one
        std::optional<TestCertificates::Issued> tls;
        std::optional<std::string> salt;
    };
    explicit RelayStandIn(Setup setup);
    RelayStandIn() : RelayStandIn(Setup{}) {}
    ~RelayStandIn();

    // The relay URL it printed (ws://127.0.0.1:PORT/hub or wss://…).
    const std::string& url() const { return url_; }
    int port() const { return port_; }

    // A control call; answers the reply's JSON with its HTTP status under "httpStatus".
    Json call(const std::string& method, const std::string& path,
              const Json& body = Json::object());
    void script(const Json& script);
    // One frame to the newest registered hub connection, or to connection `conn`; false when
    // there is none.
    bool send(const std::string& frame, std::optional<int> conn = std::nullopt);
    // `count` frames of `pattern` with "{n}" numbered from 0, sent as fast as the hub reads.
    bool flood(const std::string& pattern, std::uint64_t count);
    bool close(int code);
    bool drop();
    bool pause(std::chrono::milliseconds duration);
    Json state();
    // The newest registered hub connection's number, if there is one.
    std::optional<int> newestConnection();

    // The next event, from the last one matched on, that `match` accepts; null at the guard.
    Json next(const std::function<bool(const Json&)>& match);
    // The next event of this type (and, for "text", with exactly this text).
    Json next(const std::string& type);
    Json nextText(const std::string& text);
    // The text of the next frame from the hub for request `id`; empty at the guard.
    std::string nextFrameFor(const std::string& id);
    // Every event so far.
    std::vector<Json> all();

    bool running() { return process_->running(); }
    void kill();

  private:
    void fetch(std::chrono::milliseconds wait);

    std::unique_ptr<Child> process_;
    std::string url_;
    std::string control_;
    int port_ = 0;
    std::vector<Json> events_;
    std::size_t cursor_ = 0;
};

// A phone's sealed request as the relay wraps it: {"id", "kind" ("req" or "stream"), "body"}.
std::string relayFrame(const E2ESession& session, const std::string& id, const std::string& kind,
                       const E2ERequest& request);

// Small time values for the tests, in the runtime's proportions.
RelayClient::Options quickOptions(const std::string& url);

// A service that is never called: the lifecycle tests need one to build a client.
std::shared_ptr<E2EService> idleService(const HubIdentity& identity, const fs::path& folder);

// A relay client with an io_context on two threads of its own, recording every phase.
class RelayRun {
  public:
    struct Record {
        RelayClient::Phase phase;
        std::chrono::system_clock::time_point at;  // when it was published
    };

    RelayRun(RelayClient::Options options, HubIdentity identity,
             std::shared_ptr<E2EService> service, RelayTLS tls = {});
    // A run with a fresh identity and an idle service.
    explicit RelayRun(RelayClient::Options options, RelayTLS tls = {});
    ~RelayRun();

    RelayClient& client() { return *client_; }
    const HubIdentity& identity() const { return identity_; }
    boost::asio::any_io_executor executor();

    // Waits for a published phase after the first `from` ones that `match` accepts; answers its
    // position, nothing at the guard.
    std::optional<std::size_t> waitFor(const std::function<bool(const RelayClient::Phase&)>& match,
                                       std::size_t from = 0);
    std::optional<std::size_t> waitFor(RelayClient::Phase::Kind kind, std::size_t from = 0);
    std::vector<Record> phases();
    std::size_t phaseCount();
    // Waits until the client's connections and tasks are all gone.
    bool settles();

  private:
    struct Loop;
    std::unique_ptr<Loop> loop_;
    TempFolder folder_;
    HubIdentity identity_;
    std::shared_ptr<E2EService> service_;
    std::unique_ptr<RelayClient> client_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Record> phases_;
};

bool isWaiting(const RelayClient::Phase& phase, bool replaced);

// Open file descriptors of this process.
std::size_t openDescriptors();
// What they are, one per line, for a failure message.
std::string describeDescriptors();

// Polls `condition` until it holds or the guard passes.
bool waitUntil(const std::function<bool()>& condition);

}  // namespace veltrimora::system_test
