#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace veltrimora {

// Loops of one thread each. Work handed to one of them stays on its thread from start to end:
// a connection served there, with the hub call it makes, wakes no other thread on its way, which
// on one shared loop of several threads costs a hand-over at every step. The threads start idle
// and end in stop().
class ThreadLoops {
  public:
    explicit ThreadLoops(std::size_t count);
    // Stops the loops without letting queued work finish.
    ~ThreadLoops();
    ThreadLoops(const ThreadLoops&) = delete;
    ThreadLoops& operator=(const ThreadLoops&) = delete;

    // The loops' executors, one for each loop.
    std::vector<boost::asio::any_io_executor> executors() const;

    // Lets the work already queued finish for up to `drain`, then stops every loop and ends its
    // thread. A stop from one of the loops' own threads leaves that thread to end by itself.
    // Any number of calls.
    void stop(std::chrono::steady_clock::duration drain = std::chrono::seconds(0));

  private:
    struct Loop {
        boost::asio::io_context io{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
            io.get_executor()};
        std::thread thread;
    };

    std::vector<std::unique_ptr<Loop>> loops_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t finished_ = 0;  // loops whose run() has returned
};

}  // namespace veltrimora
