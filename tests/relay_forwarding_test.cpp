// Requests, streams and pushes through the relay, with real parts: the relay stand-in acting as
// a phone, the stand-in hub, the end-to-end service and the push service in this process (so
// that their counters show what is left), and a phone paired through the phone tool.

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/e2e_envelope.hpp"
#include "kit/api/e2e_service.hpp"
#include "kit/api/paired_device_store.hpp"
#include "kit/api/push_service.hpp"
#include "kit/api/tests/peak_memory.hpp"
#include "kit/http/http_server.hpp"
#include "tests/relay_support.hpp"

namespace veltrimora::system_test {
namespace {

using Kind = RelayClient::Phase::Kind;
using phone::makeRequest;

const std::string apnsToken(64, 'a');

// The hub, the service with its LAN server, a paired phone, the relay stand-in and the relay
// client, and the push service whose server the hub posts to.
struct RelayHub {
    using Adjust = std::function<void(RelayClient::Options&)>;

    // The hub notices a stream whose reader left only when it next writes to it: its frequent
    // pings (which the service drops) show that promptly. `adjust` changes the client's quick
    // options, `settings` the service's.
    explicit RelayHub(const Adjust& adjust = nullptr, const InProcessLan::Settings& settings = {})
        : pushPort(freeLoopbackPort()),
          hub({{"VORNO_HUB_PING_MS", "20"}},
              Json{{"push_forward_url", "http://127.0.0.1:" + std::to_string(pushPort) + "/push"}}),
          lan(hub.folder(), folder / "devices.json", settings),
          stateFile(folder / "phone" / "state.json"),
          phoneState(
              (pairWithPhone(stateFile, lan.openPairing()), *phone::PhoneState::load(stateFile))),
          run(adjusted(quickOptions(relay.url()), adjust), lan.identity(), lan.sharedService()) {
        auto service = lan.sharedService();
        // The client lives as long as this setup; the push service only borrows it.
        std::shared_ptr<PushRelay> relayOut(&run.client(), [](PushRelay*) {});
        push = std::make_shared<PushService>(
            lan.sharedDevices(),
            [service](const std::string& devId) { return service->session(devId); }, relayOut);
        run.client().setOnPushed(
            [push = push](const RelayPushed& report) { push->handlePushed(report); });
        pushServer = std::make_unique<HTTPServer>(
            run.executor(), static_cast<std::uint16_t>(pushPort), HTTPServer::Bind::loopback,
            HTTPServerLimits{{16384, PushService::maxRequestBytes}}, std::chrono::seconds(30), 16,
            std::nullopt,
            [push = push](HTTPRequest request) { return push->handle(std::move(request)); });
        std::promise<void> listening;
        pushServer->start([&](std::exception_ptr error, std::uint16_t) {
            if (error) {
                listening.set_exception(error);
            } else {
                listening.set_value();
            }
        });
        listening.get_future().get();
        run.client().start();
        if (!run.waitFor(Kind::connected))
            throw std::runtime_error("the relay client did not register");
    }
    ~RelayHub() { pushServer->stop(); }

    static RelayClient::Options adjusted(RelayClient::Options options, const Adjust& adjust) {
        if (adjust) adjust(options);
        return options;
    }

    E2ESession session() const { return phoneState.session(); }
    std::string devId() const { return phoneState.devId(); }

    // A phone's sealed request as the relay wraps it.
    std::string frame(const std::string& id, const std::string& kind,
                      const E2ERequest& request) const {
        return relayFrame(session(), id, kind, request);
    }

    // The next frame from the hub for request `id`, as it came and parsed.
    std::string answerText(const std::string& id) { return relay.nextFrameFor(id); }
    Json answer(const std::string& id) {
        const std::string text = answerText(id);
        return text.empty() ? Json() : Json::parse(text);
    }

    // The frames for request ids that arrived from event position `from` on, pings left out.
    std::vector<std::string> framesSince(std::size_t from) {
        std::vector<std::string> frames;
        const auto events = relay.all();
        for (std::size_t i = from; i < events.size(); ++i) {
            const std::string text = events[i].value("text", "");
            if (events[i]["type"] == "text" && text.starts_with(R"({"id":)"))
                frames.push_back(text);
        }
        return frames;
    }

    // Waits until the frames before this point have all been handled: frames are handled in
    // order, and a request without a body is answered at once.
    void settleFrames(const std::string& marker = "mark") {
        relay.send(R"({"id":")" + marker + R"(","kind":"req"})");
        ASSERT_TRUE(answer(marker).is_object());
    }

    E2EResponse open(const Json& response, const std::string& requestId) const {
        return session().openResponse(E2EEnvelope::decode(toBytes(response["body"].dump())),
                                      requestId);
    }

    int pushPort;
    StandInHub hub;
    TempFolder folder;
    InProcessLan lan;
    fs::path stateFile;
    phone::PhoneState phoneState;
    RelayStandIn relay;
    RelayRun run;
    std::shared_ptr<PushService> push;
    std::unique_ptr<HTTPServer> pushServer;
};

const std::string badEnvelope = R"({"error":"bad_envelope","ok":false})";

std::string refusedFrame(const std::string& id) {
    return R"({"id":")" + id + R"(","kind":"res","status":400,"body":)" + badEnvelope + "}";
}

TEST(RelayForwarding, RequestIsAnsweredAsOnTheLocalNetwork) {
    RelayHub setup;
    const auto viaRelay = makeRequest("GET", "/api/v1/status");
    ASSERT_TRUE(setup.relay.send(setup.frame("r1", "req", viaRelay)));
    const std::string text = setup.answerText("r1");
    EXPECT_TRUE(text.starts_with(R"({"id":"r1","kind":"res","status":200,"body":{)")) << text;
    const E2EResponse relayed = setup.open(Json::parse(text), viaRelay.id);

    const auto viaLan = makeRequest("GET", "/api/v1/status");
    const Answer local = send(setup.lan.url(), setup.session().sealRequest(viaLan).json(),
                              setup.session(), viaLan.id);
    ASSERT_TRUE(local.sealed);
    EXPECT_EQ(relayed.status, local.status);
    EXPECT_EQ(relayed.ct, "application/json");
    EXPECT_EQ(relayed.body.value_or(Bytes{}), local.body);
}

TEST(RelayForwarding, LargeReplyGoesOutAsOneMessage) {
    RelayHub setup;
    // 33 MiB from the hub makes a sealed reply of about 58.7 MiB, under the 60 MiB cap.
    const auto request = makeRequest("GET", "/api/v1/blob?bytes=" + std::to_string(33 << 20));
    ASSERT_TRUE(setup.relay.send(setup.frame("big", "req", request)));
    const Json frame = setup.relay.next([](const Json& e) { return e.value("size", 0u) > 0; });
    ASSERT_TRUE(frame.is_object());
    EXPECT_GT(frame["size"].get<std::size_t>(), 58u << 20);
    EXPECT_LE(frame["size"].get<std::size_t>(), (60u << 20) + 64);
    EXPECT_TRUE(frame["head"].get<std::string>().starts_with(
        R"({"id":"big","kind":"res","status":200,"body":{"c":")"));
}

TEST(RelayForwarding, StreamComesAsChunksAndAnEnd) {
    RelayHub setup;
    const auto request = makeRequest("GET", "/api/v1/stream");
    ASSERT_TRUE(setup.relay.send(setup.frame("s1", "stream", request)));
    ASSERT_TRUE(setup.hub.waitForStreams(1));
    const std::vector<std::pair<std::string, std::string>> sent = {
        {"job", "{\"n\":1}"}, {"job", "line one\nline two"}, {"empty", ""}};
    for (const auto& [name, data] : sent)
        setup.hub.call("POST", "/_test/event", Json{{"event", name}, {"data", data}});
    setup.hub.call("POST", "/_test/close-streams");

    for (std::size_t i = 0; i < sent.size(); ++i) {
        const Json event = setup.relay.next(
            [](const Json& e) { return e.value("text", "").starts_with(R"({"id":"s1",)"); });
        const std::string text = event["text"];
        // One line per frame, without its line break.
        ASSERT_TRUE(text.starts_with(R"({"id":"s1","kind":"chunk","body":{)")) << text;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
        const Json chunk = Json::parse(text);
        const E2EStreamEvent line = setup.session().openStreamLine(toBytes(chunk["body"].dump()));
        EXPECT_EQ(line.event, sent[i].first);
        EXPECT_EQ(line.data, sent[i].second);
        EXPECT_EQ(line.seq, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(line.id, request.id);
    }
    EXPECT_EQ(setup.relay.next([](const Json& e) {
        return e.value("text", "").starts_with(R"({"id":"s1",)");
    })["text"],
              R"({"id":"s1","kind":"end"})");
    EXPECT_TRUE(waitUntil([&] { return setup.lan.service().liveStreamCount(setup.devId()) == 0; }));
}

TEST(RelayForwarding, CancelledStreamSendsNothingMoreAndLeavesNothing) {
    RelayHub setup;
    ASSERT_TRUE(
        setup.relay.send(setup.frame("s2", "stream", makeRequest("GET", "/api/v1/stream"))));
    ASSERT_TRUE(setup.hub.waitForStreams(1));
    setup.hub.call("POST", "/_test/event", Json{{"event", "before"}, {"data", "x"}});
    ASSERT_TRUE(setup.answer("s2").is_object());

    const std::size_t cancelledAt = setup.relay.all().size();
    ASSERT_TRUE(setup.relay.send(R"({"id":"s2","kind":"cancel"})"));
    E2EService& service = setup.lan.service();
    EXPECT_TRUE(waitUntil([&] { return service.liveStreamCount(setup.devId()) == 0; }));
    EXPECT_TRUE(waitUntil([&] { return service.runningStreamTasks() == 0; }));
    EXPECT_TRUE(setup.hub.waitForStreams(0));
    // The loop and the keep-alive are all that is left of the client's tasks.
    EXPECT_TRUE(waitUntil([&] { return setup.run.client().liveTaskCount() == 2; }));

    setup.hub.call("POST", "/_test/event", Json{{"event", "after"}, {"data", "y"}});
    setup.settleFrames();
    EXPECT_EQ(setup.framesSince(cancelledAt), std::vector<std::string>{refusedFrame("mark")});
}

struct CancelCase {
    std::string name;
    std::string action;  // the frame that follows the slow request "r1"
    bool newerAnswered;  // the action is a newer request with the same id, which is answered
};

class RelayCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(RelayCancel, RunningRequestIsNeverAnswered) {
    RelayHub setup;
    setup.hub.call("POST", "/_test/behave", Json{{"delay_ms", 300}});
    const std::size_t from = setup.relay.all().size();
    const auto slow = makeRequest("GET", "/api/v1/status");
    ASSERT_TRUE(setup.relay.send(setup.frame("r1", "req", slow)));
    const auto newer = makeRequest("GET", "/api/v1/status");
    const std::string action =
        GetParam().action.empty() ? setup.frame("r1", "req", newer) : GetParam().action;
    ASSERT_TRUE(setup.relay.send(action));

    if (GetParam().newerAnswered) {
        const Json answer = setup.answer("r1");
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(setup.open(answer, newer.id).status, 200);
    }
    // Past the hub's delay: an answer to the cancelled request would have come by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    setup.settleFrames();
    const auto frames = setup.framesSince(from);
    EXPECT_EQ(frames.size(), GetParam().newerAnswered ? 2u : 1u);
    EXPECT_TRUE(waitUntil([&] { return setup.run.client().liveTaskCount() == 2; }));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RelayCancel,
    ::testing::Values(CancelCase{"NewerRequestWithTheSameId", "", true},
                      CancelCase{"CancelFrame", R"({"id":"r1","kind":"cancel"})", false},
                      CancelCase{"CancelWithANumberAsError",
                                 R"({"error":5,"id":"r1","kind":"cancel"})", false}),
    [](const auto& info) { return info.param.name; });

TEST(RelayForwarding, FramesThatAreIgnoredOrRefused) {
    RelayHub setup;
    const std::size_t from = setup.relay.all().size();
    const std::string longest(64, 'i');
    const std::vector<std::string> ignored = {
        R"({"kind":"req","id":"a b","body":{}})",
        R"({"kind":"req","id":")" + std::string(65, 'i') + R"(","body":{}})",
        R"({"kind":"req","id":"","body":{}})",
        R"({"id":5,"kind":"req","body":{}})",
        R"({"id":"i1","kind":5,"body":{}})",
        R"({"id":"i2","kind":"unknown","body":{}})",
        R"({"id":"i3","body":{}})",
        R"({"pong":0,"id":"i4","kind":"req","body":{}})",
        R"({"error":"busy","id":"i5","kind":"req","body":{}})",
        R"({"error":"replaced","id":"i6","kind":"req","body":{}})",
        R"({"id":"i7","kind":"cancel"})",
        "not json",
        "[1,2]",
        R"("text")",
    };
    for (const auto& frame : ignored)
        ASSERT_TRUE(setup.relay.send(frame)) << frame;
    ASSERT_EQ(setup.relay.call("POST", "/send",
                               {{"binary", R"({"id":"i8","kind":"req"})"}})["httpStatus"],
              200);
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"id":"b1","kind":"req"})", "b1"},
        {R"({"id":"b2","kind":"stream","body":"text"})", "b2"},
        {R"({"id":"b3","kind":"req","body":null})", "b3"},
        {R"({"id":"b4","kind":"req","body":[]})", "b4"},
        {R"({"id":")" + longest + R"(","kind":"req"})", longest},
        {R"({"error":5,"id":"b5","kind":"req"})", "b5"},
        // An object that is no envelope reaches the service, which refuses it alike.
        {R"({"id":"b6","kind":"req","body":{}})", "b6"},
    };
    for (const auto& [frame, id] : refused)
        ASSERT_TRUE(setup.relay.send(frame)) << frame;
    for (const auto& [frame, id] : refused)
        ASSERT_TRUE(setup.answer(id).is_object()) << id;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    setup.settleFrames();

    std::multiset<std::string> expected{refusedFrame("mark")};
    for (const auto& [frame, id] : refused)
        expected.insert(refusedFrame(id));
    const auto frames = setup.framesSince(from);
    EXPECT_EQ(std::multiset<std::string>(frames.begin(), frames.end()), expected);
    // "replaced" only marked the connection; it is served as before.
    EXPECT_EQ(setup.run.client().phase(), RelayClient::Phase::connected());
}

TEST(RelayForwarding, PushGoesOutSealedAndAGoneTokenIsDropped) {
    RelayHub setup;
    // The phone registers its push token through the relay.
    auto registration = makeRequest(
        "POST", "/api/v1/devices",
        toBytes(Json{{"token", apnsToken}, {"env", "development"}}.dump()), "application/json");
    ASSERT_TRUE(setup.relay.send(setup.frame("reg", "req", registration)));
    ASSERT_EQ(setup.open(setup.answer("reg"), registration.id).status, 200);
    ASSERT_EQ(setup.lan.devices().device(setup.devId())->token, apnsToken);

    // The hub's push is answered once it went out on the relay connection.
    const auto reply =
        setup.hub.call("POST", "/_test/push", {{"title", "Hello"}, {"body", "from the hub"}});
    const Json answer = Json::parse(reply.body.begin(), reply.body.end());
    EXPECT_EQ(Json::parse(answer["body"].get<std::string>()),
              (Json{{"dropped", 0}, {"ok", true}, {"sent", 1}, {"skipped", 0}}));
    const Json push = setup.relay.next([](const Json& e) {
        return e.value("text", "").find(R"("kind":"push")") != std::string::npos;
    });
    ASSERT_TRUE(push.is_object());
    const Json message = Json::parse(push["text"].get<std::string>());
    EXPECT_EQ(message["devId"], setup.devId());
    EXPECT_EQ(message["token"], apnsToken);
    EXPECT_EQ(message["env"], "development");
    const E2EPushPayload payload =
        setup.session().openPush(message["n"].get<std::string>(), message["c"].get<std::string>());
    EXPECT_EQ(payload.title, "Hello");
    EXPECT_EQ(payload.body, "from the hub");
    EXPECT_EQ(setup.push->pendingCount(), 1u);

    // The provider no longer knows the token.
    ASSERT_TRUE(setup.relay.send(R"({"id":")" + message["id"].get<std::string>() +
                                 R"(","kind":"pushed","status":410})"));
    EXPECT_TRUE(waitUntil([&] { return !setup.lan.devices().device(setup.devId())->token; }));
    EXPECT_EQ(setup.push->pendingCount(), 0u);
}

TEST(RelayForwarding, PushWithoutARegisteredConnectionIsDropped) {
    RelayHub setup;
    auto registration = makeRequest("POST", "/api/v1/devices",
                                    toBytes(Json{{"token", apnsToken}}.dump()), "application/json");
    ASSERT_TRUE(setup.relay.send(setup.frame("reg", "req", registration)));
    ASSERT_TRUE(setup.answer("reg").is_object());
    setup.run.client().stop();

    const auto reply = setup.hub.call("POST", "/_test/push", {{"title", "Hello"}});
    const Json answer = Json::parse(reply.body.begin(), reply.body.end());
    EXPECT_EQ(answer["status"], 200);
    EXPECT_EQ(Json::parse(answer["body"].get<std::string>()),
              (Json{{"dropped", 1}, {"ok", true}, {"sent", 0}, {"skipped", 0}}));
}

TEST(RelayForwarding, EndOfTheConnectionCancelsEveryRequestInFlight) {
    RelayHub setup;
    setup.hub.call("POST", "/_test/behave", Json{{"delay_ms", 300}});
    ASSERT_TRUE(setup.relay.send(setup.frame("r1", "req", makeRequest("GET", "/api/v1/status"))));
    ASSERT_TRUE(setup.relay.send(setup.frame("r2", "req", makeRequest("GET", "/api/v1/status"))));
    ASSERT_TRUE(
        setup.relay.send(setup.frame("s3", "stream", makeRequest("GET", "/api/v1/stream"))));
    ASSERT_TRUE(waitUntil([&] { return setup.lan.service().liveStreamCount(setup.devId()) == 1; }));

    const std::size_t from = setup.relay.all().size();
    ASSERT_TRUE(setup.relay.drop());
    ASSERT_TRUE(setup.run.waitFor(Kind::waiting));
    ASSERT_TRUE(setup.run.waitFor(Kind::connected, 2));
    E2EService& service = setup.lan.service();
    EXPECT_TRUE(waitUntil([&] { return service.liveStreamCount(setup.devId()) == 0; }));
    EXPECT_TRUE(waitUntil([&] { return service.runningStreamTasks() == 0; }));
    EXPECT_TRUE(setup.hub.waitForStreams(0));
    // Past the hub's delay: neither answer goes out on the new connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    setup.settleFrames();
    EXPECT_EQ(setup.framesSince(from), std::vector<std::string>{refusedFrame("mark")});
    EXPECT_TRUE(waitUntil([&] { return setup.run.client().liveTaskCount() == 2; }));
    EXPECT_EQ(setup.run.client().liveConnectionCount(), 1u);
}

// A relay that keeps sending requests and stops reading what the hub answers: the answers fill
// the socket, the hub holds only a few requests at a time and leaves the rest unread, answers
// past the cap wait their turn, and once the relay has taken nothing for the write-stall time
// the hub ends the link, connects again after its wait and serves phones as before.
TEST(RelayForwarding, ARelayThatStopsReadingIsHeldBackThenCutOffAndConnectedAgain) {
    constexpr std::size_t inflight = 4;
    RelayHub setup([](RelayClient::Options& options) {
        options.maxInflight = inflight;
        // Below three answers of the size asked for here.
        options.maxQueuedBytes = 1 << 20;
        // Only the stalled writes can end the link within the test: no silence counts before.
        options.writeStall = 1;
        options.pingInterval = 100;
        options.deadAfter = 250;
        options.requestTimeout = 1250;
    });
    const fs::path otherState = setup.folder / "other" / "state.json";
    pairWithPhone(otherState, setup.lan.openPairing());
    const E2ESession other = phone::PhoneState::load(otherState)->session();

    const std::optional<int> stalled = setup.relay.newestConnection();
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(setup.relay.pause(std::chrono::minutes(10)));
    std::size_t mostTasks = 0;
    const auto cut = [&] {
        mostTasks = std::max(mostTasks, setup.run.client().liveTaskCount());
        return isWaiting(setup.run.client().phase(), false) ||
               setup.run.client().registrations() > 1;
    };
    // Sealed answers of about 460 KiB each: a few dozen fill the socket's buffers on both ends.
    // Requests go on until the link is cut, all to the stalled link, not to the one the hub may
    // open meanwhile: one that finds every place taken is refused at once with a small answer,
    // so how many of a fixed number would become large answers depends on timing.
    const std::string blob = "/api/v1/blob?bytes=" + std::to_string(256 << 10);
    for (int i = 0; i < 2000 && !cut(); ++i) {
        const std::string frame =
            setup.frame("b" + std::to_string(i), "req", makeRequest("GET", blob));
        if (!setup.relay.send(frame, stalled)) break;  // the link ended already
    }
    ASSERT_TRUE(waitUntil(cut));
    // The requests being answered, the receive loop and a keep-alive (an ended link's among
    // them for a moment).
    EXPECT_LE(mostTasks, inflight + 3);
    const auto waiting = setup.run.waitFor(
        [](const RelayClient::Phase& p) { return p.kind == Kind::waiting && !p.replaced; });
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(setup.run.waitFor(Kind::connected, *waiting));
    EXPECT_TRUE(waitUntil([&] {
        return setup.run.client().liveConnectionCount() == 1 &&
               setup.run.client().liveTaskCount() == 2;
    }));

    // Another phone is served, through the new link and on the local network.
    const auto viaRelay = makeRequest("GET", "/api/v1/status");
    ASSERT_TRUE(setup.relay.send(relayFrame(other, "after", "req", viaRelay)));
    const std::string text = setup.answerText("after");
    ASSERT_TRUE(text.starts_with(R"({"id":"after","kind":"res","status":200,"body":{)")) << text;
    const E2EResponse relayed = other.openResponse(
        E2EEnvelope::decode(toBytes(Json::parse(text)["body"].dump())), viaRelay.id);
    EXPECT_EQ(relayed.status, 200) << toString(relayed.body.value_or(Bytes{}));
    const auto viaLan = makeRequest("GET", "/api/v1/status");
    const Answer local = send(setup.lan.url(), other.sealRequest(viaLan).json(), other, viaLan.id);
    ASSERT_TRUE(local.sealed);
    EXPECT_EQ(local.status, 200);
}

// Three large downloads at once to a relay that reads slowly (it stops reading for a while):
// their frames together pass the cap on what waits to be written, so the later ones wait for
// the relay to take the earlier ones, and the link stays.
TEST(RelayForwarding, ARelayThatReadsSlowlySlowsTheRepliesDownWithoutLosingTheLink) {
    RelayHub setup([](RelayClient::Options& options) {
        // Room for one sealed answer of the size asked for here, not for two.
        options.maxQueuedBytes = 16 << 20;
        options.writeStall = 5;
        // The relay's pause is no silence that ends the link.
        options.pingInterval = 1;
        options.deadAfter = 5;
    });
    ASSERT_TRUE(setup.relay.pause(std::chrono::milliseconds(1500)));
    // 8 MiB from the hub seal to about 14.2 MiB: more than the sockets' buffers take at once.
    constexpr std::size_t blobBytes = 8 << 20;
    const std::string blob = "/api/v1/blob?bytes=" + std::to_string(blobBytes);
    for (int i = 0; i < 3; ++i) {
        const std::string id = "d" + std::to_string(i);
        ASSERT_TRUE(setup.relay.send(setup.frame(id, "req", makeRequest("GET", blob))));
    }
    // The answers come in whatever order they were sealed, each whole in one message.
    std::map<std::string, Json> answers;
    ASSERT_TRUE(waitUntil([&] {
        for (const Json& event : setup.relay.all()) {
            const std::string head = event.value("head", "");
            if (event.value("size", 0u) > 0 && head.starts_with(R"({"id":")"))
                answers[head.substr(7, 2)] = event;
        }
        return answers.size() == 3;
    })) << answers.size();
    for (const auto& [id, event] : answers) {
        EXPECT_TRUE(event["head"].get<std::string>().starts_with(
            R"({"id":")" + id + R"(","kind":"res","status":200,"body":{"c":")"))
            << event["head"];
        EXPECT_GT(event["size"].get<std::size_t>(), 14u << 20) << id;
    }
    EXPECT_EQ(setup.run.client().registrations(), 1);
    EXPECT_EQ(setup.run.client().phase(), RelayClient::Phase::connected());
}

// Phones with live streams through the relay leave its request places to requests: the streams
// have places of their own.
TEST(RelayForwarding, LiveStreamsLeaveTheRequestPlacesFree) {
    constexpr std::size_t inflight = 2;
    RelayHub setup([](RelayClient::Options& options) { options.maxInflight = inflight; });
    for (std::size_t i = 0; i < inflight + 2; ++i) {
        ASSERT_TRUE(setup.relay.send(
            setup.frame("s" + std::to_string(i), "stream", makeRequest("GET", "/api/v1/stream"))));
    }
    ASSERT_TRUE(setup.hub.waitForStreams(static_cast<int>(inflight) + 2));
    const auto viaRelay = makeRequest("GET", "/api/v1/status");
    ASSERT_TRUE(setup.relay.send(setup.frame("r1", "req", viaRelay)));
    const std::string text = setup.answerText("r1");
    ASSERT_TRUE(text.starts_with(R"({"id":"r1","kind":"res","status":200,"body":{)")) << text;
    EXPECT_EQ(setup.open(Json::parse(text), viaRelay.id).status, 200);
}

// A relay client that goes away, its loop with it, while a phone's streams through it are live:
// they end with it, and the hub's events, which keep coming meanwhile, reach no loop that is
// gone (which left the hub client's own loop stuck).
TEST(RelayForwarding, StreamsEndWithTheRelayClientThatCarriedThem) {
    constexpr int streams = 3;
    StandInHub hub(std::map<std::string, std::string>{{"VORNO_HUB_PING_MS", "20"}});
    TempFolder folder;
    InProcessLan lan(hub.folder(), folder / "devices.json");
    pairWithPhone(folder / "phone.json", lan.openPairing());
    const auto phoneState = *phone::PhoneState::load(folder / "phone.json");
    RelayStandIn relay;
    auto run =
        std::make_unique<RelayRun>(quickOptions(relay.url()), lan.identity(), lan.sharedService());
    run->client().start();
    ASSERT_TRUE(run->waitFor(Kind::connected));
    for (int i = 0; i < streams; ++i) {
        ASSERT_TRUE(relay.send(relayFrame(phoneState.session(), "s" + std::to_string(i), "stream",
                                          makeRequest("GET", "/api/v1/stream"))));
    }
    ASSERT_TRUE(hub.waitForStreams(streams));

    run.reset();
    EXPECT_TRUE(hub.waitForStreams(0));
    EXPECT_TRUE(waitUntil([&] { return lan.service().runningStreamTasks() == 0; }));
}

// A phone that asks for large replies through a relay that reads none of them: the replies it
// holds stay within its share of the reply budget, its requests beyond it wait for room, another
// phone is served on the local network meanwhile with its large reply whole, and once the link
// ends everything the replies held is free again.
TEST(RelayForwarding, LargeRepliesToARelayThatReadsNothingHoldOnlyThePhonesShare) {
    constexpr std::size_t MiB = 1 << 20;
    InProcessLan::Settings settings;
    settings.replyBudget = 72 * MiB;
    settings.replyShare = 36 * MiB;
    RelayHub setup(
        [](RelayClient::Options& options) {
            // Only the relay's own drop ends the link within the test.
            options.pingInterval = 100;
            options.deadAfter = 250;
            options.requestTimeout = 1250;
            options.writeStall = 600;
        },
        settings);
    const fs::path otherState = setup.folder / "other" / "state.json";
    pairWithPhone(otherState, setup.lan.openPairing());
    const phone::PhoneState other = *phone::PhoneState::load(otherState);

    // A reply of 6 MiB takes about 17 MiB before its body is read and holds 11 MiB once sealed:
    // the phone's share holds two.
    constexpr std::size_t blobBytes = 6 * MiB;
    const std::string blob = "/api/v1/blob?bytes=" + std::to_string(blobBytes);
    ASSERT_TRUE(setup.relay.pause(std::chrono::minutes(10)));
    const veltrimora::testing::PeakMemory memory;
    constexpr int asked = 12;
    for (int i = 0; i < asked; ++i)
        ASSERT_TRUE(setup.relay.send(
            setup.frame("b" + std::to_string(i), "req", makeRequest("GET", blob))));
    const ReplyBudget& budget = setup.lan.service().replyBudget();
    ASSERT_TRUE(waitUntil([&] { return budget.used() >= 20 * MiB; }));

    const E2EResponse served = phone::Phone(guard).request(other, makeRequest("GET", blob));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body.value_or(Bytes{}).size(), blobBytes);
    EXPECT_LE(budget.peak(), budget.capacity());
    // Without the budget every reply was held: about 200 MiB here.
    if (const auto growth = memory.growth()) {
        RecordProperty("peakGrowthKiB", std::to_string(*growth / 1024));
        EXPECT_LT(*growth, static_cast<long>(120 * MiB));
    }

    // The relay gives up on the link: the replies waiting for it go, and their room with them.
    ASSERT_TRUE(setup.relay.drop());
    EXPECT_TRUE(waitUntil([&] { return budget.used() == 0; })) << budget.used();
    ASSERT_TRUE(setup.run.waitFor(Kind::connected, 1));
}

}  // namespace
}  // namespace veltrimora::system_test
