/*
 * Raises real signals in the test process to check that a live QuitSignals turns each into one Qt
 * signal carrying its number, and that its destruction reinstates the handler set before it.
 */
#include "VeltrimoraHub/quit_signals.hpp"

#include <signal.h>
#include <string.h>

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace veltrimora {
namespace {

class QuitSignalsTaken : public ::testing::TestWithParam<int> {};

TEST_P(QuitSignalsTaken, ArriveOnTheEventLoopAsOneRequest) {
    QuitSignals signals_;
    QSignalSpy received(&signals_, &QuitSignals::received);
    ASSERT_EQ(::raise(GetParam()), 0);
    // The spy's wait counts only emissions made after it begins, so one made inside raise() would
    // fail here.
    ASSERT_TRUE(received.wait(10000));
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received.at(0).at(0).toInt(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignalsTaken,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

std::atomic<int> earlierHandlerCalls{0};
extern "C" void earlierHandler(int) {
    ++earlierHandlerCalls;
}

TEST(QuitSignals, GivesTheEarlierHandlersBackWhenDestroyed) {
    struct sigaction earlier {
    }, before{};
    earlier.sa_handler = earlierHandler;
    sigemptyset(&earlier.sa_mask);
    ASSERT_EQ(::sigaction(SIGTERM, &earlier, &before), 0);
    { QuitSignals signals_; }
    ::raise(SIGTERM);
    // raise() returns only after the handler has run, so the count is readable at once.
    EXPECT_EQ(earlierHandlerCalls, 1);
    ::sigaction(SIGTERM, &before, nullptr);
}

}  // namespace
}  // namespace veltrimora
