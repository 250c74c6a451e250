#include "e2e/replay_guard.hpp"

#include <cmath>
#include <stdexcept>

namespace veltrimora {
namespace {

// Dead log entries are dropped in one move only once there are many of them and they
// outnumber the live ones, so the cost spreads over at least this many calls.
constexpr std::size_t compactAfter = 1025;

double seconds(ReplayGuard::Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

std::size_t ReplayGuard::KeyHash::operator()(const Key& key) const {
    std::size_t h = std::hash<std::string_view>{}(key.devId);
    std::string_view nonce(reinterpret_cast<const char*>(key.nonce.data()), key.nonce.size());
    return h ^ (std::hash<std::string_view>{}(nonce) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

ReplayGuard::ReplayGuard(double window, double memory, std::size_t capacity)
    : window_(window), memory_(memory), capacity_(capacity) {
    // A negative or NaN memory would let one pair be accepted twice at the same instant, and the
    // log's entries rely on every acceptance of a pair having its own time (see Accepted).
    if (!(window >= 0) || !(memory >= 0)) {
        throw std::invalid_argument("ReplayGuard: window and memory must be non-negative");
    }
}

ReplayGuard::Verdict ReplayGuard::check(std::string_view devId, const Bytes& nonce,
                                        std::int64_t timestamp, Clock::time_point now) {
    if (std::fabs(static_cast<double>(timestamp) - seconds(now)) > window_) return Verdict::stale;
    return record(devId, nonce, now);
}

ReplayGuard::Verdict ReplayGuard::record(std::string_view devId, const Bytes& nonce,
                                         Clock::time_point now) {
    const double t = seconds(now);
    Key key{std::string(devId), nonce};
    std::lock_guard guard(lock_);
    prune(t);
    auto found = seen_.find(key);
    if (found != seen_.end() && t - found->second <= memory_) return Verdict::replay;
    if (seen_.size() >= capacity_) return Verdict::full;
    if (found != seen_.end()) {
        // Remembered but older than the memory and not yet pruned (the clock went back in
        // between): the newer time replaces it, and the older log entry will leave it alone.
        found->second = t;
    } else {
        found = seen_.emplace(std::move(key), t).first;
    }
    order_.push_back(Accepted{&*found, t});
    return Verdict::ok;
}

void ReplayGuard::prune(double now) {
    // The log is in acceptance order, which is time order unless the clock went back: stop at
    // the first entry still within the memory even if later ones are older.
    while (head_ < order_.size() && now - order_[head_].at > memory_) {
        const Accepted& entry = order_[head_];
        if (entry.pair->second == entry.at) seen_.erase(seen_.find(entry.pair->first));
        ++head_;
    }
    if (head_ >= compactAfter && order_.size() < 2 * head_) {
        order_.erase(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

std::size_t ReplayGuard::count() const {
    std::lock_guard guard(lock_);
    return seen_.size();
}

}  // namespace veltrimora
