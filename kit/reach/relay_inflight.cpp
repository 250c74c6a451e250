/*
 * Ties a request's task and cancel handler to one cancelled flag under a mutex, so that cancel may
 * come before or after attach and setCancelHandler.
 */
#include "kit/reach/relay_inflight.hpp"

#include "kit/reach/relay_task.hpp"

namespace veltrimora {

void RelayInflight::attach(std::shared_ptr<RelayTask> task) {
    {
        std::lock_guard guard(lock_);
        if (!cancelled_) {
            task_ = std::move(task);
            return;
        }
    }
    // Reached only when cancel came first and so found no task to stop.
    if (task) task->cancel();
}

void RelayInflight::cancel() {
    std::shared_ptr<RelayTask> task;
    std::function<void()> handler;
    {
        std::lock_guard guard(lock_);
        if (cancelled_) return;
        cancelled_ = true;
        task = std::move(task_);
        handler = std::move(cancelHandler_);
    }
    // Both run outside the lock, so either may call back into this entry without deadlock.
    if (handler) handler();
    if (task) task->cancel();
}

bool RelayInflight::isCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

bool RelayInflight::setCancelHandler(std::function<void()> handler) {
    std::lock_guard guard(lock_);
    if (cancelled_) return false;
    cancelHandler_ = std::move(handler);
    return true;
}

}  // namespace veltrimora
