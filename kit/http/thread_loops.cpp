/*
 * Runs a set of single-threaded event loops and shuts them down in stages. A work guard keeps an
 * idle run() from returning. stop() drops the guards, waits up to the drain time for finished_ to
 * rise, then stops the loops and joins their threads.
 */
#include "kit/http/thread_loops.hpp"

#include <algorithm>

namespace veltrimora {
namespace asio = boost::asio;

ThreadLoops::ThreadLoops(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        auto loop = std::make_unique<Loop>();
        // The thread refers to the heap object, whose address stays the same while loops_ grows
        // and the unique_ptr moves.
        Loop& running = *loop;
        loop->thread = std::thread([this, &running] {
            running.io.run();
            std::lock_guard guard(lock_);
            ++finished_;
            changed_.notify_all();
        });
        loops_.push_back(std::move(loop));
    }
}

ThreadLoops::~ThreadLoops() {
    stop();
}

std::vector<asio::any_io_executor> ThreadLoops::executors() const {
    std::vector<asio::any_io_executor> all;
    all.reserve(loops_.size());
    for (const auto& loop : loops_)
        all.push_back(loop->io.get_executor());
    return all;
}

void ThreadLoops::stop(std::chrono::steady_clock::duration drain) {
    const auto self = std::this_thread::get_id();
    const bool onLoop = std::any_of(loops_.begin(), loops_.end(), [self](const auto& loop) {
        return loop->thread.get_id() == self;
    });
    for (auto& loop : loops_)
        loop->work.reset();
    {
        // A loop whose queue is empty ends by itself once its work guard is gone.
        std::unique_lock guard(lock_);
        // A loop that calls stop() cannot return from its own run() meanwhile, so it is not waited
        // for: with three loops, two finishes are enough.
        const std::size_t others = loops_.size() - (onLoop ? 1 : 0);
        changed_.wait_for(guard, drain, [&] { return finished_ >= others; });
    }
    for (auto& loop : loops_) {
        loop->io.stop();
        if (!loop->thread.joinable()) continue;
        if (loop->thread.get_id() == self)
            loop->thread.detach();
        else
            loop->thread.join();
    }
}

}  // namespace veltrimora
