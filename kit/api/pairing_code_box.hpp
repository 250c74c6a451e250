#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace veltrimora {

// The one pairing code on offer and the judge of codes that phones submit. A code is single
// use: a right answer, an expiry noticed by a check, or too many wrong tries take it away.
// Callers pass the current time, so tests drive the clock.
class PairingCodeBox final {
  public:
    using Clock = std::chrono::system_clock;
    using Seconds = std::chrono::duration<double>;

    struct Code {
        std::string code;  // the digits as shown to the user
        Clock::time_point expiresAt;
        friend bool operator==(const Code&, const Code&) = default;
    };

    enum class Verdict { ok, none, expired, wrong, locked };

    PairingCodeBox(Seconds ttl, int maxFailures, std::function<std::string()> makeCode);
    PairingCodeBox(const PairingCodeBox&) = delete;
    PairingCodeBox& operator=(const PairingCodeBox&) = delete;

    Seconds ttl() const { return ttl_; }
    int maxFailures() const { return maxFailures_; }

    // A new code valid until now + ttl; replaces any code on offer and its failure count.
    Code issue(Clock::time_point now);
    Verdict check(std::string_view submitted, Clock::time_point now);
    void clear();
    // The code on offer while now is before its expiry; changes nothing.
    std::optional<Code> activeCode(Clock::time_point now) const;

    // Six decimal digits, leading zeros kept, uniform over 000000-999999 from the system's
    // secure random source.
    static std::string randomCode();
    // Compares every byte when the lengths match, so the time does not reveal where a wrong
    // code first differs.
    static bool constantTimeEqual(std::string_view a, std::string_view b);

  private:
    const Seconds ttl_;
    const int maxFailures_;
    mutable std::mutex lock_;
    std::optional<Code> current_;
    int failures_ = 0;
    const std::function<std::string()> makeCode_;
};

}  // namespace veltrimora
