#pragma once

// A service with a scripted hub, a real device store in a temporary folder, an identity in a
// MemorySecretStore, a settable clock and phones that seal with the device-side operations.
// Everything runs on one io_context in the test's thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "e2e/e2e_envelope.hpp"
#include "e2e/e2e_keys.hpp"
#include "e2e/e2e_session.hpp"
#include "e2e/replay_guard.hpp"
#include "kit/api/e2e_service.hpp"
#include "kit/api/hub_upstream.hpp"
#include "kit/api/pairing_code_box.hpp"
#include "kit/api/secret_store.hpp"
#include "kit/api/tests/device_fixtures.hpp"

namespace veltrimora::testing {

double unixSeconds(std::chrono::system_clock::time_point date);

// One hub event stream as the test scripts it: events, an end or a failure, delivered in order.
struct HubStreamScript {
    using Item = std::variant<SSEEvent, std::exception_ptr, std::monostate>;  // monostate: end

    UpstreamRequest request;
    std::deque<Item> items;
    bool consumerAlive = true;   // false once the service let go of its end
    std::function<void()> wake;  // set while the consumer waits

    void event(std::string name, std::string data);
    void end();
    void fail(std::exception_ptr error);
    void push(Item item);
};

class FakeUpstream final : public HubUpstream {
  public:
    std::vector<UpstreamRequest> sent;
    UpstreamResponse response{200, std::nullopt, {}};
    // The next answer hands `response` over instead of a copy, as a real client hands over
    // what it read.
    bool handOver = false;
    std::exception_ptr error;
    std::vector<std::shared_ptr<HubStreamScript>> streams;

    // Set: the answer first takes the caller's room for its body, as a client that reads the
    // head before the body does.
    bool takesRoom = false;

    boost::asio::awaitable<UpstreamResponse> send(UpstreamRequest request) override;
    boost::asio::awaitable<UpstreamResponse> sendCounted(UpstreamRequest request,
                                                         AnswerRoom room) override;
    std::unique_ptr<SSEEventStream> stream(UpstreamRequest request) override;
    // Hub streams whose consumer still holds its end.
    std::size_t openStreams() const;
};

// A phone: its own key and the session it derives from the hub's key.
struct Phone {
    explicit Phone(const PublicKey& hubKey, PrivateKey own = PrivateKey::generate());

    PrivateKey key;
    PublicKey pub;
    std::string devId;
    E2ESession session;

    Bytes seal(const E2ERequest& request) const;
    Bytes sealRaw(const Bytes& plaintext) const;
    Bytes sealPair(const std::string& code, const std::string& name = "Phone") const;
    Bytes sealPairRaw(const Bytes& plaintext) const;
    E2EResponse openResponse(const HTTPResponse& response, const std::string& id) const;
    E2EPairResponse openPair(const HTTPResponse& response) const;
    PairedDevice device(const std::string& name) const;
};

class E2EServiceFixture : public TemporaryFolder {
  protected:
    E2EServiceFixture();
    void SetUp() override;
    void TearDown() override;

  public:
    // Builds the store, box, guard and service anew.
    void rebuild(std::size_t replayCapacity = 1000,
                 std::optional<std::filesystem::path> devicesFile = std::nullopt,
                 E2EService::Options options = {"Test Hub", 3600, 4});

    PublicKey hubKey() const { return identity.privateKey.publicKey(); }
    // `phone`, stored as paired on first use.
    Phone& paired();
    // A request stamped with the clock's time and a fresh id.
    E2ERequest request(const std::string& method, const std::string& path);
    static HTTPRequest post(const std::string& target, Bytes body);

    HTTPReply call(HTTPRequest request, std::optional<std::size_t> maxReply = std::nullopt);
    HTTPResponse callResponse(HTTPRequest request,
                              std::optional<std::size_t> maxReply = std::nullopt);
    // Runs what is ready on the io_context without waiting.
    void settle();
    // Runs the io_context one handler at a time until `done`.
    void runUntil(const std::function<bool()>& done);

    static void expectPlainError(const HTTPResponse& response, int status, const std::string& code);
    static void expectSealedError(const E2EResponse& response, int status, const std::string& code);

    boost::asio::io_context io;
    std::chrono::system_clock::time_point date =
        std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    MemorySecretStore secrets;
    HubIdentity identity;
    Phone phone;
    Phone pairingPhone;
    std::shared_ptr<PairedDeviceStore> store;
    std::shared_ptr<PairingCodeBox> codes;
    std::shared_ptr<ReplayGuard> replay;
    std::shared_ptr<FakeUpstream> upstream = std::make_shared<FakeUpstream>();
    std::unique_ptr<E2EService> service;

  private:
    bool phoneStored_ = false;
    int requestCount_ = 0;
};

}  // namespace veltrimora::testing
