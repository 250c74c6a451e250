#include "kit/api/pairing_code_box.hpp"

#include <cstdint>
#include <cstdio>

#include "e2e/crypto.hpp"

namespace veltrimora {

// Keeps at most one pairing code and judges submissions against it. issue installs a code and
// zeroes the failure count, and check then removes the code on success, on expiry or at the last
// permitted failure, answering none until issue runs again. The code, its expiry and the count
// change together under lock_, so concurrent checks cannot exceed the limit.
PairingCodeBox::PairingCodeBox(Seconds ttl, int maxFailures, std::function<std::string()> makeCode)
    : ttl_(ttl), maxFailures_(maxFailures), makeCode_(std::move(makeCode)) {}

// makeCode_ runs before the lock is taken, so if it throws, the code on offer and its failure
// count stay as they were.
PairingCodeBox::Code PairingCodeBox::issue(Clock::time_point now) {
    std::string code = makeCode_();
    Code issued{std::move(code), now + std::chrono::duration_cast<Clock::duration>(ttl_)};
    std::lock_guard guard(lock_);
    current_ = issued;
    failures_ = 0;
    return issued;
}

PairingCodeBox::Verdict PairingCodeBox::check(std::string_view submitted, Clock::time_point now) {
    std::lock_guard guard(lock_);
    if (!current_) return Verdict::none;
    // Expiry is tested before the comparison, so even the right code is refused from the exact
    // moment of expiresAt.
    if (now >= current_->expiresAt) {
        current_.reset();
        return Verdict::expired;
    }
    if (constantTimeEqual(submitted, current_->code)) {
        current_.reset();
        failures_ = 0;
        return Verdict::ok;
    }
    // With maxFailures_ at 3, two wrong tries answer wrong, the third answers locked and removes
    // the code, and a fourth gets none.
    if (++failures_ < maxFailures_) return Verdict::wrong;
    current_.reset();
    failures_ = 0;
    return Verdict::locked;
}

void PairingCodeBox::clear() {
    std::lock_guard guard(lock_);
    current_.reset();
    failures_ = 0;
}

std::optional<PairingCodeBox::Code> PairingCodeBox::activeCode(Clock::time_point now) const {
    std::lock_guard guard(lock_);
    if (current_ && now < current_->expiresAt) return current_;
    return std::nullopt;
}

std::string PairingCodeBox::randomCode() {
    // Rejection sampling: 32-bit draws at or above the largest multiple of 10^6 are thrown
    // away so that every code is equally likely.
    constexpr std::uint64_t range = 1000000;
    // 4294967296 / 1000000 * 1000000 is 4294000000, so only the top 967296 values are drawn again.
    constexpr std::uint64_t limit = (std::uint64_t{1} << 32) / range * range;
    std::uint64_t value = 0;
    do {
        Bytes r = crypto::randomBytes(4);
        value = (std::uint64_t{r[0]} << 24) | (std::uint64_t{r[1]} << 16) |
                (std::uint64_t{r[2]} << 8) | std::uint64_t{r[3]};
    } while (value >= limit);
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % range));
    return text;
}

bool PairingCodeBox::constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

}  // namespace veltrimora
