// The room a reply takes in the reply budget: all of it at once, enough for the hub's body and
// its sealed copy side by side, and a reply that finds none waits for it instead of failing.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kit/api/tests/e2e_service_fixture.hpp"

namespace veltrimora::testing {
namespace {

namespace asio = boost::asio;

constexpr std::size_t KiB = 1024;

struct RoomCase {
    std::string name;
    std::size_t body = 0;
    std::optional<std::string> contentType;
    bool takesRoom = false;  // the hub client takes the room before the body is read
};
void PrintTo(const RoomCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplyRoom : public E2EServiceFixture, public ::testing::WithParamInterface<RoomCase> {};

// The budget's peak is what the reply took: at least the hub's body and the sealed reply at
// once, and once sealed it holds its sealed bytes alone until they are written out.
TEST_P(ReplyRoom, CoversTheHubsBodyAndTheSealedCopyTogether) {
    const RoomCase& c = GetParam();
    upstream->takesRoom = c.takesRoom;
    upstream->response = {200, c.contentType, Bytes(c.body, 'x')};
    const auto request = this->request("GET", "/api/v1/status");
    HTTPResponse reply = callResponse(post("/e2e", paired().seal(request)));
    ASSERT_EQ(reply.status, 200);
    const ReplyBudget& budget = service->replyBudget();
    EXPECT_GE(budget.peak(), c.body + reply.body.size());
    EXPECT_EQ(budget.used(), reply.body.capacity());
    const E2EResponse opened = phone.openResponse(reply, request.id);
    EXPECT_EQ(opened.body.value_or(Bytes{}).size(), c.body);
    reply = HTTPResponse{};
    EXPECT_EQ(budget.used(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplyRoom,
    ::testing::Values(
        RoomCase{"NoBody", 0, std::nullopt, true},
        RoomCase{"SmallBeforeItsBody", 100, "application/json", true},
        RoomCase{"LargeBeforeItsBody", 3 * KiB* KiB, "application/octet-stream", true},
        RoomCase{"LargeAfterItsBody", 3 * KiB* KiB, "application/octet-stream", false},
        // Each control character is escaped into six in the sealed record.
        RoomCase{"ContentTypeEscapedAtWorst", 10, std::string(4 * KiB, '\x01'), true}),
    [](const auto& info) { return info.param.name; });

// A budget that holds one reply of 100 KiB at a time: the second waits with its body unread
// while the first is held, and is sealed whole once the first is written out.
TEST_F(E2EServiceFixture, AReplyThatFindsNoRoomWaitsForItAndIsServed) {
    E2EService::Options options{"Test Hub", 3600, 4};
    options.replyBudget = 400 * KiB;
    options.replyShare = 400 * KiB;
    rebuild(1000, std::nullopt, options);
    upstream->takesRoom = true;
    upstream->response = {200, "application/octet-stream", Bytes(100 * KiB, 'x')};
    const auto firstRequest = request("POST", "/api/v1/echo");
    HTTPResponse first = callResponse(post("/e2e", paired().seal(firstRequest)));
    ASSERT_EQ(first.status, 200);

    const auto secondRequest = request("POST", "/api/v1/echo");
    auto second = asio::co_spawn(io, service->handle(post("/e2e", phone.seal(secondRequest))),
                                 asio::use_future);
    settle();
    EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    first = HTTPResponse{};  // written out
    runUntil([&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    HTTPReply reply = second.get();
    ASSERT_NE(reply.response(), nullptr);
    const E2EResponse opened = phone.openResponse(*reply.response(), secondRequest.id);
    EXPECT_EQ(opened.status, 200);
    EXPECT_EQ(opened.body.value_or(Bytes{}).size(), 100 * KiB);
    EXPECT_EQ(upstream->sent.size(), 2u);
}

}  // namespace
}  // namespace veltrimora::testing
