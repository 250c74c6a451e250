#pragma once

#include <atomic>
#include <cstddef>

namespace veltrimora {

// The memory that the request bodies still being received on one server may take in all. A
// body takes its announced length when its head is read and gives it back once it is complete
// (it is then the handler's) or its connection ends, so that many bodies announced large and
// sent slowly cannot hold more than this between them. Safe to use from any thread: the
// server's connections may run on loops of their own.
class BodyBudget {
  public:
    explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}

    // Takes `bytes` when they fit what is left; answers whether they did.
    bool take(std::size_t bytes) {
        std::size_t used = used_.load();
        do {
            if (bytes > capacity_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes));
        return true;
    }
    void give(std::size_t bytes) { used_.fetch_sub(bytes); }

  private:
    const std::size_t capacity_;
    std::atomic<std::size_t> used_{0};
};

}  // namespace veltrimora
