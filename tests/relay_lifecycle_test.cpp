// The relay connection's life against the relay stand-in as a real process: the handshake and
// its refusals, the waits between attempts, take-overs, the keep-alive and its silence rule,
// stopping in every phase, TLS, and a relay that keeps dying.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "kit/api/secret_store.hpp"
#include "tests/relay_support.hpp"

namespace veltrimora::system_test {
namespace {

namespace asio = boost::asio;
using Kind = RelayClient::Phase::Kind;
using Phase = RelayClient::Phase;

// The result is signed and negative when `to` is earlier. The tests pass the time a waiting phase
// was published and its `until`, so they check the wait the client planned, without sitting it
// out.
double secondsBetween(std::chrono::system_clock::time_point from,
                      std::chrono::system_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The phases published from position `from` on, as kinds.
std::vector<Kind> kindsFrom(RelayRun& run, std::size_t from) {
    std::vector<Kind> kinds;
    // A copy taken once: the loop's bound and its elements stay consistent even if the client
    // publishes more phases meanwhile. A `from` at or past the end gives an empty vector.
    const auto phases = run.phases();
    for (std::size_t i = from; i < phases.size(); ++i)
        kinds.push_back(phases[i].phase.kind);
    return kinds;
}

// Runs the client's send coroutine on the run's executor and blocks the calling thread until it is
// done; an exception from it comes out of get(). A thread the executor needs for its own progress
// must not call this, or the wait cannot end.
bool sendThroughClient(RelayRun& run, std::string text) {
    return asio::co_spawn(run.executor(), run.client().send(std::move(text)), asio::use_future)
        .get();
}

TEST(RelayLifecycle, RegistersWithHelloAndProof) {
    RelayStandIn relay;
    RelayRun run(quickOptions(relay.url()));
    run.client().start();
    ASSERT_TRUE(run.waitFor(Kind::connected));

    const HubIdentity& identity = run.identity();
    // Compared as exact text, so the order of the members and the absence of spaces are part of
    // what is checked. The two next("text") calls depend on their order: the first takes the
    // hello, the second the proof.
    EXPECT_EQ(relay.next("text")["text"], R"({"hello":1,"hubId":")" + identity.hubId() +
                                              R"(","hubPub":")" + identity.publicKeyText() +
                                              R"("})");
    const std::string proof = relay.next("text")["text"];
    // Just the shape is checked here: exactly 43 characters of the URL-safe alphabet, without
    // padding. That the proof is right shows in the registration below.
    EXPECT_TRUE(std::regex_match(proof, std::regex(R"(\{"proof":"[A-Za-z0-9_-]{43}"\})"))) << proof;
    EXPECT_EQ(relay.next("registered")["hubId"], identity.hubId());
    EXPECT_EQ(run.client().registrations(), 1);
    EXPECT_EQ(run.client().phase(), Phase::connected());
    EXPECT_EQ(kindsFrom(run, 0), (std::vector<Kind>{Kind::connecting, Kind::connected}));
}

// A proof the relay cannot verify: made with another salt, or checked against another key.
TEST(RelayLifecycle, ProofIsRefusedWithAWrongSaltOrKey) {
    // Each round spoils one input and leaves the other as it was, so a refusal can be put down to
    // that input alone.
    for (const bool wrongSalt : {true, false}) {
        SCOPED_TRACE(wrongSalt ? "wrong salt" : "wrong key");
        RelayStandIn::Setup setup;
        if (wrongSalt) setup.salt = "another-salt-016";
        RelayStandIn relay(setup);
        if (!wrongSalt) {
            // The relay checks the proof against a freshly generated key in place of the one the
            // hub announced. The script has to be set before the client starts, because it steers
            // the handshake.
            relay.script({{"hubKey", PrivateKey::generate().publicKey().base64url()}});
        }
        RelayRun run(quickOptions(relay.url()));
        run.client().start();
        // `false` asks for a waiting phase that is not a take-over: a refused proof has to count
        // as an ordinary failure.
        ASSERT_TRUE(run.waitFor([](const Phase& p) { return isWaiting(p, false); }));
        EXPECT_EQ(relay.next("refused")["reason"], "bad_proof");
        EXPECT_EQ(run.client().registrations(), 0);
        // The quick back-off may already have started the next attempt: only the first two count.
        std::vector<Kind> kinds = kindsFrom(run, 0);
        if (kinds.size() > 2) kinds.resize(2);
        EXPECT_EQ(kinds, (std::vector<Kind>{Kind::connecting, Kind::waiting}));
    }
}

struct HandshakeCase {
    std::string name;
    // Replaces single steps of the relay's handshake; steps it does not name keep their usual
    // course. A case with just "onProof" therefore still gets a real challenge first.
    Json script;
    // Three outcomes in one field: empty means connected, false a wait after a failure, true a
    // wait after a take-over.
    std::optional<bool> waitingReplaced;  // nothing: the hub registers
};

class RelayHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(RelayHandshake, EndsAsTheRelayAnswers) {
    RelayStandIn relay;
    relay.script(GetParam().script);
    RelayRun run(quickOptions(relay.url()));
    run.client().start();
    const auto expected = GetParam().waitingReplaced;
    if (!expected) {
        ASSERT_TRUE(run.waitFor(Kind::connected));
        EXPECT_EQ(run.client().registrations(), 1);
        return;
    }
    // waitFor gives the position of the matching phase, which the next lines use to read that same
    // record even if the client has already moved on.
    const auto at = run.waitFor(Kind::waiting);
    ASSERT_TRUE(at);
    const auto waiting = run.phases()[*at];
    EXPECT_EQ(waiting.phase.replaced, *expected);
    // A take-over waits `replacedWait`; a failure starts the doubling at `backoffBase`.
    const double wait = secondsBetween(waiting.at, waiting.phase.until);
    // The margin keeps the outcomes apart: a failure must plan 0.02 to 0.08 s and a take-over 0.57
    // to 0.63 s. A back-off that had already doubled to 0.1 s would fail too.
    EXPECT_NEAR(wait, *expected ? 0.6 : 0.05, 0.03);
    EXPECT_EQ(run.client().registrations(), 0);
}

// The same "replaced" error is an ordinary failure when it comes instead of the challenge and a
// take-over once the proof was sent. Texts and binary frames that are no challenge are skipped,
// but a challenge with unusable values ends the attempt, and so does a registration with a foreign
// hub id or a `registered` that is not true.
INSTANTIATE_TEST_SUITE_P(
    Answers, RelayHandshake,
    ::testing::Values(
        HandshakeCase{"SilentRelay", {{"onHello", Json::array()}}, false},
        HandshakeCase{"ReplacedInsteadOfAChallenge",
                      {{"onHello", {{{"text", R"({"error":"replaced"})"}}}}},
                      false},
        HandshakeCase{"ChallengeThatIsNoKey",
                      {{"onHello", {{{"text", R"({"challenge":"x","nonce":"y"})"}}}}},
                      false},
        HandshakeCase{"ChallengeWithNumbers",
                      {{"onHello", {{{"text", R"({"challenge":1,"nonce":2})"}}}}},
                      false},
        HandshakeCase{"NoiseBeforeTheChallenge",
                      {{"onHello",
                        {{{"text", "word"}},
                         {{"text", "[1,2]"}},
                         {{"binary", "xyz"}},
                         {{"challenge", Json::object()}}}}},
                      std::nullopt},
        HandshakeCase{
            "ReplacedOnTheProof", {{"onProof", {{{"text", R"({"error":"replaced"})"}}}}}, true},
        HandshakeCase{"ClosedWith4409OnTheProof", {{"onProof", {{{"close", 4409}}}}}, true},
        HandshakeCase{"ClosedNormallyOnTheProof", {{"onProof", {{{"close", 1000}}}}}, false},
        HandshakeCase{"RegisteredUnderAnotherHubId",
                      {{"onProof", {{{"registered", {{"hubId", std::string(32, '0')}}}}}}},
                      false},
        HandshakeCase{"RegisteredAsTwo",
                      {{"onProof", {{{"text", R"({"hubId":"x","registered":2})"}}}}},
                      false},
        HandshakeCase{"UpgradeRefused", {{"upgrade", "refuse"}}, false}),
    [](const auto& info) { return info.param.name; });

TEST(RelayLifecycle, SilentRelayIsLeftAfterTheLimitAndRetriedWithDoublingWaits) {
    RelayStandIn relay;
    relay.script({{"onHello", Json::array()}});
    auto options = quickOptions(relay.url());
    // Keeps the test short: five attempts of 0.2 s and the four waits between them (0.05, 0.1, 0.2
    // and 0.4 s) take about 1.75 s up to the fifth waiting phase.
    options.handshakeTimeout = 0.2;
    RelayRun run(options);
    run.client().start();

    std::size_t from = 0;
    std::vector<double> waits;
    for (int i = 0; i < 5; ++i) {
        const auto at = run.waitFor(Kind::waiting, from);
        ASSERT_TRUE(at);
        const auto record = run.phases()[*at];
        waits.push_back(secondsBetween(record.at, record.phase.until));
        // The next search begins behind this record; from the same position it would find the same
        // waiting phase again.
        from = *at + 1;
    }
    // 0.05, 0.1, 0.2, then the cap of 0.4.
    const std::vector<double> expected{0.05, 0.1, 0.2, 0.4, 0.4};
    // The margin grows with the wait. For the last one it allows 0.2 to 0.6 s, so doubling on to
    // 0.8 s instead of stopping at the cap would fail.
    for (std::size_t i = 0; i < waits.size(); ++i)
        EXPECT_NEAR(waits[i], expected[i], expected[i] / 2) << "wait " << i;
    // The hub gave up each time with 1001; nothing was registered.
    EXPECT_EQ(relay.next("closed")["code"], 1001);
    EXPECT_EQ(run.client().registrations(), 0);
}

struct EndCase {
    std::string name;
    // Ends the registered link from the relay's side; it runs on the test's thread once both sides
    // have reported the registration.
    std::function<void(RelayStandIn&)> end;
    bool replaced;
};

class RelayRegisteredEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(RelayRegisteredEnd, WaitsAndConnectsAgain) {
    RelayStandIn relay;
    RelayRun run(quickOptions(relay.url()));
    run.client().start();
    ASSERT_TRUE(run.waitFor(Kind::connected));
    ASSERT_TRUE(relay.next("registered").is_object());

    GetParam().end(relay);
    // Searching from the start is enough: the first attempt connected, so the first waiting phase
    // is the one that `end` caused.
    const auto at = run.waitFor(Kind::waiting);
    ASSERT_TRUE(at);
    const auto waiting = run.phases()[*at];
    EXPECT_EQ(waiting.phase.replaced, GetParam().replaced);
    // After a registered connection the first wait is `backoffBase`; after a take-over
    // `replacedWait`.
    EXPECT_NEAR(secondsBetween(waiting.at, waiting.phase.until), GetParam().replaced ? 0.6 : 0.05,
                0.03);
    // The search has to start at the waiting phase, since the connected phase from before the end
    // would otherwise match at once and the test would not wait for the second registration.
    ASSERT_TRUE(run.waitFor(Kind::connected, *at));
    EXPECT_EQ(run.client().registrations(), 2);
    EXPECT_EQ(kindsFrom(run, *at),
              (std::vector<Kind>{Kind::waiting, Kind::connecting, Kind::connected}));
}

// Either sign alone makes a take-over: close code 4409 without a message, or the "replaced"
// message followed by a normal close. Another error text before the same close changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Ends, RelayRegisteredEnd,
    ::testing::Values(EndCase{"NormalClose", [](RelayStandIn& r) { r.close(1000); }, false},
                      EndCase{"DroppedConnection", [](RelayStandIn& r) { r.drop(); }, false},
                      EndCase{"Close4409", [](RelayStandIn& r) { r.close(4409); }, true},
                      EndCase{"ReplacedThenClosed",
                              [](RelayStandIn& r) {
                                  // The message has to go out before the close, as nothing can
                                  // follow a close frame on a WebSocket.
                                  r.send(R"({"error":"replaced"})");
                                  r.close(1000);
                              },
                              true},
                      EndCase{"OtherErrorThenClosed",
                              [](RelayStandIn& r) {
                                  r.send(R"({"error":"busy"})");
                                  r.close(1000);
                              },
                              false}),
    [](const auto& info) { return info.param.name; });

TEST(RelayLifecycle, AnotherRegistrationOfTheSameHubTakesOver) {
    RelayStandIn relay;
    MemorySecretStore secrets;
    // Both runs get this one identity and so register under the same hub id; with an identity
    // each, the relay would see two separate hubs and no take-over.
    const HubIdentity identity = HubIdentity::loadOrCreate(secrets);
    // Declared before both runs and so destroyed after them, which keeps the folder in place for
    // as long as their services exist.
    TempFolder folder;
    RelayRun first(quickOptions(relay.url()), identity, idleService(identity, folder.path()));
    first.client().start();
    // The first run must be registered before the second starts, or it would be open which of them
    // is the older one.
    ASSERT_TRUE(first.waitFor(Kind::connected));

    auto options = quickOptions(relay.url());
    RelayRun second(options, identity, idleService(identity, folder.path()));
    second.client().start();
    ASSERT_TRUE(second.waitFor(Kind::connected));
    // The relay told the older one "replaced" and closed it with 4409.
    EXPECT_TRUE(first.waitFor([](const Phase& p) { return isWaiting(p, true); }));
}

TEST(RelayLifecycle, SilentConnectionIsClosedAfterTwoPings) {
    RelayStandIn relay;
    relay.script({{"pongs", false}});
    RelayRun run(quickOptions(relay.url()));
    run.client().start();
    ASSERT_TRUE(run.waitFor(Kind::connected));

    // Pings every 0.2 s; silence over 0.5 s closes the connection at the third check.
    ASSERT_TRUE(relay.nextText(R"({"ping":1})").is_object());
    ASSERT_TRUE(relay.nextText(R"({"ping":2})").is_object());
    // Takes whichever comes first, the close or one more text. A third ping would be returned here
    // and fail the check of the type, so this also proves that exactly two pings went out.
    const Json closed = relay.next([](const Json& e) {
        return e["type"] == "closed" || (e["type"] == "text" && e.value("text", "") != "");
    });
    EXPECT_EQ(closed["type"], "closed") << closed.dump();
    EXPECT_EQ(closed["code"], 1001);
    ASSERT_TRUE(run.waitFor([](const Phase& p) { return isWaiting(p, false); }));
}

TEST(RelayLifecycle, AnsweredPingsKeepTheConnection) {
    RelayStandIn relay;
    RelayRun run(quickOptions(relay.url()));
    run.client().start();
    ASSERT_TRUE(run.waitFor(Kind::connected));
    // With a ping every 0.2 s the fifth leaves after about 1 s, twice the 0.5 s of silence
    // allowed. The link can get this far only because the answers count as life.
    ASSERT_TRUE(relay.nextText(R"({"ping":5})").is_object());
    for (const Json& event : relay.all())
        EXPECT_NE(event["type"], "closed");
    EXPECT_EQ(kindsFrom(run, 0), (std::vector<Kind>{Kind::connecting, Kind::connected}));
}

TEST(RelayLifecycle, LongSendKeepsASilentConnection) {
    RelayStandIn relay;
    // The relay reads nothing for 2 s after registering and never answers a ping, so the big
    // frame below backs up in TCP for longer than the connection may be silent (1 s). The
    // send starts within that second of the registration, or silence alone would end the link.
    relay.script(
        {{"pongs", false}, {"onProof", {{{"verdict", Json::object()}}, {{"pause", 2000}}}}});
    RelayClient::Options options = quickOptions(relay.url());
    // Long enough for the send to begin after the registration, yet shorter than the relay's pause
    // of 2 s, so the silence limit does pass while the frame is stuck.
    options.deadAfter = 1.0;
    RelayRun run(options);
    // Made before connecting: filling 32 MiB on a busy machine may take longer than a second.
    const std::string big = "{\"big\":\"" + std::string(32 * 1024 * 1024, 'x') + "\"}";
    // The send consumes this copy; `big` stays whole because its size identifies the frame at the
    // relay.
    std::string sent = big;
    run.client().start();
    ASSERT_TRUE(run.waitFor(Kind::connected));

    EXPECT_TRUE(sendThroughClient(run, std::move(sent)));
    // Events without a "size" count as 0 and are passed over. The frame is 8 + 33554432 + 2 =
    // 33554442 bytes long, which no ping or handshake text comes near.
    const Json arrived =
        relay.next([&](const Json& e) { return e.value("size", 0u) == big.size(); });
    ASSERT_TRUE(arrived.is_object());
    // Nothing closed the connection while the frame was on its way.
    for (const Json& event : relay.all()) {
        // Events from the frame's arrival on are left out, because the close that is expected
        // afterwards may already be among them.
        if (event["seq"] == arrived["seq"]) break;
        EXPECT_NE(event["type"], "closed");
    }
    // Once it is out, silence counts again and the connection goes.
    EXPECT_EQ(relay.next("closed")["code"], 1001);
}

struct StopCase {
    std::string name;
    Json script;
    // Brings the client to the phase in which it is stopped.
    std::function<void(RelayRun&, RelayStandIn&)> reach;
    // False where no WebSocket is open at the moment of the stop, so that there is nobody to send
    // a close code to.
    bool relaySeesClose;
};

class RelayStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(RelayStop, PublishesStoppedOnceAndNothingAfter) {
    RelayStandIn relay;
    relay.script(GetParam().script);
    auto options = quickOptions(relay.url());
    options.handshakeTimeout = 30;  // a stop during the handshake comes first
    options.backoffBase = 30;       // and one while waiting too
    RelayRun run(options);
    run.client().start();
    GetParam().reach(run, relay);

    // Taken after `reach` and before the stop, so that the comparison below covers exactly what
    // the stop and anything after it published.
    const std::size_t before = run.phaseCount();
    run.client().stop();
    // Read without waiting: the phase must already be stopped when stop() returns.
    EXPECT_EQ(run.client().phase(), Phase::stopped());
    // Time for a stray phase to show up. With both limits at 30 s no timeout or new attempt falls
    // due in these 300 ms, so anything besides the one stopped phase would come from the stop
    // itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(kindsFrom(run, before), (std::vector<Kind>{Kind::stopped}));
    EXPECT_TRUE(run.settles());
    if (GetParam().relaySeesClose) {
        EXPECT_EQ(relay.next("closed")["code"], 1001);
    }
}

INSTANTIATE_TEST_SUITE_P(Phases, RelayStop,
                         ::testing::Values(StopCase{"DuringTheHandshake",
                                                    {{"onHello", Json::array()}},
                                                    [](RelayRun&, RelayStandIn& relay) {
                                                        // A failed ASSERT here leaves just this lambda; the
                                                        // test body still goes on to the stop, so further
                                                        // failures may follow from this one.
                                                        ASSERT_TRUE(
                                                            relay.next("hello").is_object());
                                                    },
                                                    true},
                                           StopCase{"WhileRegistered", Json::object(),
                                                    [](RelayRun& run, RelayStandIn&) {
                                                        ASSERT_TRUE(run.waitFor(Kind::connected));
                                                    },
                                                    true},
                                           StopCase{"WhileWaiting",
                                                    {{"upgrade", "refuse"}},
                                                    [](RelayRun& run, RelayStandIn&) {
                                                        // The refused upgrade starts the back-off, which the
                                                        // test set to 30 s, so the client is still waiting
                                                        // when it is stopped.
                                                        ASSERT_TRUE(run.waitFor(Kind::waiting));
                                                    },
                                                    false}),
                         [](const auto& info) { return info.param.name; });

TEST(RelayLifecycle, StartTwiceRunsOneLoopAndStartAfterStopRunsANewOne) {
    RelayStandIn relay;
    RelayRun run(quickOptions(relay.url()));
    run.client().start();
    run.client().start();
    ASSERT_TRUE(run.waitFor(Kind::connected));
    run.client().stop();
    run.client().start();
    // Positions 0 to 2 hold connecting, connected and stopped. Starting at 2 skips the first
    // connected phase and waits for the one of the new loop.
    ASSERT_TRUE(run.waitFor(Kind::connected, 2));
    EXPECT_EQ(kindsFrom(run, 0),
              (std::vector<Kind>{Kind::connecting, Kind::connected, Kind::stopped, Kind::connecting,
                                 Kind::connected}));
    // A second loop from the doubled start() would show here as a third connection, even if its
    // phases went unnoticed.
    EXPECT_EQ(relay.state()["accepted"], 2);
    EXPECT_EQ(run.client().registrations(), 2);
}

struct TLSCase {
    std::string name;
    std::string subjectAltName;
    // True gives a certificate that the test's authority did not sign, although the client is told
    // to trust that authority.
    bool selfSigned;
    std::string host;  // in the URL
    bool connects;
};

class RelayTLSTest : public ::testing::TestWithParam<TLSCase> {};

TEST_P(RelayTLSTest, VerifiesTheRelayCertificate) {
    TestCertificates certificates;
    RelayStandIn::Setup setup;
    setup.tls = certificates.issue(GetParam().subjectAltName, GetParam().selfSigned);
    RelayStandIn relay(setup);
    // The host from the case is the name the client has to find in the certificate; the port is
    // whatever the relay got.
    const std::string url =
        "wss://" + GetParam().host + ":" + std::to_string(relay.port()) + "/hub";
    RelayRun run(quickOptions(url), RelayTLS{certificates.caFile()});
    run.client().start();
    if (GetParam().connects) {
        EXPECT_TRUE(run.waitFor(Kind::connected));
    } else {
        ASSERT_TRUE(run.waitFor(Kind::waiting));
        EXPECT_EQ(run.client().registrations(), 0);
        // The hub must not introduce itself to a relay whose certificate it turned down, so no
        // hello may have arrived.
        for (const Json& event : relay.all())
            EXPECT_NE(event["type"], "hello");
    }
}

// The failing cases separate the two checks: SelfSigned names the right address but lacks the
// trusted signature, while the last two are signed by the authority for some other host.
INSTANTIATE_TEST_SUITE_P(
    Certificates, RelayTLSTest,
    ::testing::Values(
        TLSCase{"TrustedForTheAddress", "DNS:localhost,IP:127.0.0.1", false, "127.0.0.1", true},
        TLSCase{"TrustedForTheName", "DNS:localhost", false, "localhost", true},
        TLSCase{"SelfSigned", "DNS:localhost,IP:127.0.0.1", true, "127.0.0.1", false},
        TLSCase{"TrustedForAnotherName", "DNS:relay.example", false, "localhost", false},
        TLSCase{"TrustedForAnotherAddress", "IP:127.0.0.2", false, "127.0.0.1", false}),
    [](const auto& info) { return info.param.name; });

TEST(RelayLifecycle, RelayKilledAHundredTimesLeavesNothingBehind) {
    // One port for all the relays of this test, since the client keeps the URL it was given and
    // has to find each successor there.
    const int port = freeLoopbackPort();
    auto options = quickOptions("ws://127.0.0.1:" + std::to_string(port) + "/hub");
    // Short waits let the client keep up with the relays: 0.002, 0.004, 0.008 and 0.016 s, then
    // the cap of 0.02 s.
    options.backoffBase = 0.002;
    options.maxBackoff = 0.02;
    RelayRun run(options);
    {
        // The loop's own descriptors (epoll, its wake-up and timer) come with its first timer.
        asio::steady_timer first(run.executor());
    }
    // Counted before the client starts and before any relay exists, so whatever either of them
    // leaves open shows up as a difference at the end.
    const std::size_t descriptors = openDescriptors();
    run.client().start();

    for (int round = 0; round < 100; ++round) {
        RelayStandIn relay(RelayStandIn::Setup{port, std::nullopt, std::nullopt});
        // Every other relay dies as soon as it listens, in the middle of whatever the client
        // was doing; the others once the client registered.
        if (round % 2 == 0) {
            ASSERT_TRUE(relay.next("registered").is_object()) << "round " << round;
        }
        relay.kill();
    }
    {
        RelayStandIn relay(RelayStandIn::Setup{port, std::nullopt, std::nullopt});
        ASSERT_TRUE(relay.next("registered").is_object());
        // The relay can report the registration before the client has handled the answer, so the
        // client's own phase is awaited before its counter is read.
        ASSERT_TRUE(waitUntil([&] { return run.client().phase() == Phase::connected(); }));
        // Rounds 0, 2, up to 98 wait for a registration, which makes 50, and this last relay adds
        // one. An odd round may manage one as well before its relay dies, hence a lower bound.
        EXPECT_GE(run.client().registrations(), 51);
        // Stopped while this relay is still alive, so that the closing code can be seen on its
        // side.
        run.client().stop();
        EXPECT_EQ(relay.next("closed")["code"], 1001);
    }
    EXPECT_TRUE(run.settles());
    EXPECT_EQ(run.client().liveConnectionCount(), 0u);
    EXPECT_EQ(run.client().liveTaskCount(), 0u);
    // Polled, because descriptors may be closed a little after the counters reach zero. Equality
    // is asked for, so a descriptor closed once too often would fail as well as one left open.
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() == descriptors; }))
        << openDescriptors() << " descriptors open, " << descriptors << " before:\n"
        << describeDescriptors();
}

}  // namespace
}  // namespace veltrimora::system_test
