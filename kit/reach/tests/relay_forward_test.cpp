// The relay client on a fake relay, in front of the real end-to-end service with a scripted hub:
// the relay's reports on pushes, what a large reply costs on its way to the relay, and the limits
// that hold back a relay sending requests faster than it takes their answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include "kit/api/tests/e2e_service_fixture.hpp"
#include "kit/api/tests/large_allocations.hpp"
#include "kit/reach/relay_client.hpp"
#include "kit/reach/tests/fake_relay_socket.hpp"

namespace veltrimora {
namespace {

class RelayForwardTest : public testing::E2EServiceFixture {
  protected:
    void SetUp() override {
        E2EServiceFixture::SetUp();
        transport = std::make_shared<testing::FakeRelayTransport>(io);
        // The fixture owns the service and outlives the client.
        client = std::make_unique<RelayClient>(
            identity, std::shared_ptr<E2EService>(service.get(), [](E2EService*) {}),
            clientOptions(), io.get_executor(), transport);
        client->setOnPushed([this](const RelayPushed& report) { pushed.push_back(report); });
        client->start();
        runUntil([&] { return client->phase() == RelayClient::Phase::connected(); });
        socket = transport->last();
    }

    void TearDown() override {
        client.reset();
        settle();
        E2EServiceFixture::TearDown();
    }

    virtual RelayClient::Options clientOptions() const {
        return RelayClient::Options("ws://127.0.0.1/hub", 20, 10, 300, 1, 60, 67108864, 62914560);
    }

    std::shared_ptr<testing::FakeRelayTransport> transport;
    std::unique_ptr<RelayClient> client;
    std::shared_ptr<testing::FakeRelaySocket> socket;
    std::vector<RelayPushed> pushed;
};

struct PushedCase {
    std::string name;
    std::string frame;
    std::optional<RelayPushed> report;  // nothing: no report
};

class RelayPushedTest : public RelayForwardTest,
                        public ::testing::WithParamInterface<PushedCase> {};

TEST_P(RelayPushedTest, ReportsThePushOnce) {
    socket->deliver(GetParam().frame);
    // Frames are handled in order: once the marker is reported, the frame before it was too.
    socket->deliver(R"({"id":"mark","kind":"pushed","status":200})");
    runUntil([&] { return !pushed.empty() && pushed.back().id == "mark"; });
    std::vector<RelayPushed> expected;
    if (GetParam().report) expected.push_back(*GetParam().report);
    expected.push_back(RelayPushed{"mark", 200, std::nullopt});
    EXPECT_EQ(pushed, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, RelayPushedTest,
    ::testing::Values(
        PushedCase{"Gone", R"({"id":"p1","kind":"pushed","status":410})",
                   RelayPushed{"p1", 410, std::nullopt}},
        PushedCase{"WithReason",
                   R"({"id":"p1","kind":"pushed","reason":"BadDeviceToken","status":400})",
                   RelayPushed{"p1", 400, "BadDeviceToken"}},
        PushedCase{"NoStatus", R"({"id":"p1","kind":"pushed"})",
                   RelayPushed{"p1", 0, std::nullopt}},
        PushedCase{"StatusAsText", R"({"id":"p1","kind":"pushed","status":"410"})",
                   RelayPushed{"p1", 0, std::nullopt}},
        PushedCase{"StatusWithAFraction", R"({"id":"p1","kind":"pushed","status":410.5})",
                   RelayPushed{"p1", 0, std::nullopt}},
        PushedCase{"StatusBeyondAnyStatus", R"({"id":"p1","kind":"pushed","status":99999999999})",
                   RelayPushed{"p1", 0, std::nullopt}},
        PushedCase{"ReasonNotText", R"({"id":"p1","kind":"pushed","reason":5,"status":200})",
                   RelayPushed{"p1", 200, std::nullopt}},
        PushedCase{"BadId", R"({"id":"p 1","kind":"pushed","status":410})", std::nullopt},
        PushedCase{"AnErrorFrame", R"({"error":"busy","id":"p1","kind":"pushed","status":410})",
                   std::nullopt},
        PushedCase{"APong", R"({"id":"p1","kind":"pushed","pong":1,"status":410})", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(RelayForwardTest, ALargeReplyIsCopiedOnceOnItsWayToTheRelay) {
#if !VELTRIMORA_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "counts allocations with operators of its own, which the sanitizer replaces";
#else
    // 33 MiB from the hub seal to a little under the 60 MiB that the relay may carry.
    testing::Phone& phone = paired();
    upstream->response =
        UpstreamResponse{200, "application/octet-stream", Bytes(33 * 1024 * 1024, 'x')};

    // What the service allocates by itself for such a reply...
    const auto direct = testing::largeAllocationsOf([&] {
        HTTPReply reply = call(post("/e2e", phone.seal(request("GET", "/api/v1/status"))),
                               RelayClient::Options().maxReplyBytes);
        ASSERT_TRUE(reply.response());
        EXPECT_EQ(reply.response()->status, 200);
    });

    // ...and everything from the request frame's arrival to the reply frame in the socket.
    const std::string frame = R"({"id":"big","kind":"req","body":)" +
                              toString(phone.seal(request("GET", "/api/v1/status"))) + "}";
    const std::size_t before = socket->sentCount();
    const auto relayed = testing::largeAllocationsOf([&] {
        socket->deliver(frame);
        runUntil([&] { return socket->sentCount() > before; });
    });

    const std::string sent = socket->sent().back();
    ASSERT_TRUE(sent.starts_with(R"({"id":"big","kind":"res","status":200,"body":{)"));
    EXPECT_GT(sent.size(), 55u * 1024 * 1024);
    EXPECT_LE(sent.size(), 60u * 1024 * 1024 + 64);
    // One allocation more than the service's own: the frame, made once at its full size and
    // handed on to the socket without another copy. (Here the socket joins the frame's pieces;
    // the WebSocket writes them as they are, without even this one.)
    ASSERT_EQ(relayed.size(), direct.size() + 1);
    const char* socketGot = socket->sentData().back();
    const auto frameBuffer =
        std::find_if(relayed.begin(), relayed.end(),
                     [&](const testing::LargeAllocation& a) { return a.at == socketGot; });
    ASSERT_NE(frameBuffer, relayed.end());
    EXPECT_GE(frameBuffer->size, sent.size());
    EXPECT_LE(frameBuffer->size, sent.size() + 64);
    RecordProperty("replyFrameBytes", std::to_string(sent.size()));
    RecordProperty("largeAllocationsOfTheService", std::to_string(direct.size()));
    RecordProperty("largeAllocationsOfTheRelay", std::to_string(relayed.size() - direct.size()));
#endif
}

// ---- A relay that sends requests faster than it takes their answers ----

class RelayLimitTest : public RelayForwardTest {
  protected:
    static constexpr std::size_t inflight = 4;
    static constexpr std::size_t queueCap = 4096;

    RelayClient::Options clientOptions() const override {
        // A quick reconnection; pings too rare to end a link within a test.
        RelayClient::Options options("ws://127.0.0.1/hub", 20, 10, 300, 0.01, 0.01, 67108864,
                                     62914560);
        options.maxInflight = inflight;
        options.maxInflightStreams = inflight;
        options.maxQueuedBytes = queueCap;
        return options;
    }

    static std::string frame(const std::string& id, const std::string& kind, const Bytes& body) {
        return R"({"id":")" + id + R"(","kind":")" + kind + R"(","body":)" + toString(body) + "}";
    }
    static std::string bodyless(const std::string& id) {
        return R"({"id":")" + id + R"(","kind":"req"})";
    }
    static std::string refused(const std::string& id, int status, const std::string& code) {
        return R"({"id":")" + id + R"(","kind":"res","status":)" + std::to_string(status) +
               R"(,"body":{"error":")" + code + R"(","ok":false}})";
    }
    // Every frame sent so far for request `id`.
    std::vector<std::string> framesFor(const std::string& id) const {
        std::vector<std::string> found;
        for (const std::string& text : socket->sent())
            if (text.starts_with(R"({"id":")" + id + R"(",)")) found.push_back(text);
        return found;
    }
    bool answered(const std::string& id) const { return !framesFor(id).empty(); }
};

TEST_F(RelayLimitTest, ARequestBeyondTheLimitIsRefusedAndHoldsBackTheNextFrame) {
    socket->holdSends();
    const std::size_t before = socket->sentCount();
    for (int i = 0; i < 10; ++i)
        socket->deliver(bodyless("r" + std::to_string(i)));
    runUntil([&] { return socket->sentCount() == before + inflight + 1; });
    settle();

    // Four answers wait for the relay to take them, and the fifth request, refused, waits too:
    // the frames after it stay unread, and no work is started for them.
    const std::vector<std::string> sent = socket->sent();
    EXPECT_THAT(std::vector<std::string>(sent.begin() + static_cast<long>(before), sent.end()),
                ::testing::UnorderedElementsAre(
                    refused("r0", 400, "bad_envelope"), refused("r1", 400, "bad_envelope"),
                    refused("r2", 400, "bad_envelope"), refused("r3", 400, "bad_envelope"),
                    refused("r4", 503, "busy")));
    // The four answers, the receive loop and the keep-alive.
    EXPECT_EQ(client->liveTaskCount(), inflight + 2);

    // Once the relay reads again, every request gets one answer.
    socket->stopHolding();
    runUntil([&] { return answered("r9"); });
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(framesFor("r" + std::to_string(i)).size(), 1u) << i;
}

TEST_F(RelayLimitTest, OpenStreamsHoldPlacesOfTheirOwnUntilTheyEnd) {
    testing::Phone& phone = paired();
    for (int i = 0; i < 4; ++i) {
        socket->deliver(
            frame("s" + std::to_string(i), "stream", phone.seal(request("GET", "/api/v1/stream"))));
    }
    runUntil([&] { return upstream->openStreams() == inflight; });

    // Every stream place is taken, and a request is served all the same.
    socket->deliver(frame("r1", "req", phone.seal(request("GET", "/api/v1/status"))));
    runUntil([&] { return answered("r1"); });
    EXPECT_THAT(framesFor("r1"), ::testing::ElementsAre(::testing::StartsWith(
                                     R"({"id":"r1","kind":"res","status":200,"body":{)")));

    // A stream beyond them is refused, and the hub never hears of it.
    socket->deliver(frame("s4", "stream", phone.seal(request("GET", "/api/v1/stream"))));
    runUntil([&] { return answered("s4"); });
    EXPECT_EQ(framesFor("s4"), std::vector<std::string>{refused("s4", 503, "busy")});
    EXPECT_EQ(upstream->openStreams(), inflight);

    // A stream that ends gives its place back.
    socket->deliver(R"({"id":"s0","kind":"cancel"})");
    runUntil([&] {
        return upstream->openStreams() == inflight - 1 &&
               client->liveTaskCount() == inflight - 1 + 2;
    });
    socket->deliver(frame("s5", "stream", phone.seal(request("GET", "/api/v1/stream"))));
    runUntil([&] { return upstream->openStreams() == inflight; });

    // A refused stream under the id of a running one still takes the id over: the stream it
    // replaces ends.
    socket->deliver(frame("s1", "stream", phone.seal(request("GET", "/api/v1/stream"))));
    runUntil([&] { return upstream->openStreams() == inflight - 1; });
    EXPECT_EQ(framesFor("s1").back(), refused("s1", 503, "busy"));
}

TEST_F(RelayLimitTest, AnswersPilingUpPastTheCapWaitForTheRelayToTakeTheOnesBefore) {
    testing::Phone& phone = paired();
    // Each sealed answer is well over half the cap.
    upstream->response = UpstreamResponse{200, "application/octet-stream", Bytes(1800, 'x')};
    socket->holdSends();
    socket->deliver(frame("r1", "req", phone.seal(request("GET", "/api/v1/status"))));
    socket->deliver(frame("r2", "req", phone.seal(request("GET", "/api/v1/status"))));
    runUntil([&] { return answered("r1") && upstream->sent.size() == 2; });
    settle();

    // The second answer waits while the relay takes nothing; the link stays.
    EXPECT_FALSE(answered("r2"));
    EXPECT_FALSE(socket->cancelledWith().has_value());

    // The relay takes the first, and the second follows on the same link.
    socket->release();
    runUntil([&] { return answered("r2"); });
    socket->stopHolding();
    EXPECT_THAT(framesFor("r2"), ::testing::ElementsAre(::testing::StartsWith(
                                     R"({"id":"r2","kind":"res","status":200,"body":{)")));
    EXPECT_FALSE(socket->cancelledWith().has_value());
    EXPECT_EQ(client->registrations(), 1);
}

TEST_F(RelayLimitTest, AnAnswerCancelledWhileItWaitsForRoomIsNeverSent) {
    testing::Phone& phone = paired();
    upstream->response = UpstreamResponse{200, "application/octet-stream", Bytes(1800, 'x')};
    socket->holdSends();
    socket->deliver(frame("r1", "req", phone.seal(request("GET", "/api/v1/status"))));
    socket->deliver(frame("r2", "req", phone.seal(request("GET", "/api/v1/status"))));
    runUntil([&] { return answered("r1") && upstream->sent.size() == 2; });
    settle();
    socket->deliver(R"({"id":"r2","kind":"cancel"})");
    settle();

    socket->stopHolding();
    socket->deliver(frame("r3", "req", phone.seal(request("GET", "/api/v1/status"))));
    runUntil([&] { return answered("r3"); });
    EXPECT_FALSE(answered("r2"));
    EXPECT_FALSE(socket->cancelledWith().has_value());
}

}  // namespace
}  // namespace veltrimora
