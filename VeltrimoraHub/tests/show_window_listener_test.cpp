#include "VeltrimoraHub/show_window_listener.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>

#include "kit/app/show_window_notifier.hpp"
#include "kit/support/tests/show_window_bus_lock.hpp"

namespace veltrimora {
namespace {

using namespace std::chrono_literals;

constexpr int patienceMs = 10000;

// What a second launch sends, heard by the running copy: the sender is the launch guard's own.
TEST(ShowWindowListener, HearsTheRequestOfASecondLaunch) {
    const testing_support::ShowWindowBusLock busLock;
    ShowWindowListener listener;
    if (!listener.isListening()) GTEST_SKIP() << "no session bus (scripts/with-keyring gives one)";
    QSignalSpy requested(&listener, &ShowWindowListener::showWindowRequested);

    ASSERT_TRUE(SessionBusShowWindowNotifier().post());
    ASSERT_TRUE(requested.wait(patienceMs));
    ASSERT_TRUE(SessionBusShowWindowNotifier(2s, "launcher-token_42").post());
    ASSERT_TRUE(requested.wait(patienceMs));
    ASSERT_EQ(requested.count(), 2);
    EXPECT_EQ(requested.at(0).at(0).toString(), QString());
    EXPECT_EQ(requested.at(1).at(0).toString(), QStringLiteral("launcher-token_42"));
}

// Another program on the bus sends a signal of that member name from another object or
// interface: only the application's own signal raises the window.
TEST(ShowWindowListener, TakesOnlyTheApplicationsOwnSignal) {
    const testing_support::ShowWindowBusLock busLock;
    ShowWindowListener listener;
    if (!listener.isListening()) GTEST_SKIP() << "no session bus (scripts/with-keyring gives one)";
    QSignalSpy requested(&listener, &ShowWindowListener::showWindowRequested);

    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString path = QStringLiteral("/jp/pildu/veltrimora/mac");
    const QString interface = QStringLiteral("jp.pildu.veltrimora.mac");
    const QString member = QStringLiteral("showWindow");
    struct Foreign {
        QString path, interface;
    };
    for (const Foreign& foreign : {Foreign{QStringLiteral("/"), interface},
                                   Foreign{QStringLiteral("/jp/pildu/veltrimora"), interface},
                                   Foreign{QStringLiteral("/other/app"), interface},
                                   Foreign{path, QStringLiteral("org.example.other")}}) {
        ASSERT_TRUE(bus.send(QDBusMessage::createSignal(foreign.path, foreign.interface, member)));
    }
    // A token that no desktop gives is not passed on.
    QDBusMessage odd = QDBusMessage::createSignal(path, interface, member);
    odd << QString(600, QLatin1Char('x'));
    ASSERT_TRUE(bus.send(odd));
    ASSERT_TRUE(SessionBusShowWindowNotifier().post());

    // One connection's signals arrive in order: the foreign ones came first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return requested.count() == 2; }, patienceMs));
    EXPECT_EQ(requested.at(0).at(0).toString(), QString());
    QCoreApplication::processEvents();
    EXPECT_EQ(requested.count(), 2);
}

TEST(ShowWindowListener, TakesAFewRequestsAtATimeAndDropsTheRest) {
    const testing_support::ShowWindowBusLock busLock;
    // A window far longer than the test, so that every request after the third is too fast.
    ShowWindowListener listener(ShowWindowListener::Options{3, std::chrono::hours(1)});
    if (!listener.isListening()) GTEST_SKIP() << "no session bus (scripts/with-keyring gives one)";
    QSignalSpy requested(&listener, &ShowWindowListener::showWindowRequested);

    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(SessionBusShowWindowNotifier().post());
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener.dropped() == 17; }, patienceMs))
        << listener.dropped();
    EXPECT_EQ(requested.count(), 3);

    // Once the window has passed, requests are taken again.
    ShowWindowListener later(ShowWindowListener::Options{1, std::chrono::milliseconds(0)});
    QSignalSpy laterRequested(&later, &ShowWindowListener::showWindowRequested);
    ASSERT_TRUE(SessionBusShowWindowNotifier().post());
    ASSERT_TRUE(SessionBusShowWindowNotifier().post());
    EXPECT_TRUE(QTest::qWaitFor([&] { return laterRequested.count() == 2; }, patienceMs));
}

}  // namespace
}  // namespace veltrimora
