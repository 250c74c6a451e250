// The application's hub runtime in this process, with the stand-in hub as its supervised child
// and the phone tool as a real process: pairing, sealed requests, a stream, a push from the hub
// program, forgetting a phone, and a stop that leaves nothing behind.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "kit/api/paired_device_store.hpp"
#include "kit/api/push_service.hpp"
#include "kit/api/secret_store.hpp"
#include "kit/hub/hub_config_file.hpp"
#include "kit/reach/hub_runtime.hpp"
#include "kit/reach/listener_keeper.hpp"
#include "tests/system_support.hpp"

namespace veltrimora::system_test {
namespace {

using Phase = HubProcess::Phase;

// What the runtime's parts report, kept for the test to wait on.
class Reports {
  public:
    ListenerKeeper::StateObserver keeper(std::optional<std::uint16_t>& port) {
        return [this, &port](const ListenerKeeper::State& state) {
            std::lock_guard guard(lock_);
            if (state.kind == ListenerKeeper::State::Case::listening) port = state.port;
            changed_.notify_all();
        };
    }
    HubProcess::PhaseObserver hub() {
        return [this](const Phase& phase) {
            std::lock_guard guard(lock_);
            phases_.push_back(phase);
            changed_.notify_all();
        };
    }
    template <typename Predicate>
    bool waitFor(Predicate done) {
        std::unique_lock guard(lock_);
        return changed_.wait_until(guard, std::chrono::steady_clock::now() + guard_, done);
    }
    // The first phase of that kind, waiting for it.
    std::optional<Phase> waitForPhase(Phase::Case kind) {
        std::optional<Phase> found;
        waitFor([&] {
            for (const Phase& phase : phases_)
                if (phase.kind == kind) found = phase;
            return found.has_value();
        });
        return found;
    }
    std::optional<Phase> lastPhase() {
        std::lock_guard guard(lock_);
        if (phases_.empty()) return std::nullopt;
        return phases_.back();
    }

  private:
    static constexpr auto guard_ = system_test::guard;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Phase> phases_;
};

TEST(HubRuntimeEndToEnd, ServesAPairedPhoneTakesPushesAndStopsWithNothingLeft) {
    const HubBase setup;
    const TempFolder& folder = setup.folder;
    const int pushPort = setup.pushPort;
    const HubControl& hubProgram = setup.hub;

    auto config = std::make_shared<HubConfigFile>(setup.base / "config.json");
    Environment environment = HubRuntime::processEnvironment();
    environment["VORNO_HUB_TEST_CONTROL"] = "1";
    // The hub notices a stream whose reader left only when it next writes to it.
    environment["VORNO_HUB_PING_MS"] = "20";
    auto hubProcess = std::make_shared<HubProcess>(
        HubRuntime::hubProcessOptions(fs::path(VELTRIMORA_SOURCE_DIR) / "hub" / "vorno_hub.py",
                                      config, "system test hub", environment));
    MemorySecretStore keychain;
    auto runtime = HubRuntime::init({
        .identity = HubIdentity::loadOrCreate(keychain),
        .devices = std::make_shared<PairedDeviceStore>(folder / "devices.json"),
        .upstream = HubRuntime::hubHTTPUpstream(config),
        .codes = HubRuntime::makeCodeBox(),
        .port = 0,
        .bind = HTTPServer::Bind::loopback,
        .hubName = "system test hub",
        .serviceOptions = std::nullopt,
        .pushPort = static_cast<std::uint16_t>(pushPort),
        .hubProcess = hubProcess,
        .bonjour = std::nullopt,
        .advertiser = nullptr,
    });

    Reports reports;
    std::optional<std::uint16_t> lanPort, pushListening;
    runtime->lanKeeper->setOnState(reports.keeper(lanPort));
    runtime->pushKeeper->setOnState(reports.keeper(pushListening));
    hubProcess->onPhaseChange = reports.hub();
    runtime->startKeepers();
    runtime->startServices();

    ASSERT_TRUE(reports.waitFor([&] { return lanPort && pushListening; }));
    EXPECT_EQ(*pushListening, pushPort);
    const auto running = reports.waitForPhase(Phase::Case::running);
    ASSERT_TRUE(running) << (reports.lastPhase() ? reports.lastPhase()->name() : "no phase");
    const pid_t hubPID = running->pid;
    ASSERT_TRUE(hubProgram.waitUntilListening([&] { return hubProcess->pid().has_value(); }));

    // Pairing over the LAN with the offer the application would show.
    const auto offer = runtime->makePairing(
        std::chrono::system_clock::now(),
        {LocalAddresses::Interface("lo", "127.0.0.1", LocalAddresses::Interface::Kind::wired)},
        std::nullopt);
    ASSERT_EQ(offer.payload.urls.front(), "http://127.0.0.1:" + std::to_string(*lanPort));
    const fs::path stateFile = folder / "phone.json";
    pairWithPhone(stateFile, offer.payload.link());
    const std::string devId = phone::PhoneState::load(stateFile)->devId();
    ASSERT_TRUE(runtime->devices->device(devId));

    // A sealed request reaches the hub program and its answer comes back.
    const auto status = runPhone(stateFile, {"request", "GET", "/api/v1/status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out.rfind("status 200\n", 0), 0u) << status.out;

    // The phone's push registration, forwarded to the hub, is kept by the runtime too.
    const std::string pushToken(64, 'a');
    const auto registered =
        runPhone(stateFile, {"request", "POST", "/api/v1/devices", "--ct", "application/json",
                             "--body", Json{{"token", pushToken}, {"env", "development"}}.dump()});
    ASSERT_EQ(registered.status, 0) << registered.err;
    EXPECT_EQ(runtime->devices->device(devId)->token, pushToken);

    // An event of the hub's stream reaches the phone sealed.
    {
        auto stream = std::make_unique<Child>(
            VELTRIMORA_PHONE_PROGRAM,
            std::vector<std::string>{"--state", stateFile.string(), "stream", "--max-events", "1"});
        ASSERT_TRUE(hubProgram.waitForStreams(1));
        hubProgram.call("POST", "/_test/event", {{"event", "note"}, {"data", "hello phone"}});
        EXPECT_EQ(stream->wait(), 0) << stream->errors();
        EXPECT_NE(stream->output().find("hello phone"), std::string::npos) << stream->output();
    }

    // The hub program's push reaches the push server and is sealed for the phone; with no
    // relay client it cannot go out, so it counts as dropped.
    const auto pushed =
        hubProgram.call("POST", "/_test/push", {{"title", "build"}, {"body", "done"}});
    ASSERT_EQ(pushed.status, 200) << toString(pushed.body);
    const Json forwarded = Json::parse(toString(pushed.body));
    EXPECT_EQ(forwarded["status"], 200) << forwarded.dump();
    EXPECT_EQ(Json::parse(forwarded["body"].get<std::string>()),
              (Json{{"dropped", 1}, {"ok", true}, {"sent", 0}, {"skipped", 0}}));

    // Forgetting the phone ends its live stream, and it is refused from then on.
    {
        auto stream = std::make_unique<Child>(
            VELTRIMORA_PHONE_PROGRAM,
            std::vector<std::string>{"--state", stateFile.string(), "stream"});
        ASSERT_TRUE(hubProgram.waitForStreams(1));
        runtime->forgetDevice(devId);
        EXPECT_TRUE(stream->wait().has_value());
        EXPECT_FALSE(runtime->devices->device(devId));
        EXPECT_FALSE(PairedDeviceStore(folder / "devices.json").device(devId));
        const auto refused = runPhone(stateFile, {"request", "GET", "/api/v1/status"});
        EXPECT_EQ(refused.status, 3) << refused.out << refused.err;
    }

    std::weak_ptr<E2EService> service = runtime->service;
    runtime->stop();
    EXPECT_EQ(reports.lastPhase(), Phase::stopped());
    EXPECT_TRUE(processEnds(hubPID));
    EXPECT_FALSE(acceptsConnections(*lanPort));
    EXPECT_FALSE(acceptsConnections(pushPort));
    EXPECT_FALSE(acceptsConnections(setup.hubPort));
    runtime.reset();
    hubProcess.reset();
    EXPECT_TRUE(service.expired());
}

}  // namespace
}  // namespace veltrimora::system_test
