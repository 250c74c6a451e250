// The memory budget of the replies: what a phone may take beside the others, a reply that waits
// for room, and one that could never have it.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kit/api/reply_budget.hpp"

namespace veltrimora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs one grow of `lease` to its end on `io`.
bool grow(asio::io_context& io, ReplyBudget::Lease& lease, std::size_t bytes) {
    auto result = asio::co_spawn(io, lease.grow(bytes), asio::use_future);
    io.restart();
    io.run();
    return result.get();
}

enum class Outcome { taken, waits, never };

struct TakeCase {
    std::string name;
    std::vector<std::pair<std::string, std::size_t>> held;  // what replies hold already
    std::string holder;
    std::size_t bytes = 0;
    Outcome outcome = Outcome::taken;
};
void PrintTo(const TakeCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplyBudgetTake : public ::testing::TestWithParam<TakeCase> {};

// A budget of 100 bytes, of which one phone may hold 60. A grow that has no room now waits
// (until its caller gives up, here); one that no room could ever hold is refused at once.
TEST_P(ReplyBudgetTake, FitsWithinTheWholeAndThePhonesShare) {
    const TakeCase& c = GetParam();
    auto budget = std::make_shared<ReplyBudget>(100, 60);
    std::vector<std::shared_ptr<ReplyBudget::Lease>> leases;
    asio::io_context io;
    for (const auto& [holder, bytes] : c.held) {
        leases.push_back(budget->lease(holder));
        ASSERT_TRUE(grow(io, *leases.back(), bytes));
    }
    const std::size_t before = budget->used();
    auto lease = budget->lease(c.holder);
    asio::cancellation_signal giveUp;
    auto result = asio::co_spawn(io, lease->grow(c.bytes),
                                 asio::bind_cancellation_slot(giveUp.slot(), asio::use_future));
    io.restart();
    io.poll();
    const bool done = result.wait_for(0s) == std::future_status::ready;
    EXPECT_EQ(done, c.outcome != Outcome::waits);
    if (done) {
        EXPECT_EQ(result.get(), c.outcome == Outcome::taken);
    } else {
        giveUp.emit(asio::cancellation_type::terminal);
        io.poll();
        EXPECT_THROW(result.get(), boost::system::system_error);
    }
    const bool taken = c.outcome == Outcome::taken;
    EXPECT_EQ(lease->bytes(), taken ? c.bytes : 0);
    EXPECT_EQ(budget->used(), before + (taken ? c.bytes : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplyBudgetTake,
    ::testing::Values(TakeCase{"AllOfTheShare", {}, "a", 60, Outcome::taken},
                      TakeCase{"MoreThanTheShareEver", {}, "a", 61, Outcome::never},
                      TakeCase{"TheShareAcrossReplies", {{"a", 40}}, "a", 21, Outcome::waits},
                      TakeCase{
                          "AnotherPhoneBesideAFullShare", {{"a", 60}}, "b", 40, Outcome::taken},
                      TakeCase{"PastTheWhole", {{"a", 60}, {"b", 30}}, "c", 11, Outcome::waits},
                      TakeCase{"UpToTheWhole", {{"a", 60}, {"b", 30}}, "c", 10, Outcome::taken}),
    [](const auto& info) { return info.param.name; });

TEST(ReplyBudget, GivesBackWhatALeaseNoLongerHolds) {
    asio::io_context io;
    auto budget = std::make_shared<ReplyBudget>(100, 100);
    auto lease = budget->lease("a");
    ASSERT_TRUE(grow(io, *lease, 70));
    lease->shrinkTo(30);
    EXPECT_EQ(budget->used(), 30u);
    lease->shrinkTo(50);  // holds no more than it had
    EXPECT_EQ(lease->bytes(), 30u);
    lease.reset();
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_EQ(budget->peak(), 70u);
}

TEST(ReplyBudget, AReplyThatWaitsGetsTheRoomFreedMeanwhile) {
    asio::io_context io;
    auto budget = std::make_shared<ReplyBudget>(100, 100);
    auto first = budget->lease("a");
    ASSERT_TRUE(grow(io, *first, 80));
    // The first reply is written out a moment after the second began to wait.
    asio::steady_timer later(io, 20ms);
    later.async_wait([&](boost::system::error_code) { first.reset(); });
    auto second = budget->lease("b");
    EXPECT_TRUE(grow(io, *second, 50));
    EXPECT_EQ(budget->used(), 50u);
}

}  // namespace
}  // namespace veltrimora
