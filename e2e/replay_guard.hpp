#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "e2e/bytes.hpp"

namespace veltrimora {

// Remembers the (device id, nonce) pairs already accepted, so that a captured sealed request
// cannot be played again. One instance serves every request task of the process; the caller
// passes the wall-clock time of each call, so tests drive the clock.
//
// The room is bounded, and nobody is refused for want of it: when a new pair needs room, the
// device holding the most pairs gives up its oldest one, and its own time floor rises to that
// pair's time stamp. The device's requests stamped at or below its floor are stale from then on
// (any of them could be a replay of what was given up), so heavy use shortens only that device's
// own window, and every other device is served as before.
class ReplayGuard {
  public:
    using Clock = std::chrono::system_clock;

    enum class Verdict {
        ok,      // accepted and now remembered
        stale,   // time stamp outside the window, or at or below the device's floor
        replay,  // pair seen within the memory
    };

    // One pair in a fixed size, so that 200000 of them fit in a few megabytes: a device id of
    // 32 lower-case hex digits as its 16 bytes, then the 12 nonce bytes. Any other id or nonce
    // (the hub never offers one: it checks device ids and nonces first) is kept as 16 or 12
    // bytes of its SHA-256, and `form` says which part is a digest, so that a digest never
    // equals a packed part. The first 16 bytes and the id's form name the device.
    struct Key {
        static constexpr std::size_t deviceBytes = 16;
        static constexpr std::uint8_t hashedId = 1;
        static constexpr std::uint8_t hashedNonce = 2;
        std::array<std::uint8_t, 28> bytes{};
        std::uint8_t form = 0;

        static Key of(std::string_view devId, const Bytes& nonce);
        friend bool operator==(const Key&, const Key&) = default;
    };

    // The widest window: a time stamp is kept as its distance from the acceptance time, in
    // 24 bits.
    static constexpr double maxWindow = 4'000'000;

    // window (at most maxWindow) and memory in seconds, not negative; room for at least one
    // pair. std::invalid_argument otherwise.
    ReplayGuard(double window, double memory, std::size_t capacity);
    ReplayGuard(const ReplayGuard&) = delete;
    ReplayGuard& operator=(const ReplayGuard&) = delete;

    double window() const { return window_; }
    double memory() const { return memory_; }
    std::size_t capacity() const { return capacity_; }

    // A request stamped `timestamp` (whole Unix seconds): stale outside the window or at or
    // below its device's floor, replay, or ok.
    Verdict check(std::string_view devId, const Bytes& nonce, std::int64_t timestamp,
                  Clock::time_point now);
    // A record without a time stamp: replay or ok. When such a pair is given up for room,
    // nothing stops it from being accepted again.
    Verdict record(std::string_view devId, const Bytes& nonce, Clock::time_point now);
    // Pairs remembered now, in all and of one device.
    std::size_t count() const;
    std::size_t count(std::string_view devId) const;

  private:
    friend struct ReplayGuardProbe;  // tests read the acceptance log's shape

    // One acceptance, in acceptance order. The log holds the only copy of each key; the table
    // below points into it by sequence number.
    struct Accepted {
        Key key;
        // The time stamp less the whole seconds of `at`, as a 24-bit signed number in the
        // bytes the key leaves before `at`; noStamp for a record without one.
        std::array<std::uint8_t, 3> stamp;
        double at;
    };
    // What keeps 200000 pairs within 16 MiB, the table included.
    static_assert(sizeof(Accepted) <= 40);
    // A slot of the open-addressing table of remembered pairs: the log entry of the pair's
    // newest acceptance, and bits of the key's hash (never 0 in a used slot) that both filter
    // lookups and give the slot's home without hashing again.
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t sequence = 0;
    };

    // The device part of a key, which pairs are counted by.
    struct Device {
        std::array<std::uint8_t, Key::deviceBytes> id{};
        bool hashed = false;
        static Device of(const Key& key);
        friend bool operator==(const Device&, const Device&) = default;
    };
    struct DeviceHash {
        std::uint64_t seed;
        std::size_t operator()(const Device& device) const;
    };
    // Orders the devices by who gives way first: the one holding the most pairs, and of those
    // the one that has held that many the longest.
    struct Rank {
        std::uint32_t pairs;
        std::uint64_t since;  // when its count last changed, in changes of any device's count
        Device device;
        bool operator<(const Rank& other) const {
            return pairs != other.pairs ? pairs > other.pairs : since < other.since;
        }
    };
    // A device holding pairs; none is kept for a device that holds none.
    struct Held {
        std::uint32_t pairs = 0;
        std::uint64_t since = 0;
        std::int64_t floor = 0;
        std::size_t cursor = 0;  // log index before which it has no live pair
    };
    using HeldMap = std::unordered_map<Device, Held, DeviceHash>;

    Verdict remember(std::string_view devId, const Bytes& nonce,
                     std::optional<std::int64_t> timestamp, Clock::time_point now);
    std::uint32_t hashOf(const Key& key) const;
    const Accepted& entry(std::uint32_t sequence) const { return order_[sequence - base_]; }
    // The slot holding the key, or the empty slot where it would go.
    std::size_t find(const Key& key, std::uint32_t hash, bool& found) const;
    // The slot pointing at the log entry at `index`, when that entry is a live pair.
    std::optional<std::size_t> slotOf(std::size_t index) const;
    void erase(std::size_t slot);
    void grow();
    void prune(double now);
    // Removes the dead entries from the live part of the log.
    void sweep();
    // Gives up the oldest pair of the device ranked first, raising its floor.
    void giveWay();
    // The device's count moved by `delta`; a device left with none is forgotten, and its floor
    // goes to the floor of the devices without pairs.
    void recount(HeldMap::iterator held, int delta);

    const double window_;
    const double memory_;
    const std::size_t capacity_;
    std::array<std::uint64_t, 4> seed_;  // keeps the table's layout unguessable

    mutable std::mutex lock_;
    std::vector<Accepted> order_;  // entries before head_ are dead
    std::size_t head_ = 0;
    std::uint32_t base_ = 0;  // sequence number of order_[0]; numbers wrap around
    std::vector<Slot> slots_;
    std::size_t count_ = 0;  // used slots: the remembered pairs
    HeldMap held_;           // one small entry per device holding pairs
    std::set<Rank> ranks_;   // the same devices, the one to give way first
    std::uint64_t changes_ = 0;
    // The floor of every device without pairs: raised only when a device gives up its last
    // pair while its floor still matters.
    std::int64_t orphanFloor_;
};

}  // namespace veltrimora
