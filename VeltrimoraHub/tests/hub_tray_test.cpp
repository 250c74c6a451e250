// The tray: its icon follows the listener, a click opens and closes the panel beside it, a
// click elsewhere closes it, and the short menu does what the panel's buttons do.

#include "VeltrimoraHub/hub_tray.hpp"

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>

#include "VeltrimoraHub/menu_bar_icon.hpp"
#include "VeltrimoraHub/menu_content_view.hpp"
#include "VeltrimoraHub/tests/view_test_support.hpp"
#include "VeltrimoraHub/tray_popup.hpp"

namespace veltrimora::testing {
namespace {

class Tray : public ViewTest {
  public:
    void build() {
        tray = std::make_unique<HubTray>(
            *hub, HubTray::Actions{[this] { ++guideOpened; }, [this] { ++quitAsked; }});
    }
    QAction* action(const char* text) {
        for (QAction* candidate : tray->menu().actions())
            if (candidate->text() == q(text)) return candidate;
        return nullptr;
    }
    void click() { emit tray->trayIcon().activated(QSystemTrayIcon::Trigger); }

    std::unique_ptr<HubTray> tray;
    int guideOpened = 0;
    int quitAsked = 0;
};

QImage drawn(const QIcon& icon) {
    return icon.pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32);
}

TEST_F(Tray, TheIconLightsUpWhileListening) {
    startWithoutRuntime();
    build();
    EXPECT_EQ(drawn(tray->trayIcon().icon()), drawn(MenuBarIcon::icon(false)));
    apply([](HubController::Published& s) { s.listening = true; });
    EXPECT_EQ(drawn(tray->trayIcon().icon()), drawn(MenuBarIcon::icon(true)));
    EXPECT_NE(drawn(MenuBarIcon::icon(true)), drawn(MenuBarIcon::icon(false)));
    apply([](HubController::Published& s) { s.listening = false; });
    EXPECT_EQ(drawn(tray->trayIcon().icon()), drawn(MenuBarIcon::icon(false)));
}

// The tooltip says what the panel's state line says, as Linux tray icons do.
TEST_F(Tray, TheTooltipIsThePanelsStateLine) {
    startWithoutRuntime();
    build();
    for (const QString& line :
         {HubController::listeningText(47900), q(HubController::cannotStartText),
          HubController::retryingText(47900)}) {
        apply([&](HubController::Published& s) { s.statusText = line; });
        EXPECT_EQ(tray->trayIcon().toolTip(), line);
    }
    apply([](HubController::Published& s) { s.statusText.clear(); });
    EXPECT_EQ(tray->trayIcon().toolTip(), q(MenuBarIcon::accessibleLabel));
}

TEST_F(Tray, AClickOpensThePanelAndAnotherClosesIt) {
    startWithoutRuntime();
    build();
    EXPECT_FALSE(tray->panelWindow().isVisible());
    click();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tray->panelWindow()));
    EXPECT_EQ(tray->panel().width(), MenuContentView::panelWidth);
    click();
    EXPECT_FALSE(tray->panelWindow().isVisible());
}

TEST_F(Tray, LosingTheFocusClosesThePanelAndThatClickDoesNotReopenIt) {
    startWithoutRuntime();
    build();
    click();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tray->panelWindow()));
    // A click on the icon takes the focus first, then reports the click.
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(&tray->panelWindow(), &deactivate);
    EXPECT_FALSE(tray->panelWindow().isVisible());
    click();
    EXPECT_FALSE(tray->panelWindow().isVisible());
}

struct MenuCase {
    const char* name;
    const char* text;
    bool pairing;
    int guideOpened;
    int quitAsked;
};

class TrayMenu : public Tray, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(TrayMenu, DoesWhatThePanelsButtonsDo) {
    const MenuCase& c = GetParam();
    startWithRuntime();
    build();
    QAction* chosen = action(c.text);
    ASSERT_NE(chosen, nullptr);
    ASSERT_TRUE(chosen->isEnabled());
    chosen->trigger();
    EXPECT_EQ(hub->pairing().has_value(), c.pairing);
    EXPECT_EQ(guideOpened, c.guideOpened);
    EXPECT_EQ(quitAsked, c.quitAsked);
}

INSTANTIATE_TEST_SUITE_P(
    Actions, TrayMenu,
    ::testing::Values(MenuCase{"connect", MenuContentView::connectLabel, true, 1, 0},
                      MenuCase{"guide", MenuContentView::guideLabel, false, 1, 0},
                      MenuCase{"quit", MenuContentView::quitLabel, false, 0, 1}),
    [](const ::testing::TestParamInfo<MenuCase>& info) { return info.param.name; });

TEST_F(Tray, ConnectWaitsForTheHubKey) {
    startWithoutRuntime();
    build();
    EXPECT_FALSE(action(MenuContentView::connectLabel)->isEnabled());
    apply([](HubController::Published& s) { s.hubId = "0123456789abcdef0123456789abcdef"; });
    EXPECT_TRUE(action(MenuContentView::connectLabel)->isEnabled());
}

// Without a tray the same panel opens in a window of its own, kept between showings, live with
// the controller, with its guide and quit buttons; the tray's own panel stays closed.
TEST_F(Tray, WithoutATrayThePanelOpensInAWindowOfItsOwn) {
    startWithoutRuntime();
    build();
    EXPECT_EQ(tray->standInWindow(), nullptr);
    tray->showStandIn();
    TrayPopup* window = tray->standInWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_NE(window, &tray->panelWindow());
    EXPECT_FALSE(tray->panelWindow().isVisible());
    auto* content = window->findChild<MenuContentView*>();
    ASSERT_NE(content, nullptr);
    EXPECT_NE(content, &tray->panel());

    apply([](HubController::Published& s) {
        s.devices = {phone("Aya の iPhone", "0123456789abcdef0123456789abcdef")};
    });
    EXPECT_TRUE(showsText(window, q("Aya の iPhone")));
    button(window, q(MenuContentView::guideLabel))->click();
    button(window, q(MenuContentView::quitLabel))->click();
    EXPECT_EQ(guideOpened, 1);
    EXPECT_EQ(quitAsked, 1);

    window->close();
    EXPECT_FALSE(window->isVisible());
    tray->showStandIn();
    EXPECT_EQ(tray->standInWindow(), window);
    EXPECT_TRUE(window->isVisible());
}

// The guide button's tip says what the guide shows on this desktop: the tray's light bulb under a
// tray icon, how to bring the window back in the window that stands in for it.
TEST_F(Tray, TheGuideButtonsTipSpeaksOfTheWindowThatStandsInForTheTray) {
    startWithoutRuntime();
    build();
    tray->showStandIn();
    QPushButton* inTray =
        qobject_cast<QPushButton*>(button(&tray->panelWindow(), q(MenuContentView::guideLabel)));
    QPushButton* inWindow =
        qobject_cast<QPushButton*>(button(tray->standInWindow(), q(MenuContentView::guideLabel)));
    ASSERT_NE(inTray, nullptr);
    ASSERT_NE(inWindow, nullptr);
    EXPECT_EQ(inTray->toolTip(), q(MenuContentView::guideHelp));
    EXPECT_EQ(inWindow->toolTip(), q(MenuContentView::guideHelpWithoutTray));
}

}  // namespace
}  // namespace veltrimora::testing
