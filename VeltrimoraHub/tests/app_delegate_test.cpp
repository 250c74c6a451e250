#include "VeltrimoraHub/app_delegate.hpp"

#include <QCoreApplication>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "VeltrimoraHub/hub_controller.hpp"
#include "VeltrimoraHub/tests/controller_test_support.hpp"
#include "VeltrimoraHub/tests/view_test_support.hpp"
#include "VeltrimoraHub/title_strip.hpp"
#include "VeltrimoraHub/welcome_view.hpp"
#include "VeltrimoraHub/wrapped_label.hpp"
#include "kit/app/show_window_notifier.hpp"
#include "kit/reach/port_probe.hpp"
#include "kit/support/tests/show_window_bus_lock.hpp"

namespace veltrimora {
namespace {

using namespace veltrimora::testing;

// A welcome content of a fixed measured size that records how to close and resize its window.
class FakeWelcome final : public QWidget {
  public:
    FakeWelcome(QSize measured, std::function<void()> close, std::function<void(QSize)> onSize)
        : measured_(measured), close(std::move(close)), onSize(std::move(onSize)) {}
    QSize sizeHint() const override { return measured_; }

    QSize measured_;
    std::function<void()> close;
    std::function<void(QSize)> onSize;
};

class Delegate : public ::testing::Test {
  protected:
    // A delegate whose controller has no runtime (or the given one) and whose welcome content
    // measures `measured`.
    std::unique_ptr<AppDelegate> makeDelegate(
        QSize measured = QSize(640, 480),
        HubController::RuntimeMaker runtime = [] { return std::shared_ptr<HubRuntime>(); }) {
        AppDelegate::Options options;
        options.settings = settings;
        options.showsOnDisplay = [this] { return onDisplay; };
        options.makeController = [this, runtime] {
            ++controllersMade;
            return std::make_unique<HubController>(testOptions(runtime, loginItem, folders));
        };
        options.platformName = platform;
        options.makeWelcome = [this, measured](HubController&, std::function<void()> close,
                                               std::function<void(QSize)> onSize) -> QWidget* {
            content = new FakeWelcome(measured, std::move(close), std::move(onSize));
            return content;
        };
        return std::make_unique<AppDelegate>(std::move(options));
    }

    // The options of a delegate with a controller without runtime and the real welcome view.
    AppDelegate::Options withRealWelcome() {
        AppDelegate::Options options;
        options.settings = settings;
        options.makeController = [this] {
            return std::make_unique<HubController>(
                testOptions([] { return std::shared_ptr<HubRuntime>(); }, loginItem, folders));
        };
        return options;
    }

    TemporaryUserFolders folders;
    std::shared_ptr<UserSettings> settings =
        std::make_shared<UserSettings>(folders.config() / "Veltrimora" / "settings.json");
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    // Whether the windows shown are seen (the tests run on the offscreen platform).
    bool onDisplay = true;
    // Empty: the toolkit's (offscreen), which keeps the desktop's title bar.
    QString platform;
    int controllersMade = 0;
    FakeWelcome* content = nullptr;
};

TEST_F(Delegate, MakesTheOneControllerOnFirstUse) {
    auto delegate = makeDelegate();
    EXPECT_FALSE(delegate->hasHub());
    HubController& hub = delegate->hub();
    EXPECT_EQ(&delegate->hub(), &hub);
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(&delegate->hub(), &hub);
    EXPECT_EQ(controllersMade, 1);
}

struct LaunchCase {
    const char* name;
    std::optional<bool> welcomeShown;  // as stored before the launch
    bool standsInForTray;
    bool opensWindow;
    bool onDisplay = true;
};

class WelcomeAtLaunch : public Delegate, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(WelcomeAtLaunch, OpensByItselfOnlyAtTheFirstLaunchOrWithoutATray) {
    const LaunchCase& c = GetParam();
    if (c.welcomeShown) settings->setValue(AppDelegate::welcomeShownKey, *c.welcomeShown);
    onDisplay = c.onDisplay;
    auto delegate = makeDelegate();
    delegate->setStandsInForTray(c.standsInForTray);
    delegate->applicationDidFinishLaunching();

    const bool open =
        delegate->welcomeWindow() != nullptr && delegate->welcomeWindow()->isVisible();
    EXPECT_EQ(open, c.opensWindow);
    if (!c.onDisplay) {
        // Nobody saw it: the first launch on a display still opens it.
        EXPECT_EQ(settings->boolValue(AppDelegate::welcomeShownKey), c.welcomeShown);
        onDisplay = true;
        auto withDisplay = makeDelegate();
        withDisplay->applicationDidFinishLaunching();
        ASSERT_NE(withDisplay->welcomeWindow(), nullptr);
        EXPECT_TRUE(withDisplay->welcomeWindow()->isVisible());
    }
    EXPECT_EQ(settings->boolValue(AppDelegate::welcomeShownKey), true);
    // The next launch of the same user opens nothing by itself.
    auto next = makeDelegate();
    next->applicationDidFinishLaunching();
    EXPECT_EQ(next->welcomeWindow(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Launches, WelcomeAtLaunch,
    ::testing::Values(LaunchCase{"first", std::nullopt, false, true},
                      LaunchCase{"recordedFalse", false, false, true},
                      LaunchCase{"later", true, false, false},
                      LaunchCase{"laterWithoutTray", true, true, true},
                      LaunchCase{"firstWithoutDisplay", std::nullopt, false, true, false},
                      LaunchCase{"recordedFalseWithoutDisplay", false, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Delegate, TheWelcomeWindowIsKeptBetweenShowings) {
    auto delegate = makeDelegate();
    delegate->showWelcome();
    QWidget* window = delegate->welcomeWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("NAVELIX Hub"));
    FakeWelcome* shown = content;

    // The content's close action only hides the window.
    shown->close();
    EXPECT_FALSE(window->isVisible());
    delegate->showWelcome();
    EXPECT_EQ(delegate->welcomeWindow(), window);
    EXPECT_EQ(content, shown);
    EXPECT_TRUE(window->isVisible());
}

struct SizeCase {
    const char* name;
    QSize measured;
    QSize window;
};

class WelcomeSize : public Delegate, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(WelcomeSize, TheFirstWindowTakesTheContentsMeasure) {
    auto delegate = makeDelegate(GetParam().measured);
    delegate->showWelcome();
    EXPECT_EQ(delegate->welcomeWindow()->size(), GetParam().window);
}

INSTANTIATE_TEST_SUITE_P(Measures, WelcomeSize,
                         ::testing::Values(SizeCase{"measured", QSize(640, 480), QSize(640, 480)},
                                           SizeCase{"unmeasured", QSize(-1, -1), QSize(668, 360)},
                                           SizeCase{"flat", QSize(640, 0), QSize(668, 360)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Delegate, TheGuideWindowShowsItsWholeContentWithoutScrolling) {
    AppDelegate delegate(withRealWelcome());
    delegate.setStandsInForTray(true);
    delegate.showWelcome();
    auto* scroll = delegate.welcomeWindow()->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    ASSERT_NE(qobject_cast<WelcomeView*>(scroll->widget()), nullptr);
    QCoreApplication::processEvents();
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
    // No wrapped text is squeezed into fewer lines than it needs.
    for (const WrappedLabel* label : scroll->widget()->findChildren<WrappedLabel*>()) {
        if (!label->isVisibleTo(scroll->widget())) continue;
        EXPECT_GE(label->height(), label->heightForWidth(label->width()))
            << label->text().toStdString();
    }
}

// The guide window that stands in for the panel first says that no tray was found, rather than
// pointing at a tray icon that is not there; once a tray appears it points at the icon again.
TEST_F(Delegate, TheStandInGuideSaysThatNoTrayWasFound) {
    AppDelegate delegate(withRealWelcome());
    delegate.setStandsInForTray(true);
    delegate.showWelcome();
    QWidget* window = delegate.welcomeWindow();
    EXPECT_TRUE(showsText(window, q(WelcomeView::noTrayExplanation)));
    EXPECT_FALSE(showsText(window, q(WelcomeView::trayExplanation)));

    delegate.setStandsInForTray(false);
    EXPECT_TRUE(showsText(window, q(WelcomeView::trayExplanation)));
    EXPECT_FALSE(showsText(window, q(WelcomeView::noTrayExplanation)));
}

TEST_F(Delegate, AReportedSizeResizesTheWindowAfterTheLayoutPass) {
    auto delegate = makeDelegate(QSize(640, 300));
    delegate->showWelcome();
    QWidget* window = delegate->welcomeWindow();
    content->onSize(QSize(640, 420));
    // Queued: the report comes from inside a layout pass.
    EXPECT_EQ(window->size(), QSize(640, 300));
    EXPECT_TRUE(waitFor([&] { return window->size() == QSize(640, 420); }));
}

// On Wayland the guide window is frameless with our title strip on top and an edge of its own;
// the content keeps its measure inside them, and the strip's close button closes the window as
// the desktop's did.
TEST_F(Delegate, OnWaylandTheGuideWindowCarriesOurTitleStripAboveItsContent) {
    platform = QStringLiteral("wayland");
    auto delegate = makeDelegate(QSize(640, 300));
    delegate->setStandsInForTray(true);
    delegate->showWelcome();
    QWidget* window = delegate->welcomeWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    auto* strip = window->findChild<TitleStrip*>();
    ASSERT_NE(strip, nullptr);
    EXPECT_EQ(strip->title(), QStringLiteral("NAVELIX Hub"));
    auto* scroll = window->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    QCoreApplication::processEvents();
    EXPECT_EQ(scroll->viewport()->size(), QSize(640, 300));
    EXPECT_LT(strip->geometry().bottom(), scroll->geometry().top());

    // A later report keeps room for the strip too.
    content->onSize(QSize(640, 420));
    EXPECT_TRUE(waitFor([&] {
        QCoreApplication::processEvents();
        return scroll->viewport()->size() == QSize(640, 420);
    }));
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);

    strip->closeButton()->click();
    EXPECT_FALSE(window->isVisible());
    delegate->showWelcome();
    EXPECT_EQ(delegate->welcomeWindow(), window);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(Delegate, OnX11TheGuideWindowKeepsTheDesktopsTitleBar) {
    platform = QStringLiteral("xcb");
    auto delegate = makeDelegate();
    delegate->showWelcome();
    QWidget* window = delegate->welcomeWindow();
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_EQ(window->findChild<TitleStrip*>(), nullptr);
}

TEST_F(Delegate, QuitWithoutARuntimeLetsTheApplicationEndAtOnceAndOnlyOnce) {
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    QSignalSpy mayTerminate(delegate.get(), &AppDelegate::mayTerminate);
    EXPECT_EQ(delegate->requestQuit(), OrderlyQuit::Reply::terminateNow);
    EXPECT_EQ(delegate->requestQuit(), OrderlyQuit::Reply::terminateLater);
    QCoreApplication::processEvents();
    EXPECT_EQ(mayTerminate.count(), 1);
}

TEST_F(Delegate, QuitStopsTheRuntimeBeforeTheApplicationMayEnd) {
    RuntimeParts parts;
    parts.devicesFile = folders.data() / "devices.json";
    auto delegate = makeDelegate(QSize(640, 480), runtimeMaker(parts));
    delegate->applicationDidFinishLaunching();
    HubController& hub = delegate->hub();
    ASSERT_TRUE(waitFor([&] { return hub.listening(); }));
    const std::shared_ptr<HubRuntime> runtime = hub.runtime();
    const auto port = runtime->server->port();
    ASSERT_TRUE(port);

    QSignalSpy mayTerminate(delegate.get(), &AppDelegate::mayTerminate);
    EXPECT_EQ(delegate->requestQuit(), OrderlyQuit::Reply::terminateLater);
    EXPECT_EQ(hub.runtime(), nullptr);
    ASSERT_TRUE(mayTerminate.wait(patienceMs));
    // The LAN listener is gone with the runtime.
    EXPECT_EQ(PortProbe::inUse(*port, true), false);
}

// While there is no tray to quit from, the guide window offers quit beside its close button, in
// the same row.
TEST_F(Delegate, WithoutATrayTheGuideWindowOffersQuitBesideClose) {
    AppDelegate delegate(withRealWelcome());
    QSignalSpy mayTerminate(&delegate, &AppDelegate::mayTerminate);
    delegate.setStandsInForTray(true);
    delegate.showWelcome();
    QWidget* window = delegate.welcomeWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QAbstractButton* quit = button(window, q(WelcomeView::quitLabel));
    QAbstractButton* close = button(window, q(WelcomeView::closeLabel));
    ASSERT_NE(quit, nullptr);
    ASSERT_NE(close, nullptr);
    const QRect quitArea(quit->mapTo(window, QPoint()), quit->size());
    const QRect closeArea(close->mapTo(window, QPoint()), close->size());
    EXPECT_EQ(quitArea.center().y(), closeArea.center().y());
    EXPECT_LT(quitArea.right(), closeArea.left());
    EXPECT_LT(closeArea.left() - quitArea.right(), 20);
    quit->click();
    EXPECT_EQ(mayTerminate.count(), 1);

    // With a tray it is gone again.
    delegate.setStandsInForTray(false);
    EXPECT_EQ(button(window, q(WelcomeView::quitLabel)), nullptr);
}

struct StandInCase {
    const char* name;
    bool welcomeShown;
    bool guideAtLaunch;
};

class PanelStandsIn : public Delegate, public ::testing::WithParamInterface<StandInCase> {};

// Without a tray the panel's window opens at launch and at every other launch's request, with
// that launch's activation token; the guide opens by itself only at the very first launch.
TEST_P(PanelStandsIn, AtLaunchAndAtEveryOtherLaunch) {
    const testing_support::ShowWindowBusLock busLock;
    settings->setValue(AppDelegate::welcomeShownKey, GetParam().welcomeShown);
    auto delegate = makeDelegate();
    QStringList panelShown;
    delegate->setStandsInForTray(true, [&](const QString& token) { panelShown << token; });
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(panelShown, QStringList({QString()}));
    EXPECT_EQ(delegate->welcomeWindow() != nullptr && delegate->welcomeWindow()->isVisible(),
              GetParam().guideAtLaunch);
    if (delegate->welcomeWindow() != nullptr) delegate->welcomeWindow()->close();

    if (!SessionBusShowWindowNotifier(std::chrono::milliseconds(2000), "token-of-the-launch")
             .post())
        GTEST_SKIP() << "no session bus (scripts/with-keyring gives one)";
    EXPECT_TRUE(waitFor([&] { return panelShown.size() == 2; }));
    EXPECT_EQ(panelShown.value(1), QStringLiteral("token-of-the-launch"));
    EXPECT_FALSE(delegate->welcomeWindow() != nullptr && delegate->welcomeWindow()->isVisible());

    // Once a tray has come, another launch brings up the guide window again.
    delegate->setStandsInForTray(false);
    ASSERT_TRUE(SessionBusShowWindowNotifier().post());
    EXPECT_TRUE(waitFor([&] {
        return delegate->welcomeWindow() != nullptr && delegate->welcomeWindow()->isVisible();
    }));
    EXPECT_EQ(panelShown.size(), 2);
}

INSTANTIATE_TEST_SUITE_P(Launches, PanelStandsIn,
                         ::testing::Values(StandInCase{"first", false, true},
                                           StandInCase{"later", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Delegate, AnotherLaunchsRequestBringsUpTheWelcomeWindow) {
    const testing_support::ShowWindowBusLock busLock;
    settings->setValue(AppDelegate::welcomeShownKey, true);
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    ASSERT_EQ(delegate->welcomeWindow(), nullptr);
    if (!SessionBusShowWindowNotifier().post())
        GTEST_SKIP() << "no session bus (scripts/with-keyring gives one)";
    EXPECT_TRUE(waitFor([&] {
        return delegate->welcomeWindow() != nullptr && delegate->welcomeWindow()->isVisible();
    }));
}

}  // namespace
}  // namespace veltrimora
