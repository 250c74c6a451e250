/*
 * Checks ProcStat in three steps: parsing fixed texts, turning start ticks into a date, and
 * reading live processes. The parse cases run through one parameterized test, while the last test
 * compares this process with a child it forks, kills and reaps.
 */
#include "kit/support/proc_stat.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace veltrimora {
namespace {

// The kernel's layout from the state on: state, parent, 17 more fields, then the start time.
std::string statText(const std::string& head, const std::string& tail) {
    return head + tail + "\n";
}
// Counted from the state as the first value, the parent 812 is the second and the start time
// 987654 the twentieth.
const std::string kTail =
    "S 812 812 812 0 -1 4194560 420 0 0 0 3 1 0 0 20 0 1 0 987654 "
    "5767168 1024 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3";

// Cases that must not parse leave the fields after `parses` at their defaults, which are then
// never compared.
struct ParseCase {
    const char* name;
    std::string text;
    bool parses;
    pid_t pid = 0;
    char state = '?';
    pid_t parent = 0;
    std::uint64_t startTicks = 0;
};

class ProcStatParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ProcStatParse, ReadsThePidStateParentAndStart) {
    const ParseCase& c = GetParam();
    auto record = ProcStat::parse(c.text);
    ASSERT_EQ(record.has_value(), c.parses);
    if (!record) return;
    EXPECT_EQ(record->pid, c.pid);
    EXPECT_EQ(record->state, c.state);
    EXPECT_EQ(record->parent, c.parent);
    EXPECT_EQ(record->startTicks, c.startTicks);
}

// The zombie text stops two values after its start time, 55, and still parses; a text cut before
// the start does not, nor does a start such as 5a5 that merely begins with a digit.
INSTANTIATE_TEST_SUITE_P(
    Texts, ProcStatParse,
    ::testing::Values(
        ParseCase{"Plain", statText("4242 (hub) ", kTail), true, 4242, 'S', 812, 987654},
        // A name may hold spaces and ") (": the fields start after the last ") ".
        ParseCase{"NameWithParentheses", statText("77 (a) (b c) ", kTail), true, 77, 'S', 812,
                  987654},
        ParseCase{"Zombie", "9 (x) Z 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 55 0 0", true, 9, 'Z', 1,
                  55},
        ParseCase{"CutBeforeTheStart", "9 (x) S 1 9 9 0 -1 0 0 0 0 0", false},
        ParseCase{"NoName", "9 S 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 55", false},
        ParseCase{"PidNotANumber", statText("9x (x) ", kTail), false},
        ParseCase{"StartNotANumber", "9 (x) S 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5a5", false},
        ParseCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcStat, StartDateAddsTicksToTheBootTime) {
    using namespace std::chrono;
    // 250 ticks at 100 a second are 2.5 seconds after boot.
    EXPECT_EQ(ProcStat::startDate(1'700'000'000, 250, 100),
              ProcStat::Date(seconds(1'700'000'002) + milliseconds(500)));
    // Ten years of uptime at 1000 ticks a second does not overflow.
    const std::uint64_t tenYears = 10ULL * 365 * 24 * 3600 * 1000 + 7;
    // The input is 315,360,000,007 ticks; multiplying that by a billion for nanoseconds before
    // dividing would exceed 64 bits.
    EXPECT_EQ(ProcStat::startDate(0, tenYears, 1000),
              ProcStat::Date(seconds(10LL * 365 * 24 * 3600) + milliseconds(7)));
}

TEST(ProcStat, ThisProcessAndALaterChild) {
    auto self = ProcStat::read(::getpid());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->pid, ::getpid());
    EXPECT_EQ(self->parent, ::getppid());
    // A process reading its own record is running at that moment.
    EXPECT_EQ(self->state, 'R');

    auto mine = ProcStat::startDate(::getpid());
    ASSERT_TRUE(mine.has_value());
    EXPECT_LE(*mine, std::chrono::system_clock::now() + std::chrono::seconds(1));

    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // Read while the child is paused and alive; the checks wait until it is killed and reaped, so
    // a failed one leaves no process behind.
    auto childStart = ProcStat::startDate(child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(childStart.has_value());
    // Both may start within the same tick, so equal dates are allowed.
    EXPECT_GE(*childStart, *mine);
    // Reaped: the record is gone.
    EXPECT_FALSE(ProcStat::read(child).has_value());
    EXPECT_FALSE(ProcStat::startDate(child).has_value());
}

}  // namespace
}  // namespace veltrimora
