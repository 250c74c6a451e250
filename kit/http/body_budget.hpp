#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace veltrimora {

// The memory that the request bodies still being received on one server may take in all, and
// the part of it that the bodies from one client address may take. A body takes the bytes that
// have really arrived of it, as they arrive, and gives them back once it is complete (it is then
// the handler's) or its connection ends, so that bodies announced large and sent slowly hold
// only what they sent, and one host cannot take the room that the others' bodies need. Safe to
// use from any thread: the server's connections may run on loops of their own.
class BodyBudget {
  public:
    BodyBudget(std::size_t capacity, std::size_t addressShare)
        : capacity_(capacity), addressShare_(addressShare) {}

    // What the bodies from one client address hold; shared by that address's connections.
    class Account {
      public:
        explicit Account(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}

        // Takes `bytes` when they fit both what is left of the address's share and of the
        // budget; answers whether they did.
        bool take(std::size_t bytes) {
            if (!takeFrom(used_, budget_->addressShare_, bytes)) return false;
            if (takeFrom(budget_->used_, budget_->capacity_, bytes)) return true;
            used_.fetch_sub(bytes);
            return false;
        }
        void give(std::size_t bytes) {
            used_.fetch_sub(bytes);
            budget_->used_.fetch_sub(bytes);
        }

      private:
        const std::shared_ptr<BodyBudget> budget_;
        std::atomic<std::size_t> used_{0};
    };

    // What all bodies hold now.
    std::size_t used() const { return used_.load(); }

  private:
    static bool takeFrom(std::atomic<std::size_t>& used, std::size_t capacity, std::size_t bytes) {
        std::size_t now = used.load();
        do {
            if (now > capacity || bytes > capacity - now) return false;
        } while (!used.compare_exchange_weak(now, now + bytes));
        return true;
    }

    const std::size_t capacity_;
    const std::size_t addressShare_;
    std::atomic<std::size_t> used_{0};
};

}  // namespace veltrimora
