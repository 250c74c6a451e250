#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "e2e/bytes.hpp"

namespace veltrimora {

// Remembers the (device id, nonce) pairs already accepted, so that a captured sealed request
// cannot be played again. One instance serves every request task of the process; the caller
// passes the wall-clock time of each call, so tests drive the clock.
class ReplayGuard {
  public:
    using Clock = std::chrono::system_clock;

    enum class Verdict {
        ok,      // accepted and now remembered
        stale,   // time stamp outside the window
        replay,  // pair seen within the memory
        full,    // not remembered: capacity pairs are held
    };

    // One pair in a fixed size, so that 200000 of them fit in a few megabytes: a device id of
    // 32 lower-case hex digits as its 16 bytes, then the 12 nonce bytes. Any other pair (the
    // hub never offers one: it checks device ids and nonces first) is kept as the first 28
    // bytes of a SHA-256 over both, marked so that it never equals a packed pair.
    struct Key {
        std::array<std::uint8_t, 28> bytes{};
        bool digest = false;

        static Key of(std::string_view devId, const Bytes& nonce);
        friend bool operator==(const Key&, const Key&) = default;
    };

    // window and memory in seconds, not negative (std::invalid_argument otherwise).
    ReplayGuard(double window, double memory, std::size_t capacity);
    ReplayGuard(const ReplayGuard&) = delete;
    ReplayGuard& operator=(const ReplayGuard&) = delete;

    double window() const { return window_; }
    double memory() const { return memory_; }
    std::size_t capacity() const { return capacity_; }

    // The replay test proper: ok, replay or full.
    Verdict record(std::string_view devId, const Bytes& nonce, Clock::time_point now);
    // The time-stamp test (ts in whole Unix seconds) followed by record.
    Verdict check(std::string_view devId, const Bytes& nonce, std::int64_t timestamp,
                  Clock::time_point now);
    // Pairs remembered now.
    std::size_t count() const;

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

    std::uint32_t hashOf(const Key& key) const;
    const Accepted& entry(std::uint32_t sequence) const { return order_[sequence - base_]; }
    // The slot holding the key, or the empty slot where it would go.
    std::size_t find(const Key& key, std::uint32_t hash, bool& found) const;
    void erase(std::size_t slot);
    void grow();
    void prune(double now);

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
};

}  // namespace veltrimora
