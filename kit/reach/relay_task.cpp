#include "kit/reach/relay_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>

namespace veltrimora {
namespace asio = boost::asio;

// The signal and `done` are touched on the strand only, so a cancellation is never emitted into
// a coroutine that has already ended.
struct RelayTask::Control {
    explicit Control(asio::strand<asio::any_io_executor> strand) : strand(std::move(strand)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    bool done = false;
};

namespace {

asio::awaitable<void> runBody(RelayTask::Body body, std::shared_ptr<RelayTask> task) {
    // The task reads its own flag between waits; a cancelled wait is no error of its own.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await body(std::move(task));
}

}  // namespace

std::shared_ptr<RelayTask> RelayTask::spawn(const asio::any_io_executor& executor, Body body,
                                            Counter live) {
    auto control = std::make_shared<Control>(asio::make_strand(executor));
    auto task = std::make_shared<RelayTask>(control);
    if (live) live->fetch_add(1);
    asio::co_spawn(control->strand, runBody(std::move(body), task),
                   asio::bind_cancellation_slot(
                       control->signal.slot(),
                       asio::bind_executor(control->strand, [control, live](std::exception_ptr) {
                           control->done = true;
                           if (live) live->fetch_sub(1);
                       })));
    return task;
}

void RelayTask::cancel() {
    if (cancelled_.exchange(true)) return;
    asio::post(control_->strand, [control = control_] {
        if (!control->done) control->signal.emit(asio::cancellation_type::terminal);
    });
}

asio::awaitable<void> RelayTask::sleep(double seconds) {
    if (isCancelled()) co_return;
    // Even a wait of nothing goes through the timer, so a loop of them never starves the strand.
    // About thirty years is long enough for any wait and short enough for the clock's range.
    const double capped = seconds > 0 ? std::min(seconds, 1e9) : 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(capped)));
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)error;  // cut short by the cancellation: the caller reads the flag
}

}  // namespace veltrimora
