// The memory budget of the replies: what a phone may take beside the others, a reply that waits
// for room, and one that could never have it.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <deque>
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
    std::vector<std::pair<std::string, std::size_t>> waiting = {};  // replies that asked before
};
void PrintTo(const TakeCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplyBudgetTake : public ::testing::TestWithParam<TakeCase> {};

// A budget of 100 bytes, of which one phone may hold 60. A grow that has no room now waits
// (until its caller gives up, here); one that no room could ever hold is refused at once. A reply
// that asks while older ones wait takes only room they do not claim: the whole's free room is
// claimed by one whose share holds it, and its phone's share only as its phone's replies free it.
TEST_P(ReplyBudgetTake, FitsWithinTheWholeAndThePhonesShare) {
    const TakeCase& c = GetParam();
    auto budget = std::make_shared<ReplyBudget>(100, 60);
    std::vector<std::shared_ptr<ReplyBudget::Lease>> leases;
    asio::io_context io;
    for (const auto& [holder, bytes] : c.held) {
        leases.push_back(budget->lease(holder));
        ASSERT_TRUE(grow(io, *leases.back(), bytes));
    }
    // Waiting until the loop goes, which ends their waits.
    for (const auto& [holder, bytes] : c.waiting) {
        leases.push_back(budget->lease(holder));
        asio::co_spawn(io, leases.back()->grow(bytes), asio::detached);
    }
    io.restart();
    io.poll();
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
    ::testing::Values(
        TakeCase{"AllOfTheShare", {}, "a", 60, Outcome::taken},
        TakeCase{"MoreThanTheShareEver", {}, "a", 61, Outcome::never},
        TakeCase{"TheShareAcrossReplies", {{"a", 40}}, "a", 21, Outcome::waits},
        TakeCase{"AnotherPhoneBesideAFullShare", {{"a", 60}}, "b", 40, Outcome::taken},
        TakeCase{"PastTheWhole", {{"a", 60}, {"b", 30}}, "c", 11, Outcome::waits},
        TakeCase{"UpToTheWhole", {{"a", 60}, {"b", 30}}, "c", 10, Outcome::taken},
        TakeCase{"NothingWaits", {{"a", 50}}, "b", 50, Outcome::taken, {}},
        // The older one's share holds it: it claims the whole's free room.
        TakeCase{
            "BehindAReplyWaitingForTheWhole", {{"a", 50}}, "c", 10, Outcome::waits, {{"b", 55}}},
        // The older one waits for its phone's share: the whole is not its to claim.
        TakeCase{
            "BesideAReplyWaitingForItsShare", {{"a", 50}}, "b", 40, Outcome::taken, {{"a", 20}}},
        // A phone's small reply beside its large one that waits for the share.
        TakeCase{"ThePhonesOwnBesideItsReplyWaitingForItsShare",
                 {{"a", 40}},
                 "a",
                 5,
                 Outcome::taken,
                 {{"a", 30}}}),
    [](const auto& info) { return info.param.name; });

// One phone's connections, or other phones, fetch medium replies in turn, each asking again as
// soon as one is written out, while a large reply waits: it gets its room as soon as the replies
// that held room before it asked are written out, never behind those that asked after it.
class ReplyBudgetSteadyRun : public ::testing::TestWithParam<bool> {};

TEST_P(ReplyBudgetSteadyRun, ALargeReplyIsNotHeldBackByMediumOnesThatAskedAfterIt) {
    const bool samePhone = GetParam();
    asio::io_context io;
    auto budget = std::make_shared<ReplyBudget>(100, 100);
    std::deque<std::shared_ptr<ReplyBudget::Lease>> medium;  // oldest first
    std::shared_ptr<ReplyBudget::Lease> large;
    std::vector<std::string> granted;
    const auto ask = [&](std::string name, std::size_t bytes) {
        auto lease = budget->lease(samePhone ? "phone" : name);
        asio::co_spawn(io, lease->grow(bytes), [&, name, lease](std::exception_ptr, bool taken) {
            if (!taken) return;
            granted.push_back(name);
            if (name == "large") {
                large = lease;
            } else {
                medium.push_back(lease);
            }
        });
        io.restart();
        io.poll();
    };
    for (int i = 0; i < 3; ++i)
        ask("medium" + std::to_string(i), 28);
    ask("large", 60);
    // Each medium reply written out makes way for the next medium request.
    for (int i = 3; i < 9 && !medium.empty(); ++i) {
        medium.pop_front();
        ask("medium" + std::to_string(i), 28);
    }
    // Beside the large reply there is room for one medium one at a time; the last two wait.
    EXPECT_EQ(granted, (std::vector<std::string>{"medium0", "medium1", "medium2", "large",
                                                 "medium3", "medium4", "medium5", "medium6"}));
    EXPECT_EQ(budget->used(), 88u);
}

INSTANTIATE_TEST_SUITE_P(Table, ReplyBudgetSteadyRun, ::testing::Bool(), [](const auto& info) {
    return info.param ? "one_phone" : "other_phones";
});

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
