#pragma once

// The failures of a running listener, from the server's thread to the keeper's run. It keeps
// only the newest few unread failures: a burst of reports cannot pile up, and the run learns
// of the latest. Finishing it ends the stream for its reader once the buffer is read; whatever
// comes after a finish is dropped.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>

namespace veltrimora {

class FailureStream {
  public:
    static constexpr std::size_t capacity = 4;

    // A failure, or nothing once the stream is finished and read out.
    using Reader = std::function<void(std::optional<std::error_code>)>;

    void yield(std::error_code failure);
    void finish();
    // Hands the next failure to `reader`: at once (on the caller's thread) when one is buffered
    // or the stream has ended, else on the thread of the yield or finish that brings it. One
    // reader at a time.
    void next(Reader reader);

  private:
    std::mutex lock_;
    std::deque<std::error_code> buffer_;
    bool finished_ = false;
    Reader waiting_;
};

}  // namespace veltrimora
