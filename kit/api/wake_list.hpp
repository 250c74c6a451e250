#pragma once

// Coroutines that wait for room to come free (in a budget, in a queue) and the one that frees
// it: whoever frees room wakes every waiter, and each waiter looks again under its owner's lock.
// A wake that comes before its waiter waits is kept, so none is lost between the look and the
// wait. Safe from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace veltrimora {

class WakeList {
  public:
    using Clock = std::chrono::steady_clock;
    struct Waiter;

    // Enter the list before looking for room, so that room freed meanwhile wakes this waiter.
    // The waiter leaves the list when the answer is dropped; it waits on `executor`, its own.
    class Entry {
      public:
        Entry(WakeList& list, std::shared_ptr<Waiter> waiter);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        // True once woken (or already woken since the last wait), false when `deadline` passed
        // first. Without a deadline it waits until woken.
        boost::asio::awaitable<bool> wait(std::optional<Clock::time_point> deadline);

      private:
        WakeList& list_;
        std::shared_ptr<Waiter> waiter_;
    };

    std::unique_ptr<Entry> enter(const boost::asio::any_io_executor& executor);
    void wakeAll();

  private:
    std::mutex lock_;
    std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace veltrimora
