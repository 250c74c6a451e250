/*
 * Lets coroutines sleep until someone calls wakeAll or their deadline passes. Each Entry shares a
 * Waiter with the list, and both kinds of wake arrive through that Waiter's one-place channel,
 * told apart by their error code. The mutex guards only the list of waiters, never a wait.
 */
#include "kit/api/wake_list.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

namespace veltrimora {
namespace asio = boost::asio;

struct WakeList::Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : wakes(executor, 1) {}
    // One place: a second wake before the waiter looks says nothing new.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wakes;
};

WakeList::Entry::Entry(WakeList& list, std::shared_ptr<Waiter> waiter)
    : list_(list), waiter_(std::move(waiter)) {}

WakeList::Entry::~Entry() {
    // The entry refers back to its list, so the list must outlive it.
    std::lock_guard guard(list_.lock_);
    list_.waiters_.remove(waiter_);
}

asio::awaitable<bool> WakeList::Entry::wait(std::optional<Clock::time_point> deadline) {
    // A kept wake is taken first, so it counts even when the deadline has already passed.
    if (waiter_->wakes.try_receive([](boost::system::error_code) {})) co_return true;
    if (deadline && Clock::now() >= *deadline) co_return false;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The deadline sends a wake of its own, marked so that the waiter tells it apart.
    asio::steady_timer timer(executor);
    if (deadline) {
        timer.expires_at(*deadline);
        // The handler holds the waiter itself, because it may run after the entry is gone. A
        // cancelled timer reports an error and sends nothing.
        timer.async_wait([waiter = waiter_](boost::system::error_code error) {
            if (!error) waiter->wakes.try_send(asio::error::timed_out);
        });
    }
    // as_tuple hands the error over as a value; without it the deadline's mark would be thrown as
    // an exception.
    auto [error] = co_await waiter_->wakes.async_receive(asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    co_return error != asio::error::timed_out;
}

std::unique_ptr<WakeList::Entry> WakeList::enter(const asio::any_io_executor& executor) {
    auto waiter = std::make_shared<Waiter>(executor);
    {
        std::lock_guard guard(lock_);
        waiters_.push_back(waiter);
    }
    return std::make_unique<Entry>(*this, std::move(waiter));
}

void WakeList::wakeAll() {
    std::vector<std::shared_ptr<Waiter>> waking;
    {
        std::lock_guard guard(lock_);
        // The copied pointers keep each waiter alive while the wakes are sent outside the lock,
        // even if its entry leaves meanwhile.
        waking.assign(waiters_.begin(), waiters_.end());
    }
    // try_send does not block: with the one place taken, the new wake is simply dropped.
    for (const auto& waiter : waking)
        waiter->wakes.try_send(boost::system::error_code{});
}

}  // namespace veltrimora
