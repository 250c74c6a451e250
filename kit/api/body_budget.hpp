#pragma once

#include <cstddef>

namespace veltrimora {

// The memory that the request bodies still being received on one server may take in all. A
// body takes its announced length when its head is read and gives it back once it is complete
// (it is then the handler's) or its connection ends, so that many bodies announced large and
// sent slowly cannot hold more than this between them. Not thread-safe: the server's
// connections use it on the server's strand.
class BodyBudget {
  public:
    explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}

    // Takes `bytes` when they fit what is left; answers whether they did.
    bool take(std::size_t bytes) {
        if (bytes > capacity_ - used_) return false;
        used_ += bytes;
        return true;
    }
    void give(std::size_t bytes) { used_ -= bytes; }

  private:
    std::size_t capacity_;
    std::size_t used_ = 0;
};

}  // namespace veltrimora
