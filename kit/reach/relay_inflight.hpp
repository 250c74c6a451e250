#pragma once

// One request that the relay client is forwarding: its task and, for a stream, the way to end the
// stream's reply from outside. Cancelling runs at most once.

#include <functional>
#include <memory>
#include <mutex>

namespace veltrimora {

class RelayTask;

class RelayInflight final {
  public:
    // Keeps the forward task, or cancels it at once when the entry was cancelled first.
    void attach(std::shared_ptr<RelayTask> task);
    // The first call marks the entry, runs the cancel handler and then cancels the task; later
    // calls do nothing.
    void cancel();
    bool isCancelled() const;
    // Keeps `handler` for a cancellation to come; answers false, keeping nothing, when the entry
    // is already cancelled.
    bool setCancelHandler(std::function<void()> handler);

  private:
    mutable std::mutex lock_;
    bool cancelled_ = false;
    std::shared_ptr<RelayTask> task_;
    std::function<void()> cancelHandler_;
};

}  // namespace veltrimora
