#include "e2e/replay_guard.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "e2e/crypto.hpp"

namespace veltrimora {
namespace {

// Dead log entries are dropped in one move only once there are many of them and they
// outnumber the live ones, so the cost spreads over at least this many calls.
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

ReplayGuard::ReplayGuard(double window, double memory, std::size_t capacity,
                         std::size_t deviceShare)
    : window_(window),
      memory_(memory),
      capacity_(capacity),
      deviceShare_(deviceShare < capacity ? deviceShare : capacity) {
    // A negative or NaN memory would let one pair be accepted twice at the same instant, and the
    // log relies on every acceptance of a pair having its own time (see prune).
    if (!(window >= 0) || !(memory >= 0)) {
        throw std::invalid_argument("ReplayGuard: window and memory must be non-negative");
    }
    const Bytes random = crypto::randomBytes(sizeof seed_);
    std::memcpy(seed_.data(), random.data(), sizeof seed_);
    slots_.resize(16);
    perDevice_ = decltype(perDevice_)(16, DeviceHash{seed_[0] ^ seed_[3]});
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

ReplayGuard::Verdict ReplayGuard::check(std::string_view devId, const Bytes& nonce,
                                        std::int64_t timestamp, Clock::time_point now) {
    if (std::fabs(static_cast<double>(timestamp) - seconds(now)) > window_) return Verdict::stale;
    return record(devId, nonce, now);
}

ReplayGuard::Verdict ReplayGuard::record(std::string_view devId, const Bytes& nonce,
                                         Clock::time_point now) {
    const double t = seconds(now);
    const Key key = Key::of(devId, nonce);
    const std::uint32_t hash = hashOf(key);
    std::lock_guard guard(lock_);
    prune(t);
    bool found = false;
    std::size_t slot = find(key, hash, found);
    if (found && t - entry(slots_[slot].sequence).at <= memory_) return Verdict::replay;
    if (count_ >= capacity_) return Verdict::full;
    const auto sequence = static_cast<std::uint32_t>(base_ + order_.size());
    if (!found) {
        // Only a new pair takes room, so only a new pair counts against the device's share.
        const Device device = Device::of(key);
        auto held = perDevice_.find(device);
        if ((held == perDevice_.end() ? 0 : held->second) >= deviceShare_) return Verdict::full;
        if (held == perDevice_.end()) {
            perDevice_.emplace(device, 1);
        } else {
            ++held->second;
        }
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
    slots_[slot].sequence = sequence;
    order_.push_back(Accepted{key, t});
    return Verdict::ok;
}

void ReplayGuard::prune(double now) {
    // The log is in acceptance order, which is time order unless the clock went back: stop at
    // the first entry still within the memory even if later ones are older. A pair leaves the
    // table only with its newest acceptance: the acceptances of one pair all have their own
    // times, so the slot pointing at this very entry is the test of "remembered at this time".
    const std::size_t mask = slots_.size() - 1;
    while (head_ < order_.size() && now - order_[head_].at > memory_) {
        const auto sequence = static_cast<std::uint32_t>(base_ + head_);
        const std::uint32_t hash = hashOf(order_[head_].key);
        for (std::size_t i = hash & mask; slots_[i].hash != 0; i = (i + 1) & mask) {
            if (slots_[i].hash == hash && slots_[i].sequence == sequence) {
                erase(i);
                release(Device::of(order_[head_].key));
                break;
            }
        }
        ++head_;
    }
    if (head_ >= compactAfter && order_.size() < 2 * head_) {
        order_.erase(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(head_));
        base_ += static_cast<std::uint32_t>(head_);
        head_ = 0;
    }
}

void ReplayGuard::release(const Device& device) {
    auto held = perDevice_.find(device);
    if (held == perDevice_.end()) return;
    if (--held->second == 0) perDevice_.erase(held);
}

std::size_t ReplayGuard::count() const {
    std::lock_guard guard(lock_);
    return count_;
}

std::size_t ReplayGuard::count(std::string_view devId) const {
    const Device device = Device::of(Key::of(devId, Bytes(nonceLength)));
    std::lock_guard guard(lock_);
    auto held = perDevice_.find(device);
    return held == perDevice_.end() ? 0 : held->second;
}

}  // namespace veltrimora
