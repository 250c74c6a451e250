#pragma once

// A deadline that moves with nearly every read or request at no timer operation: one timer
// waits for the earliest time the deadline may be due and, when it fires, looks at the deadline
// as it is then, waiting again if it moved later. Used by the LAN server's connections and the
// hub client's transfers; Asio's timer comes along, so only their implementation files and
// internal headers include this.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace veltrimora {

// Not thread-safe: used on the executor it is given, which also runs `due`.
class MovingDeadline {
  public:
    using Clock = std::chrono::steady_clock;

    // `due` runs once a deadline set here has passed, while it is still set.
    MovingDeadline(const boost::asio::any_io_executor& executor, std::function<void()> due);

    // Due at `until`. A wait that begins here holds `owner` (whose member this is) weakly, so
    // that nothing is called once it is gone.
    template <typename Owner>
    void set(Clock::time_point until, Owner& owner) {
        deadline_ = until;
        // A wait already due no later than the deadline looks at it again when it fires.
        if (!waitingFor_ || *waitingFor_ > until) wait(until, owner.weak_from_this());
    }
    // No deadline; a wait in progress finds none.
    void clear() { deadline_.reset(); }
    // No deadline and no wait.
    void cancel();

  private:
    void wait(Clock::time_point until, std::weak_ptr<const void> owner);

    boost::asio::steady_timer timer_;
    std::function<void()> due_;
    std::optional<Clock::time_point> deadline_;
    std::optional<Clock::time_point> waitingFor_;  // what the timer waits for, if it waits
    std::uint64_t generation_ = 0;
};

}  // namespace veltrimora
