/*
 * Hands failures from one thread to a callback, keeping either unread failures or a parked reader,
 * never both. One mutex guards all state. Readers run after it is released, so they can call next
 * again without deadlock.
 */
#include "kit/reach/failure_stream.hpp"

#include <utility>

namespace veltrimora {

void FailureStream::yield(std::error_code failure) {
    Reader reader;
    {
        std::lock_guard guard(lock_);
        if (finished_) return;
        if (waiting_) {
            reader = std::exchange(waiting_, nullptr);
        } else {
            // A fifth unread failure pushes out the first.
            if (buffer_.size() == capacity) buffer_.pop_front();
            buffer_.push_back(failure);
            return;
        }
    }
    reader(failure);
}

void FailureStream::finish() {
    Reader reader;
    {
        std::lock_guard guard(lock_);
        if (finished_) return;
        finished_ = true;
        reader = std::exchange(waiting_, nullptr);
    }
    if (reader) reader(std::nullopt);
}

void FailureStream::next(Reader reader) {
    std::optional<std::error_code> ready;
    {
        std::unique_lock guard(lock_);
        if (!buffer_.empty()) {
            ready = buffer_.front();
            buffer_.pop_front();
        } else if (!finished_) {
            waiting_ = std::move(reader);
            return;
        }
    }
    // An empty ready here means finished and drained.
    reader(ready);
}

}  // namespace veltrimora
