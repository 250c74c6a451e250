#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/replay_guard.hpp"

namespace veltrimora {

// Reads the acceptance log's shape, which decides the guard's memory use.
struct ReplayGuardProbe {
    static std::size_t logLength(const ReplayGuard& g) {
        std::lock_guard guard(g.lock_);
        return g.order_.size();
    }
    static std::size_t head(const ReplayGuard& g) {
        std::lock_guard guard(g.lock_);
        return g.head_;
    }
};

namespace replay_guard_test {

using Verdict = ReplayGuard::Verdict;
using Clock = ReplayGuard::Clock;

constexpr double t0 = 1'700'000'000;

Clock::time_point at(double seconds) {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

Bytes nonce(int n) {
    Bytes b(12, 0);
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return b;
}

const std::string dev = "0123456789abcdef0123456789abcdef";

TEST(ReplayGuardTest, RemembersForExactlyTheMemory) {
    ReplayGuard guard(300, 600, 200000);
    EXPECT_EQ(guard.record(dev, nonce(1), at(t0)), Verdict::ok);
    EXPECT_EQ(guard.record(dev, nonce(1), at(t0 + 1)), Verdict::replay);
    EXPECT_EQ(guard.record(dev, nonce(1), at(t0 + 600)), Verdict::replay);
    EXPECT_EQ(guard.record(dev, nonce(1), at(t0 + 600.5)), Verdict::ok);
    // Remembered anew from the second acceptance.
    EXPECT_EQ(guard.record(dev, nonce(1), at(t0 + 1200)), Verdict::replay);
    EXPECT_EQ(guard.count(), 1u);
}

TEST(ReplayGuardTest, PairsDifferByDeviceAndByNonce) {
    ReplayGuard guard(300, 600, 200000);
    EXPECT_EQ(guard.record(dev, nonce(1), at(t0)), Verdict::ok);
    EXPECT_EQ(guard.record("fedcba9876543210fedcba9876543210", nonce(1), at(t0)), Verdict::ok);
    EXPECT_EQ(guard.record(dev, nonce(2), at(t0)), Verdict::ok);
    // The device id and the nonce are not run together: ("ab", "c") is not ("a", "bc").
    EXPECT_EQ(guard.record("ab", Bytes{'c'}, at(t0)), Verdict::ok);
    EXPECT_EQ(guard.record("a", Bytes{'b', 'c'}, at(t0)), Verdict::ok);
    EXPECT_EQ(guard.count(), 5u);
}

// Pairs are kept in a fixed size: ids of 32 lower-case hex digits packed, anything else by a
// digest. Whatever the form, different pairs stay different and equal pairs equal.
TEST(ReplayGuardTest, EveryFormOfPairIsKeptApart) {
    ReplayGuard guard(300, 600, 200000);
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    const std::string lower = "0123456789abcdef0123456789abcdef";
    const std::vector<std::pair<std::string, Bytes>> pairs = {
        {lower, nonce(1)},
        {upper, nonce(1)},
        {lower.substr(0, 31), nonce(1)},
        {lower + "0", nonce(1)},
        {lower, Bytes(11, 1)},
        {lower, Bytes(13, 1)},
        {lower, Bytes{}},
        {"", nonce(1)},
        {"", Bytes{}},
        {"0123456789abcdef0123456789abcdeg", nonce(1)},
    };
    for (const auto& [id, n] : pairs)
        EXPECT_EQ(guard.record(id, n, at(t0)), Verdict::ok) << id << " " << n.size();
    for (const auto& [id, n] : pairs)
        EXPECT_EQ(guard.record(id, n, at(t0 + 1)), Verdict::replay) << id << " " << n.size();
    EXPECT_EQ(guard.count(), pairs.size());
}

// The guard against the plain description of its rules (a map of pairs and a log in
// acceptance order), over a long run of calls with replays, a small capacity, pairs ageing out
// and the clock jumping back: every verdict, the count and the log's shape must agree.
class ReplayGuardLongRun : public ::testing::TestWithParam<std::size_t> {};
TEST_P(ReplayGuardLongRun, AgreesWithThePlainRules) {
    struct Model {
        double memory;
        std::size_t capacity;
        std::size_t share;
        std::map<std::pair<std::string, Bytes>, double> seen;
        std::vector<std::pair<std::pair<std::string, Bytes>, double>> order;
        std::size_t head = 0;

        Verdict record(const std::string& id, const Bytes& n, double t) {
            while (head < order.size() && t - order[head].second > memory) {
                auto it = seen.find(order[head].first);
                if (it != seen.end() && it->second == order[head].second) seen.erase(it);
                ++head;
            }
            if (head >= 1025 && order.size() < 2 * head) {
                order.erase(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(head));
                head = 0;
            }
            auto it = seen.find({id, n});
            if (it != seen.end() && t - it->second <= memory) return Verdict::replay;
            if (seen.size() >= capacity) return Verdict::full;
            // A pair already held (older than the memory, the clock having gone back) takes
            // no new room; a new one counts against its device's share.
            if (it == seen.end()) {
                std::size_t held = 0;
                for (const auto& [key, when] : seen)
                    held += key.first == id;
                if (held >= share) return Verdict::full;
            }
            seen[{id, n}] = t;
            order.push_back({{id, n}, t});
            return Verdict::ok;
        }
    };
    constexpr double memory = 50;
    constexpr std::size_t capacity = 30;
    const std::size_t share = GetParam();
    ReplayGuard guard(300, memory, capacity, share);
    Model model{memory, capacity, share, {}, {}, 0};
    std::uint64_t state = 12345;
    auto next = [&](std::uint64_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % bound;
    };
    double t = t0;
    for (int call = 0; call < 60000; ++call) {
        const auto roll = next(1000);
        if (roll < 2) {
            t -= static_cast<double>(next(80));  // the clock is set back
        } else {
            t += static_cast<double>(next(100)) / 40;
        }
        std::string id = "0123456789abcdef0123456789abcd" + std::to_string(10 + next(20));
        if (next(50) == 0) id = "odd-" + id;  // a form the hub never sends
        const Bytes n = nonce(static_cast<int>(next(40)));
        // The guard sees the time as the clock holds it, in whole nanoseconds.
        const double seen = std::chrono::duration<double>(at(t).time_since_epoch()).count();
        ASSERT_EQ(guard.record(id, n, at(t)), model.record(id, n, seen)) << "call " << call;
        ASSERT_EQ(guard.count(), model.seen.size()) << "call " << call;
        ASSERT_EQ(ReplayGuardProbe::logLength(guard), model.order.size()) << "call " << call;
        ASSERT_EQ(ReplayGuardProbe::head(guard), model.head) << "call " << call;
    }
}
// Without a share of its own a device may take the whole room; with one, a few devices each
// hold their share at the same moment, and the log keeps them all in one order.
INSTANTIATE_TEST_SUITE_P(Shares, ReplayGuardLongRun,
                         ::testing::Values(ReplayGuard::wholeRoom, std::size_t{6}),
                         [](const auto& info) {
                             return info.param == ReplayGuard::wholeRoom
                                        ? std::string("WholeRoom")
                                        : "ShareOf" + std::to_string(info.param);
                         });

TEST(ReplayGuardTest, FullGuardRemembersNothingNewUntilPairsAgeOut) {
    ReplayGuard guard(300, 600, 2);
    EXPECT_EQ(guard.record(dev, nonce(1), at(t0)), Verdict::ok);
    EXPECT_EQ(guard.record(dev, nonce(2), at(t0 + 10)), Verdict::ok);
    EXPECT_EQ(guard.record(dev, nonce(3), at(t0 + 20)), Verdict::full);
    EXPECT_EQ(guard.record(dev, nonce(1), at(t0 + 30)), Verdict::replay);
    EXPECT_EQ(guard.count(), 2u);
    // Only the first has aged out: room for one.
    EXPECT_EQ(guard.record(dev, nonce(3), at(t0 + 605)), Verdict::ok);
    EXPECT_EQ(guard.record(dev, nonce(4), at(t0 + 605)), Verdict::full);
    EXPECT_EQ(guard.record(dev, nonce(4), at(t0 + 611)), Verdict::ok);
}

// A device may hold only its share of the room: one that sends as fast as it can is refused
// as full while the others go on, until its own pairs age out.
struct ShareStep {
    char device;  // 'a', 'b', 'c', or 'x': an id in a form the hub never sends
    int nonce;    // negative: a nonce of 13 bytes
    double at;    // seconds after t0
    Verdict expected;
};
struct ShareCase {
    std::string name;
    std::size_t capacity;
    std::size_t share;
    std::vector<ShareStep> steps;
    std::map<char, std::size_t> held;  // pairs each device holds at the end
};

std::string shareDevice(char device) {
    if (device == 'x') return "not-a-device-id";
    return std::string(31, '0') + device;
}

class ReplayGuardShares : public ::testing::TestWithParam<ShareCase> {};
TEST_P(ReplayGuardShares, RefuseOnlyTheDeviceOverItsShare) {
    const ShareCase& c = GetParam();
    ReplayGuard guard(300, 600, c.capacity, c.share);
    EXPECT_EQ(guard.deviceShare(), std::min(c.share, c.capacity));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const ShareStep& s = c.steps[i];
        const Bytes n =
            s.nonce < 0 ? Bytes(13, static_cast<std::uint8_t>(-s.nonce)) : nonce(s.nonce);
        EXPECT_EQ(guard.record(shareDevice(s.device), n, at(t0 + s.at)), s.expected)
            << "step " << i;
    }
    std::size_t total = 0;
    for (const auto& [device, held] : c.held) {
        EXPECT_EQ(guard.count(shareDevice(device)), held) << device;
        total += held;
    }
    EXPECT_EQ(guard.count(), total);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplayGuardShares,
    ::testing::Values(
        ShareCase{"AFullShareRefusesOnlyItsDevice",
                  10,
                  3,
                  {{'a', 1, 0, Verdict::ok},
                   {'a', 2, 0, Verdict::ok},
                   {'a', 3, 0, Verdict::ok},
                   {'a', 4, 0, Verdict::full},
                   {'b', 1, 1, Verdict::ok},
                   {'a', 1, 1, Verdict::replay},  // a replay is still named as one
                   {'b', 2, 2, Verdict::ok},
                   {'c', 1, 3, Verdict::ok}},
                  {{'a', 3}, {'b', 2}, {'c', 1}}},
        ShareCase{"AShareFreesAsItsPairsAgeOut",
                  10,
                  2,
                  {{'a', 1, 0, Verdict::ok},
                   {'a', 2, 10, Verdict::ok},
                   {'a', 3, 20, Verdict::full},
                   {'a', 3, 600.5, Verdict::ok},  // the first has aged out: room for one
                   {'a', 4, 600.5, Verdict::full},
                   {'a', 4, 611, Verdict::ok}},
                  {{'a', 2}}},
        ShareCase{"TheWholeRoomStillBoundsEveryDevice",
                  4,
                  3,
                  {{'a', 1, 0, Verdict::ok},
                   {'a', 2, 0, Verdict::ok},
                   {'b', 1, 0, Verdict::ok},
                   {'b', 2, 0, Verdict::ok},
                   {'c', 1, 0, Verdict::full},
                   {'a', 3, 0, Verdict::full}},
                  {{'a', 2}, {'b', 2}, {'c', 0}}},
        ShareCase{"AShareAboveTheRoomIsTheRoom",
                  2,
                  5,
                  {{'a', 1, 0, Verdict::ok}, {'a', 2, 0, Verdict::ok}, {'a', 3, 0, Verdict::full}},
                  {{'a', 2}}},
        ShareCase{"AnyFormOfIdCountsAgainstThatIdsShare",
                  10,
                  2,
                  {{'x', 1, 0, Verdict::ok},
                   {'x', -1, 0, Verdict::ok},  // another form of nonce, the same device
                   {'x', -2, 0, Verdict::full},
                   {'a', 1, 0, Verdict::ok}},
                  {{'x', 2}, {'a', 1}}}),
    [](const auto& info) { return info.param.name; });

struct WindowCase {
    double offset;  // time stamp minus now
    Verdict expected;
};

class ReplayGuardWindow : public ::testing::TestWithParam<WindowCase> {};
TEST_P(ReplayGuardWindow, AcceptsTheEdgeAndRefusesBeyond) {
    ReplayGuard guard(300, 600, 200000);
    auto ts = static_cast<std::int64_t>(t0 + GetParam().offset);
    EXPECT_EQ(guard.check(dev, nonce(1), ts, at(t0)), GetParam().expected);
    // A stale pair is not remembered; an accepted one is.
    EXPECT_EQ(guard.check(dev, nonce(1), static_cast<std::int64_t>(t0), at(t0)),
              GetParam().expected == Verdict::stale ? Verdict::ok : Verdict::replay);
}
INSTANTIATE_TEST_SUITE_P(
    Table, ReplayGuardWindow,
    ::testing::Values(WindowCase{0, Verdict::ok}, WindowCase{-300, Verdict::ok},
                      WindowCase{300, Verdict::ok}, WindowCase{-301, Verdict::stale},
                      WindowCase{301, Verdict::stale}, WindowCase{-1e9, Verdict::stale}));

TEST(ReplayGuardTest, WindowCountsFractionsOfNow) {
    ReplayGuard guard(300, 600, 200000);
    auto ts = static_cast<std::int64_t>(t0);
    EXPECT_EQ(guard.check(dev, nonce(1), ts, at(t0 + 300.25)), Verdict::stale);
    EXPECT_EQ(guard.check(dev, nonce(1), ts, at(t0 + 299.75)), Verdict::ok);
}

TEST(ReplayGuardTest, ClockSetBackKeepsTheNewerAcceptance) {
    ReplayGuard guard(300, 600, 200000);
    // Accepted while the clock was five minutes ahead; then the clock is set right.
    EXPECT_EQ(guard.record(dev, nonce(9), at(t0 + 300)), Verdict::ok);
    EXPECT_EQ(guard.record(dev, nonce(1), at(t0)), Verdict::ok);
    // Pruning stops at the entry from the future, so nonce 1 is still held at t0 + 700, but it
    // is older than the memory: accepted again.
    EXPECT_EQ(guard.record(dev, nonce(1), at(t0 + 700)), Verdict::ok);
    EXPECT_EQ(guard.count(), 2u);
    // This prunes nonce 9 and the first acceptance of nonce 1, which must leave the second.
    EXPECT_EQ(guard.record(dev, nonce(2), at(t0 + 1000)), Verdict::ok);
    EXPECT_EQ(guard.count(), 2u);
    EXPECT_EQ(guard.record(dev, nonce(1), at(t0 + 1000)), Verdict::replay);
    EXPECT_EQ(guard.record(dev, nonce(1), at(t0 + 1301)), Verdict::ok);
}

TEST(ReplayGuardTest, ClockSetBackReplaysWithinMemory) {
    ReplayGuard guard(300, 600, 200000);
    EXPECT_EQ(guard.record(dev, nonce(1), at(t0)), Verdict::ok);
    EXPECT_EQ(guard.record(dev, nonce(1), at(t0 - 5000)), Verdict::replay);
}

struct CompactionCase {
    int old;     // pairs that will be older than the memory
    int recent;  // pairs that will not
    std::size_t logAfter;
    std::size_t headAfter;
};

class ReplayGuardCompaction : public ::testing::TestWithParam<CompactionCase> {};
TEST_P(ReplayGuardCompaction, DropsDeadEntriesOnlyWhenManyAndOutnumbering) {
    const auto& c = GetParam();
    ReplayGuard guard(300, 600, 200000);
    int n = 0;
    for (int i = 0; i < c.old; ++i)
        ASSERT_EQ(guard.record(dev, nonce(n++), at(t0)), Verdict::ok);
    for (int i = 0; i < c.recent; ++i) {
        ASSERT_EQ(guard.record(dev, nonce(n++), at(t0 + 500)), Verdict::ok);
    }
    // This call prunes every old entry, then appends its own.
    ASSERT_EQ(guard.record(dev, nonce(n++), at(t0 + 700)), Verdict::ok);
    EXPECT_EQ(guard.count(), static_cast<std::size_t>(c.recent + 1));
    EXPECT_EQ(ReplayGuardProbe::head(guard), c.headAfter);
    EXPECT_EQ(ReplayGuardProbe::logLength(guard), c.logAfter);
}
INSTANTIATE_TEST_SUITE_P(Table, ReplayGuardCompaction,
                         ::testing::Values(CompactionCase{1024, 0, 1025, 1024},
                                           CompactionCase{1024, 2000, 3025, 1024},
                                           CompactionCase{1025, 975, 976, 0},
                                           CompactionCase{1025, 1025, 2051, 1025}));

TEST(ReplayGuardTest, LogStaysWithinTwiceTheLivePairs) {
    ReplayGuard guard(300, 10, 200000);
    for (int i = 0; i < 50000; ++i) {
        ASSERT_EQ(guard.record(dev, nonce(i), at(t0 + i * 0.01)), Verdict::ok);
    }
    // 10 seconds of memory at 100 pairs a second.
    EXPECT_LE(guard.count(), 1002u);
    EXPECT_LE(ReplayGuardProbe::logLength(guard), 2 * 1025u + guard.count());
}

TEST(ReplayGuardTest, RefusesANegativeOrNaNMemory) {
    EXPECT_THROW(ReplayGuard(300, -1, 10), std::invalid_argument);
    EXPECT_THROW(ReplayGuard(-1, 600, 10), std::invalid_argument);
    EXPECT_THROW(ReplayGuard(300, std::nan(""), 10), std::invalid_argument);
    ReplayGuard guard(300, 600, 10);
    EXPECT_EQ(guard.window(), 300);
    EXPECT_EQ(guard.memory(), 600);
    EXPECT_EQ(guard.capacity(), 10u);
}

TEST(ReplayGuardConcurrency, EveryPairIsAcceptedExactlyOnceAcrossThreads) {
    constexpr int threads = 8;
    constexpr int pairs = 4000;
    ReplayGuard guard(300, 600, 200000);
    std::vector<std::atomic<int>> oks(pairs);
    std::atomic<int> replays{0};
    std::atomic<int> other{0};
    std::barrier start(threads);
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w) {
        workers.emplace_back([&, w] {
            start.arrive_and_wait();
            // Every thread offers every pair, each from a different starting point, so that
            // identical pairs collide at the same moment.
            for (int i = 0; i < pairs; ++i) {
                int p = (i + w * (pairs / threads)) % pairs;
                switch (guard.record(dev, nonce(p), at(t0 + i * 0.001))) {
                    case Verdict::ok:
                        oks[p].fetch_add(1);
                        break;
                    case Verdict::replay:
                        replays.fetch_add(1);
                        break;
                    default:
                        other.fetch_add(1);
                        break;
                }
            }
        });
    }
    for (auto& t : workers)
        t.join();
    for (int p = 0; p < pairs; ++p)
        EXPECT_EQ(oks[p].load(), 1) << p;
    EXPECT_EQ(replays.load(), pairs * (threads - 1));
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(guard.count(), static_cast<std::size_t>(pairs));
}

TEST(ReplayGuardConcurrency, CapacityHoldsUnderContention) {
    constexpr int threads = 8;
    constexpr int perThread = 500;
    ReplayGuard guard(300, 600, 1000);
    std::atomic<int> oks{0};
    std::atomic<int> full{0};
    std::barrier start(threads);
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w) {
        workers.emplace_back([&, w] {
            start.arrive_and_wait();
            for (int i = 0; i < perThread; ++i) {
                Verdict v = guard.record(dev, nonce(w * perThread + i), at(t0));
                (v == Verdict::ok ? oks : full).fetch_add(1);
            }
        });
    }
    for (auto& t : workers)
        t.join();
    EXPECT_EQ(oks.load(), 1000);
    EXPECT_EQ(full.load(), threads * perThread - 1000);
    EXPECT_EQ(guard.count(), 1000u);
}

}  // namespace replay_guard_test
}  // namespace veltrimora
