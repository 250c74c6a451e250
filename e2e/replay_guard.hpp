#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "e2e/bytes.hpp"

namespace veltrimora {

// Remembers the (device id, nonce) pairs already accepted, so that a captured sealed request
// cannot be played again. One instance serves every request task of the process; the caller
// passes the wall-clock time of each call, so tests drive the clock.
//
// Each device may hold at most its share of the room, so that one device sending as fast as it
// can fills its own share and leaves the others theirs.
class ReplayGuard {
  public:
    using Clock = std::chrono::system_clock;

    enum class Verdict {
        ok,      // accepted and now remembered
        stale,   // time stamp outside the window
        replay,  // pair seen within the memory
        full,    // not remembered: capacity pairs are held, or the device's share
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

    // No share of its own: a device may take the whole room.
    static constexpr std::size_t wholeRoom = static_cast<std::size_t>(-1);

    // window and memory in seconds, not negative (std::invalid_argument otherwise); deviceShare
    // is the most pairs one device holds at once.
    ReplayGuard(double window, double memory, std::size_t capacity,
                std::size_t deviceShare = wholeRoom);
    ReplayGuard(const ReplayGuard&) = delete;
    ReplayGuard& operator=(const ReplayGuard&) = delete;

    double window() const { return window_; }
    double memory() const { return memory_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t deviceShare() const { return deviceShare_; }

    // The replay test proper: ok, replay or full.
    Verdict record(std::string_view devId, const Bytes& nonce, Clock::time_point now);
    // The time-stamp test (ts in whole Unix seconds) followed by record.
    Verdict check(std::string_view devId, const Bytes& nonce, std::int64_t timestamp,
                  Clock::time_point now);
    // Pairs remembered now, in all and of one device.
    std::size_t count() const;
    std::size_t count(std::string_view devId) const;

  private:
    friend struct ReplayGuardProbe;  // tests read the acceptance log's shape

    // One acceptance, in acceptance order. The log holds the only copy of each key; the table
    // below points into it by sequence number.
    struct Accepted {
        Key key;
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

    // The device part of a key, which the shares are counted by.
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

    std::uint32_t hashOf(const Key& key) const;
    const Accepted& entry(std::uint32_t sequence) const { return order_[sequence - base_]; }
    // The slot holding the key, or the empty slot where it would go.
    std::size_t find(const Key& key, std::uint32_t hash, bool& found) const;
    void erase(std::size_t slot);
    // One pair of the device has left the table.
    void release(const Device& device);
    void grow();
    void prune(double now);

    const double window_;
    const double memory_;
    const std::size_t capacity_;
    const std::size_t deviceShare_;
    std::array<std::uint64_t, 4> seed_;  // keeps the table's layout unguessable

    mutable std::mutex lock_;
    std::vector<Accepted> order_;  // entries before head_ are dead
    std::size_t head_ = 0;
    std::uint32_t base_ = 0;  // sequence number of order_[0]; numbers wrap around
    std::vector<Slot> slots_;
    std::size_t count_ = 0;  // used slots: the remembered pairs
    // Remembered pairs per device, for the devices holding any: one small entry per device,
    // never more entries than pairs.
    std::unordered_map<Device, std::uint32_t, DeviceHash> perDevice_;
};

}  // namespace veltrimora
