#include "VeltrimoraHub/show_window_listener.hpp"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "kit/app/show_window_notifier.hpp"

namespace veltrimora {
namespace {

// What a second launch sends, heard by the running copy: the sender is the launch guard's own.
TEST(ShowWindowListener, HearsTheRequestOfASecondLaunch) {
    ShowWindowListener listener;
    if (!listener.isListening()) GTEST_SKIP() << "no session bus (scripts/with-keyring gives one)";
    QSignalSpy requested(&listener, &ShowWindowListener::showWindowRequested);

    ASSERT_TRUE(SessionBusShowWindowNotifier().post());
    ASSERT_TRUE(requested.wait(10000));
    ASSERT_TRUE(SessionBusShowWindowNotifier().post());
    ASSERT_TRUE(requested.wait(10000));
    EXPECT_EQ(requested.count(), 2);
}

}  // namespace
}  // namespace veltrimora
