// The relay client on a fake relay, in front of the real end-to-end service with a scripted hub:
// the relay's reports on pushes, and what a large reply costs on its way to the relay.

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
            RelayClient::Options("ws://127.0.0.1/hub", 20, 10, 300, 1, 60, 67108864, 62914560),
            io.get_executor(), transport);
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
    // handed on to the socket without another copy.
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

}  // namespace
}  // namespace veltrimora
