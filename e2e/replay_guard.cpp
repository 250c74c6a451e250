#include "e2e/replay_guard.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "e2e/crypto.hpp"

namespace veltrimora {
namespace {

// Dead log entries are dropped in one move only once there are at least this many.
constexpr std::size_t compactAfter = 1025;

constexpr std::size_t idLength = 32;
constexpr std::size_t nonceLength = 12;
constexpr std::uint32_t used = 0x80000000u;  // set in the hash of every used slot

double seconds(ReplayGuard::Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

int lowerHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A time stamp is kept as its distance from the acceptance time's whole seconds, in 24 bits:
// the window keeps it within a few million seconds. The one value no distance takes marks a
// record without a time stamp.
constexpr std::int32_t noStamp = -(1 << 23);

std::array<std::uint8_t, 3> encodeStamp(std::optional<std::int64_t> timestamp, double at) {
    const std::int32_t distance =
        timestamp
            ? static_cast<std::int32_t>(*timestamp - static_cast<std::int64_t>(std::floor(at)))
            : noStamp;
    const auto bits = static_cast<std::uint32_t>(distance);
    return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
            static_cast<std::uint8_t>(bits >> 16)};
}

std::optional<std::int64_t> decodeStamp(const std::array<std::uint8_t, 3>& bytes, double at) {
    std::uint32_t bits = bytes[0] | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16;
    if ((bits & 0x800000u) != 0) bits |= 0xff000000u;
    const auto distance = static_cast<std::int32_t>(bits);
    if (distance == noStamp) return std::nullopt;
    return static_cast<std::int64_t>(std::floor(at)) + distance;
}

std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

}  // namespace

ReplayGuard::Key ReplayGuard::Key::of(std::string_view devId, const Bytes& nonce) {
    Key key;
    bool packed = devId.size() == idLength;
    for (std::size_t i = 0; i < idLength / 2 && packed; ++i) {
        const int high = lowerHexValue(devId[2 * i]);
        const int low = lowerHexValue(devId[2 * i + 1]);
        packed = high >= 0 && low >= 0;
        key.bytes[i] = static_cast<std::uint8_t>(high << 4 | (low & 15));
    }
    if (!packed) {
        const Bytes digest = crypto::sha256(Bytes(devId.begin(), devId.end()));
        std::memcpy(key.bytes.data(), digest.data(), deviceBytes);
        key.form |= hashedId;
    }
    if (nonce.size() == nonceLength) {
        std::memcpy(key.bytes.data() + deviceBytes, nonce.data(), nonceLength);
    } else {
        const Bytes digest = crypto::sha256(nonce);
        std::memcpy(key.bytes.data() + deviceBytes, digest.data(), nonceLength);
        key.form |= hashedNonce;
    }
    return key;
}

ReplayGuard::Device ReplayGuard::Device::of(const Key& key) {
    Device device;
    std::memcpy(device.id.data(), key.bytes.data(), Key::deviceBytes);
    device.hashed = (key.form & Key::hashedId) != 0;
    return device;
}

std::size_t ReplayGuard::DeviceHash::operator()(const Device& device) const {
    std::uint64_t words[2];
    std::memcpy(words, device.id.data(), sizeof words);
    return static_cast<std::size_t>(mix(words[0] ^ seed, words[1] ^ ~seed) ^ device.hashed);
}

ReplayGuard::ReplayGuard(double window, double memory, std::size_t capacity)
    : window_(window),
      memory_(memory),
      capacity_(capacity),
      orphanFloor_(std::numeric_limits<std::int64_t>::min()) {
    // A negative or NaN memory would let one pair be accepted twice at the same instant, and the
    // log relies on every acceptance of a pair having its own time (see prune).
    if (!(window >= 0 && window <= maxWindow) || !(memory >= 0)) {
        throw std::invalid_argument("ReplayGuard: window and memory must be non-negative");
    }
    if (capacity == 0) throw std::invalid_argument("ReplayGuard: room for no pair");
    const Bytes random = crypto::randomBytes(sizeof seed_);
    std::memcpy(seed_.data(), random.data(), sizeof seed_);
    slots_.resize(16);
    held_ = HeldMap(16, DeviceHash{seed_[0] ^ seed_[3]});
}

std::uint32_t ReplayGuard::hashOf(const Key& key) const {
    std::uint64_t words[4] = {0, 0, 0, 0};
    std::memcpy(words, key.bytes.data(), key.bytes.size());
    words[3] ^= static_cast<std::uint64_t>(key.form) << 40;
    const std::uint64_t h = mix(words[0] ^ seed_[0], words[1] ^ seed_[1]) ^
                            mix(words[2] ^ seed_[2], words[3] ^ seed_[3]);
    return static_cast<std::uint32_t>(h ^ (h >> 32)) | used;
}

std::size_t ReplayGuard::find(const Key& key, std::uint32_t hash, bool& found) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].hash != 0) {
        if (slots_[i].hash == hash && entry(slots_[i].sequence).key == key) {
            found = true;
            return i;
        }
        i = (i + 1) & mask;
    }
    found = false;
    return i;
}

void ReplayGuard::erase(std::size_t slot) {
    // Linear probing without tombstones: later slots of the same run move back into the gap
    // unless that would put them before their home.
    const std::size_t mask = slots_.size() - 1;
    std::size_t gap = slot;
    for (std::size_t j = (gap + 1) & mask; slots_[j].hash != 0; j = (j + 1) & mask) {
        const std::size_t home = slots_[j].hash & mask;
        const bool stays = gap <= j ? (gap < home && home <= j) : (gap < home || home <= j);
        if (!stays) {
            slots_[gap] = slots_[j];
            gap = j;
        }
    }
    slots_[gap] = Slot{};
    --count_;
}

void ReplayGuard::grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.hash == 0) continue;
        std::size_t i = s.hash & mask;
        while (slots_[i].hash != 0)
            i = (i + 1) & mask;
        slots_[i] = s;
    }
}

std::optional<std::size_t> ReplayGuard::slotOf(std::size_t index) const {
    const auto sequence = static_cast<std::uint32_t>(base_ + index);
    const std::uint32_t hash = hashOf(order_[index].key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask; slots_[i].hash != 0; i = (i + 1) & mask) {
        if (slots_[i].hash == hash && slots_[i].sequence == sequence) return i;
    }
    return std::nullopt;
}

ReplayGuard::Verdict ReplayGuard::check(std::string_view devId, const Bytes& nonce,
                                        std::int64_t timestamp, Clock::time_point now) {
    if (std::fabs(static_cast<double>(timestamp) - seconds(now)) > window_) return Verdict::stale;
    return remember(devId, nonce, timestamp, now);
}

ReplayGuard::Verdict ReplayGuard::record(std::string_view devId, const Bytes& nonce,
                                         Clock::time_point now) {
    return remember(devId, nonce, std::nullopt, now);
}

ReplayGuard::Verdict ReplayGuard::remember(std::string_view devId, const Bytes& nonce,
                                           std::optional<std::int64_t> timestamp,
                                           Clock::time_point now) {
    const double t = seconds(now);
    const Key key = Key::of(devId, nonce);
    const std::uint32_t hash = hashOf(key);
    const Device device = Device::of(key);
    std::lock_guard guard(lock_);
    prune(t);
    bool found = false;
    std::size_t slot = find(key, hash, found);
    if (found && t - entry(slots_[slot].sequence).at <= memory_) return Verdict::replay;
    auto held = held_.find(device);
    if (timestamp && *timestamp <= (held == held_.end() ? orphanFloor_ : held->second.floor)) {
        return Verdict::stale;
    }
    if (!found) {
        // Only a new pair takes room. The device making room may be this one: what it gives up
        // is another pair, so this one is still new.
        if (count_ >= capacity_) {
            while (count_ >= capacity_)
                giveWay();
            held = held_.find(device);
            slot = find(key, hash, found);
        }
        if (held == held_.end()) {
            held = held_.emplace(device, Held{0, 0, orphanFloor_, order_.size()}).first;
        }
        recount(held, 1);
        // At most three quarters full, so that probe runs stay short.
        if ((count_ + 1) * 4 > slots_.size() * 3) {
            grow();
            slot = find(key, hash, found);
        }
        slots_[slot].hash = hash;
        ++count_;
    }
    // Remembered but older than the memory and not yet pruned (the clock went back in between):
    // the newer acceptance replaces it, and the older log entry will leave it alone.
    slots_[slot].sequence = static_cast<std::uint32_t>(base_ + order_.size());
    order_.push_back(Accepted{key, encodeStamp(timestamp, t), t});
    return Verdict::ok;
}

void ReplayGuard::giveWay() {
    const Device device = ranks_.begin()->device;
    const auto held = held_.find(device);
    Held& h = held->second;
    // Its live pairs all lie at or after its cursor, and each one it gives up moves the cursor
    // past it, so the log is walked once per device however many pairs it gives up.
    std::size_t index = std::max(h.cursor, head_);
    std::optional<std::size_t> slot;
    for (; index < order_.size(); ++index) {
        if (Device::of(order_[index].key) == device && (slot = slotOf(index))) break;
    }
    h.cursor = index + 1;
    const Accepted& given = order_[index];
    if (const auto stamp = decodeStamp(given.stamp, given.at)) h.floor = std::max(h.floor, *stamp);
    erase(*slot);
    recount(held, -1);
}

void ReplayGuard::recount(HeldMap::iterator held, int delta) {
    Held& h = held->second;
    // The rank is moved, not made anew: no allocation for each pair.
    auto node = h.pairs > 0 ? ranks_.extract(Rank{h.pairs, h.since, held->first})
                            : decltype(ranks_)::node_type();
    h.pairs = static_cast<std::uint32_t>(static_cast<std::int64_t>(h.pairs) + delta);
    h.since = ++changes_;
    if (h.pairs == 0) {
        // Its floor outlives its pairs. Pairs that age out leave a floor that no longer
        // matters (below the window by then, when the memory is at least twice the window),
        // so this rises only when a device gives up its last pair for room, which needs the
        // room full of devices holding one pair each.
        orphanFloor_ = std::max(orphanFloor_, h.floor);
        held_.erase(held);
        return;
    }
    if (node.empty()) {
        ranks_.insert(Rank{h.pairs, h.since, held->first});
    } else {
        node.value().pairs = h.pairs;
        node.value().since = h.since;
        ranks_.insert(std::move(node));
    }
}

void ReplayGuard::prune(double now) {
    // The log is in acceptance order, which is time order unless the clock went back: stop at
    // the first entry still within the memory even if later ones are older. A pair leaves the
    // table only with its newest acceptance: the acceptances of one pair all have their own
    // times, so the slot pointing at this very entry is the test of "remembered at this time".
    while (head_ < order_.size() && now - order_[head_].at > memory_) {
        if (const auto slot = slotOf(head_)) {
            const Device device = Device::of(order_[head_].key);
            erase(*slot);
            recount(held_.find(device), -1);
        }
        ++head_;
    }
    // Dead entries are dropped in one move only once there are many of them, so the cost spreads
    // over at least as many calls. Those past head_ (given up for room, or accepted again since)
    // go once they pass a quarter of the live pairs: a guard kept full by a flood then holds
    // its log within about a quarter more than the room. Those before head_ (aged out) go once
    // they outnumber the rest, as the pairs' own ageing bounds them.
    const std::size_t ahead = order_.size() - head_ - count_;
    if (ahead >= compactAfter && ahead * 4 > count_) {
        sweep();
    } else if (head_ >= compactAfter && order_.size() < 2 * head_) {
        // The rest keep their sequence numbers.
        order_.erase(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(head_));
        base_ += static_cast<std::uint32_t>(head_);
        for (auto& [device, h] : held_)
            h.cursor = h.cursor > head_ ? h.cursor - head_ : 0;
        head_ = 0;
    }
}

void ReplayGuard::sweep() {
    // New sequence numbers past every one in use, so that a slot already renumbered is never
    // taken for an entry not yet moved.
    const auto renumbered = static_cast<std::uint32_t>(base_ + order_.size());
    constexpr std::size_t unset = static_cast<std::size_t>(-1);
    for (auto& [device, h] : held_)
        h.cursor = unset;
    std::size_t kept = 0;
    for (std::size_t i = head_; i < order_.size(); ++i) {
        const auto slot = slotOf(i);
        if (!slot) continue;
        slots_[*slot].sequence = static_cast<std::uint32_t>(renumbered + kept);
        order_[kept] = order_[i];
        std::size_t& cursor = held_.find(Device::of(order_[kept].key))->second.cursor;
        if (cursor == unset) cursor = kept;
        ++kept;
    }
    order_.resize(kept);
    base_ = renumbered;
    head_ = 0;
}

std::size_t ReplayGuard::count() const {
    std::lock_guard guard(lock_);
    return count_;
}

std::size_t ReplayGuard::count(std::string_view devId) const {
    const Device device = Device::of(Key::of(devId, Bytes(nonceLength)));
    std::lock_guard guard(lock_);
    auto held = held_.find(device);
    return held == held_.end() ? 0 : held->second.pairs;
}

}  // namespace veltrimora
