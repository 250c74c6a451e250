// The show-window request on a real session bus. scripts/run-tests runs the suite inside a
// private bus (scripts/with-keyring), where these tests must pass; elsewhere they skip.

#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "kit/app/show_window_notifier.hpp"
#include "kit/support/tests/show_window_bus_lock.hpp"

namespace veltrimora {
namespace {

using testing::RunningCopy;
using testing::ShowWindowListener;

class SessionBus : public ::testing::Test {
  protected:
    void SetUp() override {
        listener = ShowWindowListener::connect();
        if (listener) return;
        if (testing::insidePrivateSession()) {
            FAIL() << "VELTRIMORA_KEYRING_TESTS=1 promises a session bus, but none answers";
        }
        GTEST_SKIP() << "needs a session bus: run under scripts/with-keyring";
    }
    const testing_support::ShowWindowBusLock busLock;  // taken before the listener connects
    std::unique_ptr<ShowWindowListener> listener;
};

// One test on purpose: nothing else in the suite sends the request, so what the listener hears
// comes from here.
TEST_F(SessionBus, TheRequestReachesTheRunningCopyAndTheSecondLaunchEnds) {
    // Sent from this process: on the bus before post() returns.
    SessionBusShowWindowNotifier notifier;
    EXPECT_TRUE(notifier.post());
    EXPECT_TRUE(listener->heard());

    // A second launch while a first copy holds the lock hands over and exits with status 0.
    // The copies run an executable of their own, so no copy of another test is theirs.
    testing::TempFolder temp;
    const auto program = temp.path() / "application";
    std::filesystem::copy_file(VELTRIMORA_APPKIT_COPY, program);
    const std::string file = (temp.path() / "Veltrimora" / "app.lock").string();
    RunningCopy first({"guard", file, "0.2"}, program);
    ASSERT_EQ(first.readLine(), "goes on holding the lock");
    RunningCopy second({"guard", file, "0.2"}, program);
    EXPECT_EQ(second.readLine(), std::nullopt) << "it must not go on";
    EXPECT_EQ(second.finish(), (Termination{0, false}));
    EXPECT_TRUE(listener->heard());
    EXPECT_EQ(first.finish(), (Termination{0, false}));
}

TEST(SessionBusShowWindowNotifier, WithoutABusNothingIsSentAndNothingFails) {
    testing::TempFolder temp;
    // Another process: the bus library keeps the first session address a process used.
    RunningCopy copy({"notify", "-", "-"}, VELTRIMORA_APPKIT_COPY,
                     testing::environmentWith("DBUS_SESSION_BUS_ADDRESS",
                                              "unix:path=" + (temp.path() / "none").string()));
    EXPECT_EQ(copy.readLine(), "not sent");
    EXPECT_EQ(copy.finish(), (Termination{0, false}));
}

}  // namespace
}  // namespace veltrimora
