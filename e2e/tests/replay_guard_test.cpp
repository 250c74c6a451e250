#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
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

// The guard against the plain description of its rules (a map of pairs, a log in acceptance
// order, each device's count and floor), over a long run of calls with replays, time stamps
// near and beyond the window and the floors, records without one, a small room that the
// busiest device keeps giving way in, pairs ageing out and the clock jumping back: every
// verdict, the counts and the log's shape must agree.
struct LongRunCase {
    std::string name;
    double window;
    double memory;
};
class ReplayGuardLongRun : public ::testing::TestWithParam<LongRunCase> {};
TEST_P(ReplayGuardLongRun, AgreesWithThePlainRules) {
    using Pair = std::pair<std::string, Bytes>;
    struct Model {
        double window;
        double memory;
        std::size_t capacity;
        struct Seen {
            double at;
            std::optional<std::int64_t> ts;
        };
        struct Entry {
            Pair key;
            double at;
            std::optional<std::int64_t> ts;
        };
        struct Device {
            std::size_t pairs = 0;
            std::uint64_t since = 0;
            std::int64_t floor = 0;
        };
        std::map<Pair, Seen> seen;
        std::vector<Entry> order;
        std::size_t head = 0;
        std::map<std::string, Device> devices;
        std::int64_t orphanFloor = std::numeric_limits<std::int64_t>::min();
        std::uint64_t changes = 0;

        bool live(const Entry& e) const {
            auto it = seen.find(e.key);
            return it != seen.end() && it->second.at == e.at;
        }
        void recount(const std::string& id, int delta) {
            Device& d = devices[id];
            d.pairs = static_cast<std::size_t>(static_cast<long>(d.pairs) + delta);
            d.since = ++changes;
            if (d.pairs == 0) {
                orphanFloor = std::max(orphanFloor, d.floor);
                devices.erase(id);
            }
        }
        // The device holding the most, of those the one holding that many the longest, gives
        // up its oldest pair.
        void giveWay() {
            auto most = devices.begin();
            for (auto it = devices.begin(); it != devices.end(); ++it) {
                if (it->second.pairs > most->second.pairs ||
                    (it->second.pairs == most->second.pairs &&
                     it->second.since < most->second.since)) {
                    most = it;
                }
            }
            const std::string id = most->first;
            for (std::size_t i = head; i < order.size(); ++i) {
                if (order[i].key.first != id || !live(order[i])) continue;
                if (order[i].ts) most->second.floor = std::max(most->second.floor, *order[i].ts);
                seen.erase(order[i].key);
                recount(id, -1);
                return;
            }
        }
        Verdict record(const std::string& id, const Bytes& n, std::optional<std::int64_t> ts,
                       double t) {
            if (ts && std::fabs(static_cast<double>(*ts) - t) > window) return Verdict::stale;
            while (head < order.size() && t - order[head].at > memory) {
                if (live(order[head])) {
                    seen.erase(order[head].key);
                    recount(order[head].key.first, -1);
                }
                ++head;
            }
            const std::size_t ahead = order.size() - head - seen.size();
            if (ahead >= 1025 && ahead * 4 > seen.size()) {
                std::vector<Entry> kept;
                for (std::size_t i = head; i < order.size(); ++i)
                    if (live(order[i])) kept.push_back(order[i]);
                order = std::move(kept);
                head = 0;
            } else if (head >= 1025 && order.size() < 2 * head) {
                order.erase(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(head));
                head = 0;
            }
            auto it = seen.find({id, n});
            if (it != seen.end() && t - it->second.at <= memory) return Verdict::replay;
            const auto device = devices.find(id);
            const std::int64_t floor = device == devices.end() ? orphanFloor : device->second.floor;
            if (ts && *ts <= floor) return Verdict::stale;
            // A pair already held (older than the memory, the clock having gone back) takes
            // no new room.
            if (it == seen.end()) {
                while (seen.size() >= capacity)
                    giveWay();
                if (!devices.count(id)) devices[id].floor = orphanFloor;
                recount(id, 1);
            }
            seen[{id, n}] = Seen{t, ts};
            order.push_back(Entry{{id, n}, t, ts});
            return Verdict::ok;
        }
    };
    const double window = GetParam().window;
    const double memory = GetParam().memory;
    constexpr std::size_t capacity = 30;
    ReplayGuard guard(window, memory, capacity);
    Model model{window, memory, capacity, {}, {}, 0, {}};
    std::uint64_t state = 12345;
    auto next = [&](std::uint64_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % bound;
    };
    double t = t0;
    std::map<Verdict, int> verdicts;
    for (int call = 0; call < 60000; ++call) {
        const auto roll = next(1000);
        if (roll < 2) {
            t -= static_cast<double>(next(80));  // the clock is set back
        } else {
            t += static_cast<double>(next(100)) / 40;
        }
        // A few busy devices and many quiet ones.
        const auto which = next(4) == 0 ? next(20) : next(3);
        std::string id = "0123456789abcdef0123456789abcd" + std::to_string(10 + which);
        if (next(50) == 0) id = "odd-" + id;  // a form the hub never sends
        const Bytes n = nonce(static_cast<int>(next(40)));
        // The guard sees the time as the clock holds it, in whole nanoseconds.
        const double seen = std::chrono::duration<double>(at(t).time_since_epoch()).count();
        std::optional<std::int64_t> ts;
        if (next(10) != 0) {
            ts =
                static_cast<std::int64_t>(std::floor(t)) - 34 + static_cast<std::int64_t>(next(70));
        }
        const Verdict verdict = ts ? guard.check(id, n, *ts, at(t)) : guard.record(id, n, at(t));
        ASSERT_EQ(verdict, model.record(id, n, ts, seen)) << "call " << call;
        ++verdicts[verdict];
        ASSERT_EQ(guard.count(), model.seen.size()) << "call " << call;
        ASSERT_EQ(guard.count(id), model.devices.count(id) ? model.devices[id].pairs : 0)
            << "call " << call;
        ASSERT_EQ(ReplayGuardProbe::logLength(guard), model.order.size()) << "call " << call;
        ASSERT_EQ(ReplayGuardProbe::head(guard), model.head) << "call " << call;
    }
    // The run went through every verdict often.
    for (const Verdict v : {Verdict::ok, Verdict::stale, Verdict::replay})
        EXPECT_GT(verdicts[v], 1000) << static_cast<int>(v);
}
// Pairs mostly age out before the room is full, or stay long enough for the entries given up
// for room to pile up in the log and be swept out of it.
INSTANTIATE_TEST_SUITE_P(Table, ReplayGuardLongRun,
                         ::testing::Values(LongRunCase{"ShortMemory", 30, 50},
                                           LongRunCase{"LongMemory", 300, 5000}),
                         [](const auto& info) { return info.param.name; });

// Steps of one device or another against a small room. The time stamp is given in seconds
// after t0, or none for a record without one.
struct RoomStep {
    char device;  // 'a', 'b', 'c', or 'x': an id in a form the hub never sends
    int nonce;    // negative: a nonce of 13 bytes
    std::optional<std::int64_t> ts;
    double at;  // seconds after t0
    Verdict expected;
};
struct RoomCase {
    std::string name;
    std::size_t capacity;
    std::vector<RoomStep> steps;
    std::map<char, std::size_t> held;  // pairs each device holds at the end
};

std::string roomDevice(char device) {
    if (device == 'x') return "not-a-device-id";
    return std::string(31, '0') + device;
}

class ReplayGuardRoom : public ::testing::TestWithParam<RoomCase> {};
TEST_P(ReplayGuardRoom, TheBusiestDeviceGivesWayAndNobodyIsRefused) {
    const RoomCase& c = GetParam();
    ReplayGuard guard(300, 600, c.capacity);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const RoomStep& s = c.steps[i];
        const Bytes n =
            s.nonce < 0 ? Bytes(13, static_cast<std::uint8_t>(-s.nonce)) : nonce(s.nonce);
        const std::string id = roomDevice(s.device);
        const auto when = at(t0 + s.at);
        const Verdict got = s.ts ? guard.check(id, n, static_cast<std::int64_t>(t0) + *s.ts, when)
                                 : guard.record(id, n, when);
        EXPECT_EQ(got, s.expected) << "step " << i;
        EXPECT_LE(guard.count(), c.capacity) << "step " << i;
    }
    std::size_t total = 0;
    for (const auto& [device, held] : c.held) {
        EXPECT_EQ(guard.count(roomDevice(device)), held) << device;
        total += held;
    }
    EXPECT_EQ(guard.count(), total);
}

constexpr std::optional<std::int64_t> noStamp = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Table, ReplayGuardRoom,
    ::testing::Values(
        RoomCase{"TheDeviceHoldingTheMostGivesWay",
                 4,
                 {{'a', 1, 0, 0, Verdict::ok},
                  {'a', 2, 0, 0, Verdict::ok},
                  {'b', 1, 0, 0, Verdict::ok},
                  {'b', 2, 0, 0, Verdict::ok},
                  {'c', 1, 1, 1, Verdict::ok},  // a and b hold two each, a the longest: a gives way
                  {'c', 2, 1, 1, Verdict::ok},  // b holds the most
                  {'c', 3, 1, 1, Verdict::ok},  // now c itself
                  {'a', 1, 0, 2, Verdict::stale},
                  {'b', 1, 0, 2, Verdict::stale},
                  {'a', 2, 0, 2, Verdict::replay}},
                 {{'a', 1}, {'b', 1}, {'c', 2}}},
        RoomCase{"APairGivenUpIsStaleWhenPlayedAgain",
                 2,
                 {{'a', 1, 0, 0, Verdict::ok},
                  {'a', 2, 1, 1, Verdict::ok},
                  {'a', 3, 2, 2, Verdict::ok},      // gives up nonce 1: floor 0
                  {'a', 1, 0, 3, Verdict::stale},   // the pair given up, played again
                  {'a', 4, 0, 3, Verdict::stale},   // anything else at the floor
                  {'a', 4, -5, 3, Verdict::stale},  // or below it
                  {'a', 2, 1, 3, Verdict::replay},  // a pair still held is named a replay
                  {'a', 5, 1, 3, Verdict::ok},      // above the floor; gives up nonce 2
                  {'a', 2, 1, 4, Verdict::stale}},  // floor 1 now
                 {{'a', 2}}},
        RoomCase{"AFloorIsTheDevicesOwn",
                 2,
                 {{'a', 1, 100, 0, Verdict::ok},
                  {'a', 2, 100, 0, Verdict::ok},
                  {'a', 3, 100, 0, Verdict::ok},  // a's floor: 100
                  {'a', 4, 100, 1, Verdict::stale},
                  {'b', 1, 100, 1, Verdict::ok},  // b's requests of the same second go on
                  {'b', 2, 0, 1, Verdict::ok},
                  {'a', 4, 101, 2, Verdict::ok}},
                 {{'a', 1}, {'b', 1}}},
        RoomCase{"RecordsWithoutATimeStampLeaveNoFloor",
                 2,
                 {{'a', 1, noStamp, 0, Verdict::ok},
                  {'a', 2, noStamp, 0, Verdict::ok},
                  {'a', 3, noStamp, 0, Verdict::ok},  // gives up nonce 1
                  {'a', 1, noStamp, 1, Verdict::ok},  // forgotten: taken anew
                  {'a', 3, noStamp, 1, Verdict::replay},
                  {'a', 4, 0, 1, Verdict::ok}},
                 {{'a', 2}}},
        RoomCase{"RoomFreesAsPairsAgeOut",
                 2,
                 {{'a', 1, 0, 0, Verdict::ok},
                  {'a', 2, 10, 10, Verdict::ok},
                  {'b', 1, 605, 605, Verdict::ok},       // a's first has aged out: room for b
                  {'a', 2, 310, 605, Verdict::replay}},  // a gave up nothing
                 {{'a', 1}, {'b', 1}}},
        // When every device holds one pair, the one giving way is left with none; its floor
        // then holds for every device without pairs, as its own would.
        RoomCase{"ALastPairGivenUpLeavesItsFloorToDevicesWithout",
                 2,
                 {{'a', 1, 50, 0, Verdict::ok},
                  {'b', 1, 0, 1, Verdict::ok},
                  {'c', 1, 0, 2, Verdict::ok},      // a gives up its only pair: floor 50
                  {'a', 1, 50, 3, Verdict::stale},  // the pair given up, played again
                  {'x', 1, 50, 3, Verdict::stale},  // a device without pairs
                  {'c', 2, 51, 3, Verdict::ok},     // b gives up its only pair: floor 0
                  {'a', 2, 51, 4, Verdict::ok}},    // c gives up nonce 1
                 {{'c', 1}, {'a', 1}}},
        RoomCase{"AnyFormOfIdIsOneDevice",
                 3,
                 {{'x', 1, 0, 0, Verdict::ok},
                  {'x', -1, 0, 0, Verdict::ok},  // another form of nonce, the same device
                  {'a', 1, 0, 0, Verdict::ok},
                  {'a', 2, 1, 1, Verdict::ok},  // x gives up nonce 1
                  {'x', 1, 0, 2, Verdict::stale}},
                 {{'x', 1}, {'a', 2}}}),
    [](const auto& info) { return info.param.name; });

// Ten paired phones each send as fast as they can, with time stamps anywhere in the window,
// while an eleventh makes a request every few seconds: the eleventh is served throughout, the
// room is never exceeded, and the pairs the flood gave up cannot be played again.
TEST(ReplayGuardTest, TenFloodingPhonesLeaveAnEleventhServed) {
    constexpr std::size_t room = 2000;  // the runtime's room, scaled down with the rates
    ReplayGuard guard(300, 600, room);
    const std::string quiet = "ffffffffffffffffffffffffffffffff";
    struct Sent {
        std::string id;
        Bytes nonce;
        std::int64_t ts;
    };
    std::vector<Sent> firstOfEach;
    int n = 0;
    int quietServed = 0;
    for (int second = 0; second < 900; ++second) {
        const double now = t0 + second;
        for (int phone = 0; phone < 10; ++phone) {
            const std::string id = "0123456789abcdef0123456789abcd" + std::to_string(10 + phone);
            for (int i = 0; i < 5; ++i) {
                const Bytes b = nonce(++n);
                // Stamped ahead, to keep every pair fresh for as long as the window allows.
                const auto ts = static_cast<std::int64_t>(now) + 300 - (n % 7);
                const Verdict v = guard.check(id, b, ts, at(now + i * 0.1));
                if (second == 0 && i == 0) {
                    ASSERT_EQ(v, Verdict::ok);
                    firstOfEach.push_back({id, b, ts});
                }
            }
        }
        ASSERT_LE(guard.count(), room);
        if (second % 5 == 0) {
            const Verdict v = guard.check(quiet, nonce(1'000'000 + second),
                                          static_cast<std::int64_t>(now), at(now + 0.5));
            EXPECT_EQ(v, Verdict::ok) << "second " << second;
            quietServed += v == Verdict::ok;
        }
    }
    EXPECT_EQ(quietServed, 180);
    EXPECT_EQ(guard.count(), room);
    // The flood's first pairs were given up long since; played again within the window they
    // are stale, never accepted.
    for (const Sent& s : firstOfEach)
        EXPECT_EQ(guard.check(s.id, s.nonce, s.ts, at(t0 + 10)), Verdict::stale) << s.id;
}

// One phone sending far more than a tenth of the room, at a pace that fills it within the
// memory, is served throughout with fresh time stamps, as is a second phone beside it; only
// its own oldest pairs go, and the room's bound holds the log too.
TEST(ReplayGuardTest, APhoneFarOverATenthOfTheRoomIsServedThroughout) {
    constexpr std::size_t room = 1000;
    ReplayGuard guard(300, 600, room);
    const std::string other = "ffffffffffffffffffffffffffffffff";
    int served = 0;
    int otherServed = 0;
    int n = 0;
    for (int tick = 0; tick < 12000; ++tick) {
        const double now = t0 + tick * 0.1;  // ten requests a second: 6000 within the memory
        const auto ts = static_cast<std::int64_t>(now);
        served += guard.check(dev, nonce(++n), ts, at(now)) == Verdict::ok;
        if (tick % 50 == 0) {
            otherServed += guard.check(other, nonce(++n), ts, at(now + 0.05)) == Verdict::ok;
        }
        ASSERT_LE(guard.count(), room);
        ASSERT_LE(ReplayGuardProbe::logLength(guard), room + room / 4 + 1025);
    }
    EXPECT_EQ(served, 12000);
    EXPECT_EQ(otherServed, 240);
    // The other phone's pairs of the last ten minutes are all still held.
    EXPECT_EQ(guard.count(other), 120u);
    EXPECT_EQ(guard.count(dev), room - 120);
}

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
    EXPECT_THROW(ReplayGuard(ReplayGuard::maxWindow + 1, 600, 10), std::invalid_argument);
    EXPECT_THROW(ReplayGuard(300, 600, 0), std::invalid_argument);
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

TEST(ReplayGuardConcurrency, TheRoomHoldsUnderContentionAndNobodyIsRefused) {
    constexpr int threads = 8;
    constexpr int perThread = 500;
    ReplayGuard guard(300, 600, 1000);
    std::atomic<int> oks{0};
    std::barrier start(threads);
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w) {
        workers.emplace_back([&, w] {
            const std::string id = "0123456789abcdef0123456789abcde" + std::to_string(w);
            start.arrive_and_wait();
            for (int i = 0; i < perThread; ++i) {
                if (guard.check(id, nonce(i), static_cast<std::int64_t>(t0) + i, at(t0 + i)) ==
                    Verdict::ok) {
                    ++oks;
                }
            }
        });
    }
    for (auto& t : workers)
        t.join();
    EXPECT_EQ(oks.load(), threads * perThread);
    EXPECT_EQ(guard.count(), 1000u);
}

}  // namespace replay_guard_test
}  // namespace veltrimora
