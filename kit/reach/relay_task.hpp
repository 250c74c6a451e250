#pragma once

// A coroutine started on a strand of its own that any thread may cancel. The flag is read by the
// coroutine between waits; the cancellation, emitted on the task's strand, cuts short the wait in
// progress (a sleep, a channel, a nested service call) without racing it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace veltrimora {

class RelayTask final : public std::enable_shared_from_this<RelayTask> {
  public:
    using Body = std::function<boost::asio::awaitable<void>(std::shared_ptr<RelayTask>)>;
    using Counter = std::shared_ptr<std::atomic<std::size_t>>;

    // Starts `body` at once. `live`, when given, counts the task until its coroutine has ended
    // and let go of everything it held.
    static std::shared_ptr<RelayTask> spawn(const boost::asio::any_io_executor& executor, Body body,
                                            Counter live = nullptr);

    // Any thread, any number of times.
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }

    // Sleeps inside the task's own coroutine; returns early, without error, once it is cancelled.
    boost::asio::awaitable<void> sleep(double seconds);

    struct Control;
    explicit RelayTask(std::shared_ptr<Control> control) : control_(std::move(control)) {}

  private:
    std::atomic<bool> cancelled_{false};
    std::shared_ptr<Control> control_;
};

}  // namespace veltrimora
