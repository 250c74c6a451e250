/*
 * Each wait and each cancel takes a new generation number, so a handler already queued for a
 * replaced wait finds itself stale and touches nothing.
 */
#include "kit/http/moving_deadline.hpp"

#include <utility>

namespace veltrimora {

MovingDeadline::MovingDeadline(const boost::asio::any_io_executor& executor,
                               std::function<void()> due)
    : timer_(executor), due_(std::move(due)) {}

void MovingDeadline::cancel() {
    ++generation_;
    deadline_.reset();
    waitingFor_.reset();
    timer_.cancel();
}

void MovingDeadline::wait(Clock::time_point until, std::weak_ptr<const void> owner) {
    const auto generation = ++generation_;
    waitingFor_ = until;
    // Setting the time ends a wait still pending; its handler finds an older generation.
    timer_.expires_at(until);
    timer_.async_wait(
        [this, owner = std::move(owner), generation](boost::system::error_code error) {
            // Locked before any member is read, since they die with the owner; held also keeps it
            // alive through due_.
            const auto held = owner.lock();
            if (!held || generation_ != generation) return;
            // Reset before due_ runs, or a later deadline set from there would start no wait.
            waitingFor_.reset();
            if (error || !deadline_) return;
            if (Clock::now() < *deadline_) {
                wait(*deadline_, owner);
                return;
            }
            due_();
        });
}

}  // namespace veltrimora
