// The application's hub runtime in this process, with the stand-in hub as its supervised child,
// the relay stand-in as its relay service and the phone tool as a real process: pairing, sealed
// requests and streams over the LAN and through the relay, a push from the hub program, forgetting
// a phone, and a stop that leaves nothing behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "e2e/e2e_envelope.hpp"
#include "e2e/e2e_stream_event.hpp"
#include "kit/api/paired_device_store.hpp"
#include "kit/api/push_service.hpp"
#include "kit/api/secret_store.hpp"
#include "kit/hub/hub_config_file.hpp"
#include "kit/reach/hub_runtime.hpp"
#include "kit/reach/listener_keeper.hpp"
#include "tests/relay_support.hpp"

namespace veltrimora::system_test {
namespace {

using Phase = HubProcess::Phase;
using phone::makeRequest;

// What the runtime's parts report, kept for the test to wait on.
class Reports {
  public:
    // The observer keeps a reference to port, so the optional must outlive the keeper that reports
    // to it. The write happens under the lock that waitFor holds while it tests its condition, so
    // a condition may read the port directly. A later state other than listening leaves the last
    // port in place.
    ListenerKeeper::StateObserver keeper(std::optional<std::uint16_t>& port) {
        return [this, &port](const ListenerKeeper::State& state) {
            std::lock_guard guard(lock_);
            if (state.kind == ListenerKeeper::State::Case::listening) port = state.port;
            changed_.notify_all();
        };
    }
    // Phases are appended rather than overwritten, so a test that starts waiting late still finds
    // a phase the process has already left.
    HubProcess::PhaseObserver hub() {
        return [this](const Phase& phase) {
            std::lock_guard guard(lock_);
            phases_.push_back(phase);
            changed_.notify_all();
        };
    }
    std::function<void(const RelayClient::Phase&)> relay() {
        return [this](const RelayClient::Phase& phase) {
            std::lock_guard guard(lock_);
            relayPhases_.push_back(phase);
            changed_.notify_all();
        };
    }

    // The condition runs with the lock held, so it must not call another method of this class that
    // locks: the mutex is not recursive. On timeout the result is whatever the condition says at
    // that moment.
    template <typename Predicate>
    bool waitFor(Predicate done) {
        std::unique_lock guard(lock_);
        return changed_.wait_until(guard, std::chrono::steady_clock::now() + guard_, done);
    }
    // The first hub phase of that kind, waiting for it.
    std::optional<Phase> waitForPhase(Phase::Case kind) {
        std::optional<Phase> found;
        // The wait's own result can be ignored, because found stays empty when the time runs out
        // and callers test for that.
        waitFor([&] {
            for (const Phase& phase : phases_)
                if (phase.kind == kind) found = phase;
            return found.has_value();
        });
        return found;
    }
    // This looks through the whole history, so it is also true if the relay client reached that
    // phase and has since moved on.
    bool waitForRelay(RelayClient::Phase::Kind kind) {
        return waitFor([&] {
            return std::any_of(relayPhases_.begin(), relayPhases_.end(),
                               [&](const auto& phase) { return phase.kind == kind; });
        });
    }
    // Does not wait, so it suits a moment when the phases have settled, such as after stop() has
    // returned.
    std::optional<Phase> lastPhase() {
        std::lock_guard guard(lock_);
        if (phases_.empty()) return std::nullopt;
        return phases_.back();
    }

  private:
    // The member gives the time limit a name that the local lock objects called guard do not hide.
    static constexpr auto guard_ = system_test::guard;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Phase> phases_;
    std::vector<RelayClient::Phase> relayPhases_;
};

// The runtime built as a tool builds it, started in the application's order, with one phone
// paired over the LAN through the offer the application would show.
struct RunningRuntime {
    // Each step that fails throws, since the fatal assertions of GoogleTest return from the
    // function and cannot be used in a constructor. A test body therefore starts with listeners,
    // hub program, relay registration and pairing in place.
    RunningRuntime() {
        // One config object is shared by the hub process options and the upstream, so both work
        // from the same file.
        auto config = std::make_shared<HubConfigFile>(setup.base / "config.json");
        Environment environment = HubRuntime::processEnvironment();
        environment["VORNO_HUB_TEST_CONTROL"] = "1";
        // The hub notices a stream whose reader left only when it next writes to it.
        environment["VORNO_HUB_PING_MS"] = "20";
        hubProcess = std::make_shared<HubProcess>(
            HubRuntime::hubProcessOptions(setup.script, config, "system test hub", environment));
        MemorySecretStore keychain;
        // Port 0 lets the system pick a free LAN port, which is why the tests learn it from the
        // keeper's report. The push port is chosen beforehand by the setup.
        runtime = HubRuntime::init({
            .identity = HubIdentity::loadOrCreate(keychain),
            .devices = std::make_shared<PairedDeviceStore>(setup.folder / "devices.json"),
            .upstream = HubRuntime::hubHTTPUpstream(config),
            .codes = HubRuntime::makeCodeBox(),
            .port = 0,
            .bind = HTTPServer::Bind::loopback,
            .hubName = "system test hub",
            .serviceOptions = std::nullopt,
            .relayOptions = HubRuntime::relayOptions(relay.url()),
            .pushPort = static_cast<std::uint16_t>(setup.pushPort),
            .hubProcess = hubProcess,
            .bonjour = std::nullopt,
            .advertiser = nullptr,
        });
        // The observers go in before anything starts; otherwise an early report could be missed
        // and the waits below would run into their time limit.
        runtime->lanKeeper->setOnState(reports.keeper(lanPort));
        runtime->pushKeeper->setOnState(reports.keeper(pushListening));
        runtime->relay->setOnPhaseChange(reports.relay());
        hubProcess->onPhaseChange = reports.hub();
        runtime->startKeepers();
        runtime->startServices();

        if (!reports.waitFor([&] { return lanPort && pushListening; }))
            throw std::runtime_error("the listeners did not listen");
        const auto running = reports.waitForPhase(Phase::Case::running);
        if (!running) throw std::runtime_error("the hub program did not run");
        hubPID = running->pid;
        // A running process need not accept connections yet, so this is a separate wait. The
        // lambda tells it whether the child still has a process id.
        if (!setup.hub.waitUntilListening([&] { return hubProcess->pid().has_value(); }))
            throw std::runtime_error("the hub program does not listen");
        if (!reports.waitForRelay(RelayClient::Phase::Kind::connected))
            throw std::runtime_error("the relay client did not register");

        const auto offer = runtime->makePairing(
            std::chrono::system_clock::now(),
            {LocalAddresses::Interface("lo", "127.0.0.1", LocalAddresses::Interface::Kind::wired)},
            std::nullopt);
        if (offer.payload.urls.front() != lanURL())
            throw std::runtime_error("the offer names " + offer.payload.urls.front());
        pairWithPhone(stateFile, offer.payload.link());
        phoneState = *phone::PhoneState::load(stateFile);
    }

    // Reads the port without a check, so it may be called only once the listener has reported; the
    // constructor waits for that first.
    std::string lanURL() const { return "http://127.0.0.1:" + std::to_string(*lanPort); }
    std::string devId() const { return phoneState.devId(); }
    RunResult phone(std::vector<std::string> arguments) const {
        return runPhone(stateFile, std::move(arguments));
    }
    // Returns while the phone is still running. The state option is put in front, so {"stream"}
    // becomes --state, the file's path, stream.
    std::unique_ptr<Child> startPhone(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"--state", stateFile.string()});
        return std::make_unique<Child>(VELTRIMORA_PHONE_PROGRAM, std::move(arguments));
    }
    // The hub's answer to a request sent through the relay, opened.
    E2EResponse relayed(const std::string& id, const E2ERequest& request) {
        if (!relay.send(relayFrame(phoneState.session(), id, "req", request))) return {};
        const Json answer = Json::parse(relay.nextFrameFor(id));
        return phoneState.session().openResponse(
            E2EEnvelope::decode(toBytes(answer["body"].dump())), request.id);
    }

    // Order matters here. Members are destroyed from the bottom up, so the runtime and hub process
    // go before the ports and reports their observers refer to, and before the relay and the
    // setup. The state file's path is also built from setup, which must come first.
    HubBase setup;
    RelayStandIn relay;
    Reports reports;
    std::optional<std::uint16_t> lanPort, pushListening;
    std::shared_ptr<HubProcess> hubProcess;
    std::shared_ptr<HubRuntime> runtime;
    // Copied at the start so that a test can still look for the process after the runtime has
    // stopped it.
    pid_t hubPID = 0;
    fs::path stateFile = setup.folder / "phone.json";
    phone::PhoneState phoneState;
};

TEST(HubRuntimeEndToEnd, AnswersAndStreamsOverTheLanAndThroughTheRelay) {
    RunningRuntime r;

    const auto status = r.phone({"request", "GET", "/api/v1/status"});
    ASSERT_EQ(status.status, 0) << status.err;
    // Searching backwards from position 0 can match only at the very start, so this checks a
    // prefix.
    EXPECT_EQ(status.out.rfind("status 200\n", 0), 0u) << status.out;
    const E2EResponse relayed = r.relayed("r1", makeRequest("GET", "/api/v1/status"));
    EXPECT_EQ(relayed.status, 200);
    EXPECT_EQ(relayed.ct, "application/json");

    // One event of the hub's stream reaches both the LAN phone and the relay's stream.
    auto onLan = r.startPhone({"stream", "--max-events", "1"});
    const auto request = makeRequest("GET", "/api/v1/stream");
    ASSERT_TRUE(r.relay.send(relayFrame(r.phoneState.session(), "s1", "stream", request)));
    // Both streams must be open at the hub before the event is sent, or the one that opens later
    // would miss it.
    ASSERT_TRUE(r.setup.hub.waitForStreams(2));
    r.setup.hub.call("POST", "/_test/event", {{"event", "note"}, {"data", "hello phone"}});

    EXPECT_EQ(onLan->wait(), 0) << onLan->errors();
    EXPECT_NE(onLan->output().find("hello phone"), std::string::npos) << onLan->output();
    const Json chunk = Json::parse(r.relay.nextFrameFor("s1"));
    ASSERT_EQ(chunk["kind"], "chunk") << chunk.dump();
    const E2EStreamEvent line =
        r.phoneState.session().openStreamLine(toBytes(chunk["body"].dump()));
    EXPECT_EQ(line.event, "note");
    EXPECT_EQ(line.data, "hello phone");
    EXPECT_EQ(line.id, request.id);
}

TEST(HubRuntimeEndToEnd, APushFromTheHubReachesTheRelaySealedForThePhone) {
    RunningRuntime r;
    // The phone's push registration, forwarded to the hub, is kept by the runtime too.
    const std::string pushToken(64, 'a');
    const auto registered =
        r.phone({"request", "POST", "/api/v1/devices", "--ct", "application/json", "--body",
                 Json{{"token", pushToken}, {"env", "development"}}.dump()});
    ASSERT_EQ(registered.status, 0) << registered.err;
    EXPECT_EQ(r.runtime->devices->device(r.devId())->token, pushToken);

    const auto pushed =
        r.setup.hub.call("POST", "/_test/push", {{"title", "build"}, {"body", "done"}});
    ASSERT_EQ(pushed.status, 200) << toString(pushed.body);
    const Json forwarded = Json::parse(toString(pushed.body));
    EXPECT_EQ(forwarded["status"], 200) << forwarded.dump();
    EXPECT_EQ(Json::parse(forwarded["body"].get<std::string>()),
              (Json{{"dropped", 0}, {"ok", true}, {"sent", 1}, {"skipped", 0}}));

    // The relay reports other events too, some perhaps without text, so the empty default lets the
    // search pass over them.
    const Json event = r.relay.next([](const Json& e) {
        return e.value("text", "").find(R"("kind":"push")") != std::string::npos;
    });
    ASSERT_TRUE(event.is_object());
    const Json message = Json::parse(event["text"].get<std::string>());
    EXPECT_EQ(message["devId"], r.devId());
    EXPECT_EQ(message["token"], pushToken);
    const E2EPushPayload payload = r.phoneState.session().openPush(message["n"].get<std::string>(),
                                                                   message["c"].get<std::string>());
    EXPECT_EQ(payload.title, "build");
    EXPECT_EQ(payload.body, "done");
    // The push counts as pending until the relay reports on it; the frame sent below carries the
    // same message id and brings the count from 1 to 0.
    EXPECT_EQ(r.runtime->push->pendingCount(), 1u);

    // The relay's report reaches the push service through the runtime's wiring.
    ASSERT_TRUE(r.relay.send(R"({"id":")" + message["id"].get<std::string>() +
                             R"(","kind":"pushed","status":200})"));
    EXPECT_TRUE(waitUntil([&] { return r.runtime->push->pendingCount() == 0; }));
}

TEST(HubRuntimeEndToEnd, AForgottenPhoneLosesItsStreamAndIsRefused) {
    RunningRuntime r;
    auto stream = r.startPhone({"stream"});
    ASSERT_TRUE(r.setup.hub.waitForStreams(1));
    r.runtime->forgetDevice(r.devId());
    EXPECT_TRUE(stream->wait().has_value());
    EXPECT_FALSE(r.runtime->devices->device(r.devId()));
    // A second store reads the file afresh, which shows that the removal reached the disk and not
    // just the runtime's memory.
    EXPECT_FALSE(PairedDeviceStore(r.setup.folder / "devices.json").device(r.devId()));
    const auto refused = r.phone({"request", "GET", "/api/v1/status"});
    EXPECT_EQ(refused.status, 3) << refused.out << refused.err;
}

TEST(HubRuntimeEndToEnd, StopLeavesNoChildListenerOrRelayConnection) {
    RunningRuntime r;
    auto stream = r.startPhone({"stream"});
    ASSERT_TRUE(r.setup.hub.waitForStreams(1));
    // A weak pointer watches the service without keeping it alive, so the last check can tell
    // whether anything still owns it.
    std::weak_ptr<E2EService> service = r.runtime->service;

    r.runtime->stop();
    EXPECT_EQ(r.reports.lastPhase(), Phase::stopped());
    EXPECT_TRUE(processEnds(r.hubPID));
    EXPECT_FALSE(acceptsConnections(*r.lanPort));
    EXPECT_FALSE(acceptsConnections(r.setup.pushPort));
    EXPECT_FALSE(acceptsConnections(r.setup.hubPort));
    EXPECT_TRUE(stream->wait().has_value());
    const Json closed = r.relay.next("closed");
    ASSERT_TRUE(closed.is_object());
    EXPECT_EQ(closed["code"], 1001);
    // The relay may notice the closed connection a little later than the client, so its view is
    // polled while the client's counters are read once.
    EXPECT_TRUE(waitUntil([&] { return r.relay.state()["connections"].empty(); }))
        << r.relay.state().dump();
    EXPECT_EQ(r.runtime->relay->liveConnectionCount(), 0u);
    EXPECT_EQ(r.runtime->relay->liveTaskCount(), 0u);

    // Both handles are dropped before the check. If a leftover task or callback still owned the
    // service, the weak pointer would not have expired.
    r.runtime.reset();
    r.hubProcess.reset();
    EXPECT_TRUE(service.expired());
}

// The stop lets the loops finish their work for up to five seconds; the connection that the hub
// client keeps for the next request must not make it wait that long.
TEST(HubRuntimeEndToEnd, AStopRightAfterARequestDoesNotWaitForTheKeptHubConnection) {
    RunningRuntime r;
    const auto answered = r.phone({"request", "GET", "/api/v1/status"});
    ASSERT_EQ(answered.status, 0) << answered.out << answered.err;
    // The clock starts after the answer, so it measures the stop alone. The limit of 4 seconds
    // lies under the five the loops may take, so a stop that used up that time would fail here.
    const auto began = std::chrono::steady_clock::now();
    r.runtime->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
    EXPECT_FALSE(acceptsConnections(r.setup.hubPort));
}

}  // namespace
}  // namespace veltrimora::system_test
