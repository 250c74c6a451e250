/*
 * Checks what OrderlyQuit answers to a quit request and when it lets the application end. The
 * first request calls the given function once for a stop operation: an empty one ends the matter
 * at once, a real one runs on another thread and mayTerminate follows when it is over.
 * BlockingRuntime holds that stop open, so the tests can look at the time in between. The signal
 * after a stop arrives through the event loop, so the tests run it before they count.
 */
#include "VeltrimoraHub/orderly_quit.hpp"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace veltrimora {
namespace {

using Reply = OrderlyQuit::Reply;

// Only a failing test waits this long; the wait ends as soon as the signal comes.
constexpr int guardMilliseconds = 10000;

// A runtime stand-in whose stop blocks until the test lets it go, and records where it ran.
class BlockingRuntime {
  public:
    // The operation keeps a pointer to this object, so the runtime must outlive it. The tests
    // declare it before the OrderlyQuit that runs the operation.
    OrderlyQuit::StopOperation detach() {
        ++detached;
        return [this] {
            std::unique_lock lock(mutex_);
            stopThread = std::this_thread::get_id();
            ++stops;
            // Waiting gives up the mutex, so release() can take it. The flag keeps a release that
            // comes before the wait from being lost.
            released_.wait(lock, [this] { return release_; });
            stopReturned = true;
        };
    }
    void release() {
        std::lock_guard lock(mutex_);
        release_ = true;
        released_.notify_all();
    }

    std::atomic<int> detached{0};
    std::atomic<int> stops{0};
    std::atomic<bool> stopReturned{false};
    // Not atomic, so it is read only after mayTerminate has arrived.
    std::thread::id stopThread;

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
};

TEST(OrderlyQuit, WithoutRuntimeTheApplicationMayEndAtOnce) {
    int detached = 0;
    OrderlyQuit quit([&detached] {
        ++detached;
        return OrderlyQuit::StopOperation();
    });
    QSignalSpy mayTerminate(&quit, &OrderlyQuit::mayTerminate);

    EXPECT_EQ(quit.requestQuit(), Reply::terminateNow);
    EXPECT_TRUE(quit.terminating());
    // Already emitted inside requestQuit, with no event loop run in between.
    EXPECT_EQ(mayTerminate.count(), 1);

    // A quit is under way already: the answer is "later" and nothing new starts.
    EXPECT_EQ(quit.requestQuit(), Reply::terminateLater);
    QCoreApplication::processEvents();
    EXPECT_EQ(mayTerminate.count(), 1);
    EXPECT_EQ(detached, 1);
}

TEST(OrderlyQuit, TheRuntimeStopsOffTheGuiThreadBeforeTheApplicationMayEnd) {
    BlockingRuntime runtime;
    OrderlyQuit quit([&runtime] { return runtime.detach(); });
    QSignalSpy mayTerminate(&quit, &OrderlyQuit::mayTerminate);

    EXPECT_EQ(quit.requestQuit(), Reply::terminateLater);
    // While the stop runs the GUI thread is free, and further requests start nothing.
    for (int i = 0; i < 20 && runtime.stops == 0; ++i)
        QThread::msleep(10);
    EXPECT_EQ(quit.requestQuit(), Reply::terminateLater);
    QCoreApplication::processEvents();
    EXPECT_EQ(mayTerminate.count(), 0);

    runtime.release();
    ASSERT_TRUE(mayTerminate.wait(guardMilliseconds));
    EXPECT_TRUE(runtime.stopReturned);
    EXPECT_NE(runtime.stopThread, std::this_thread::get_id());
    EXPECT_EQ(runtime.detached, 1);
    EXPECT_EQ(runtime.stops, 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(mayTerminate.count(), 1);
}

// The exception must not leave the stop's thread, nor keep the signal from coming.
TEST(OrderlyQuit, AStopThatFailsStillLetsTheApplicationEnd) {
    OrderlyQuit quit(
        [] { return OrderlyQuit::StopOperation([] { throw std::runtime_error("stop failed"); }); });
    QSignalSpy mayTerminate(&quit, &OrderlyQuit::mayTerminate);
    EXPECT_EQ(quit.requestQuit(), Reply::terminateLater);
    EXPECT_TRUE(mayTerminate.wait(guardMilliseconds));
}

TEST(OrderlyQuit, DestroyedDuringTheStopItWaitsForTheStopToReturn) {
    BlockingRuntime runtime;
    {
        OrderlyQuit quit([&runtime] { return runtime.detach(); });
        quit.requestQuit();
        // The destructor blocks this thread, so the release has to come from another one.
        std::thread releaser([&runtime] {
            QThread::msleep(50);
            runtime.release();
        });
        releaser.detach();
    }
    // Would still be false if the destructor had not waited out the 50 milliseconds.
    EXPECT_TRUE(runtime.stopReturned);
    // The emission posted by the finished stop has no receiver any more.
    QCoreApplication::processEvents();
}

}  // namespace
}  // namespace veltrimora
