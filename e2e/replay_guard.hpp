#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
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

    struct Key {
        std::string devId;
        Bytes nonce;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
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

    using Seen = std::unordered_map<Key, double, KeyHash>;
    // One acceptance, in acceptance order. It points at its pair's entry in `seen_` instead of
    // holding a second copy of the key: an entry leaves `seen_` only when its newest acceptance
    // is pruned, and every older acceptance of the same pair sits before that one in the log,
    // so a live log entry never points at a removed pair. (Map elements keep their address
    // across rehashing.)
    struct Accepted {
        const Seen::value_type* pair;
        double at;
    };

    void prune(double now);

    const double window_;
    const double memory_;
    const std::size_t capacity_;

    mutable std::mutex lock_;
    Seen seen_;
    std::vector<Accepted> order_;
    std::size_t head_ = 0;
};

}  // namespace veltrimora
