// The tray panel on a controller: every control reaches its controller operation, the panel
// redraws from the controller's announcements, and its one-second tick withdraws an offer whose
// time is up.

#include "VeltrimoraHub/menu_content_view.hpp"

#include <QAccessible>
#include <QTest>

#include "VeltrimoraHub/device_row.hpp"
#include "VeltrimoraHub/pairing_panel.hpp"
#include "VeltrimoraHub/switch_toggle.hpp"
#include "VeltrimoraHub/tests/view_test_support.hpp"

namespace veltrimora::testing {
namespace {

using Clock = HubController::Clock;
using namespace std::chrono_literals;

// Each test first makes the hub, with or without a runtime, and then calls openPanel. The two
// counters stand in for the application's guide window and its quit. Being a member of the derived
// fixture, the panel is destroyed before the members of ViewTest.
class MenuPanel : public ViewTest {
  public:
    // The hub must exist by now, since it is dereferenced here. The last action is left empty. A
    // failed ASSERT leaves only this function, so the calling test would still run on.
    void openPanel() {
        panel = std::make_unique<MenuContentView>(
            *hub, MenuContentView::Actions{[this] { ++guideOpened; }, [this] { ++quitAsked; }, {}});
        panel->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    }

    // Looks the button up afresh at each call, so a control that the panel has since replaced or
    // hidden is not held on to. The tests count on nullptr when no such button is on offer.
    QAbstractButton* control(const char* text) { return button(panel.get(), q(text)); }

    std::unique_ptr<MenuContentView> panel;
    int guideOpened = 0;
    int quitAsked = 0;
};

// One row of the table: prepare the hub, press one button, check what came of it. The check gets
// the counters as they stand after the click.
struct ControlCase {
    const char* name;
    const char* control;  // the button's text, or its accessible name
    // May be empty, which the nullptr in the table means; the test asks before calling it.
    std::function<void(MenuPanel&, HubController&)> before;
    std::function<void(MenuPanel&, HubController&, int guideOpened, int quitAsked)> check;
};

class MenuControls : public MenuPanel, public ::testing::WithParamInterface<ControlCase> {};

// The preparation runs with the panel already open, so the button looked up afterwards also proves
// that the panel followed the change. Events are processed before the lookup and again after the
// click, so that posted updates are delivered before anything is judged.
TEST_P(MenuControls, ReachTheirOperation) {
    const ControlCase& c = GetParam();
    startWithRuntime();
    openPanel();
    if (c.before) c.before(*this, *hub);
    QApplication::processEvents();
    QAbstractButton* pressed = control(c.control);
    ASSERT_NE(pressed, nullptr) << c.control;
    // A disabled button ignores a click, and the check would then fail with no hint of the cause;
    // this names the control instead.
    ASSERT_TRUE(pressed->isEnabled()) << c.control;
    QTest::mouseClick(pressed, Qt::LeftButton);
    QApplication::processEvents();
    c.check(*this, *hub, guideOpened, quitAsked);
}

// Makes the offer directly on the hub, not through the connect button, so the cases for the
// offer's own controls do not depend on that button working.
const auto openOffer = [](MenuPanel&, HubController& hub) { hub.startPairing(); };

INSTANTIATE_TEST_SUITE_P(
    EveryControl, MenuControls,
    ::testing::Values(
        ControlCase{"copyHubId", MenuContentView::copyHubIdHelp, nullptr,
                    [](MenuPanel&, HubController& hub, int, int) {
                        EXPECT_EQ(clipboardText(), hub.hubId());
                    }},
        ControlCase{"connectOpensTheGuideWithTheOffer", MenuContentView::connectLabel, nullptr,
                    [](MenuPanel&, HubController& hub, int guide, int) {
                        // One click has to do both: make the offer and open the guide.
                        EXPECT_TRUE(hub.pairing().has_value());
                        EXPECT_EQ(guide, 1);
                    }},
        ControlCase{"showQR", MenuContentView::showQRLabel, openOffer,
                    [](MenuPanel&, HubController& hub, int guide, int) {
                        // The offer was there before the click and must outlive it; only the guide
                        // is new.
                        EXPECT_TRUE(hub.pairing().has_value());
                        EXPECT_EQ(guide, 1);
                    }},
        ControlCase{"copyLink", PairingPanel::copyLinkLabel, openOffer,
                    [](MenuPanel&, HubController& hub, int, int) {
                        // Guards the dereference below. ASSERT returns from this lambda only,
                        // which is enough because nothing follows the check.
                        ASSERT_TRUE(hub.pairing().has_value());
                        EXPECT_EQ(clipboardText(), hub.pairing()->text);
                        EXPECT_EQ(hub.notice(), q(HubController::linkCopiedNotice));
                    }},
        ControlCase{"cancel", PairingPanel::cancelLabel, openOffer,
                    [](MenuPanel&, HubController& hub, int, int) {
                        EXPECT_FALSE(hub.pairing().has_value());
                    }},
        ControlCase{"removeDevice", DeviceRow::removeLabel,
                    [](MenuPanel&, HubController& hub) {
                        // The phone goes into the runtime's own store, and the hub's list follows
                        // by itself, hence the wait. If the wait fails, only this lambda ends; the
                        // test goes on to the button lookup.
                        hub.runtime()->devices->add(
                            phone("Aya の iPhone", "0123456789abcdef0123456789abcdef"));
                        ASSERT_TRUE(waitFor([&] { return hub.devices().size() == 1; }));
                    },
                    [](MenuPanel&, HubController& hub, int, int) {
                        EXPECT_TRUE(hub.devices().empty());
                        // The removal has to reach the runtime's store as well, not just the list
                        // the hub publishes.
                        EXPECT_TRUE(hub.runtime()->devices->devices().empty());
                        EXPECT_EQ(hub.notice(), HubController::removedNotice("Aya の iPhone"));
                    }},
        ControlCase{"loginItemSwitch", MenuContentView::loginItemLabel, nullptr,
                    [](MenuPanel& test, HubController& hub, int, int) {
                        // Two sides of one switch: the login item itself was changed, and the hub
                        // reports the new state.
                        EXPECT_EQ(test.loginItem->current, LoginItemStatus::enabled);
                        EXPECT_TRUE(hub.loginItemOn());
                    }},
        ControlCase{"guide", MenuContentView::guideLabel, nullptr,
                    [](MenuPanel&, HubController&, int guide, int quit) {
                        // Both counters are checked here and in the quit case, so two actions
                        // wired the wrong way round would fail both.
                        EXPECT_EQ(guide, 1);
                        EXPECT_EQ(quit, 0);
                    }},
        ControlCase{"quit", MenuContentView::quitLabel, nullptr,
                    [](MenuPanel&, HubController&, int guide, int quit) {
                        EXPECT_EQ(quit, 1);
                        EXPECT_EQ(guide, 0);
                    }}),
    [](const ::testing::TestParamInfo<ControlCase>& info) { return info.param.name; });

TEST_F(MenuPanel, TheQuitKeysQuitLikeTheButton) {
    startWithoutRuntime();
    openPanel();
    panel->activateWindow();
    // A Qt window shortcut fires only in the active window, so the key press has to wait for the
    // activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    QTest::keyClick(panel.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quitAsked, 1);
}

// Without a keyring the hub key is in a file, and the panel says where in one line; with the key
// in the keyring there is no such line.
TEST_F(MenuPanel, AHubKeyKeptInAFileIsSaidInOneLine) {
    const fs::path keyFile = temp.path() / "jp.pildu.veltrimora.mac" / "hub_identity_key";
    // Only the two file paths are given, both under the test's temporary directory; the other
    // parts of the runtime are left out.
    make(runtimeMaker({.devicesFile = temp.path() / "devices.json",
                       .config = nullptr,
                       .hubProcess = nullptr,
                       .pushPort = std::nullopt,
                       .keyFile = keyFile}));
    ASSERT_TRUE(hub->runtime());
    const QString line = HubController::keyFileText(keyFile);
    EXPECT_EQ(hub->keyFileNote(), line);
    // The comparison above takes both sides from the same path, so it would also hold for a text
    // that left the path out. This makes sure that the user can read where the file is.
    EXPECT_TRUE(line.contains(QString::fromStdString(keyFile.string())));
    openPanel();
    EXPECT_TRUE(showsText(panel.get(), line));

    // The panel stays open here, so the line has to go by a redraw and not merely be absent from a
    // newly built panel.
    apply([](HubController::Published& s) { s.keyFileNote.reset(); });
    EXPECT_FALSE(showsText(panel.get(), line));
}

// Both buttons stay on the panel but disabled. Publishing a hub id is enough to enable them, even
// though there is still no runtime.
TEST_F(MenuPanel, WithoutAHubKeyNothingCanBeCopiedOrConnected) {
    startWithoutRuntime();
    openPanel();
    EXPECT_TRUE(showsText(panel.get(), q(MenuContentView::noHubId)));
    EXPECT_FALSE(control(MenuContentView::copyHubIdHelp)->isEnabled());
    EXPECT_FALSE(control(MenuContentView::connectLabel)->isEnabled());
    // A disabled button says why.
    EXPECT_EQ(control(MenuContentView::connectLabel)->toolTip(),
              q(MenuContentView::connectNeedsKeyHelp));

    apply([](HubController::Published& s) { s.hubId = "0123456789abcdef0123456789abcdef"; });
    EXPECT_TRUE(control(MenuContentView::copyHubIdHelp)->isEnabled());
    EXPECT_TRUE(control(MenuContentView::connectLabel)->isEnabled());
    // The reason must go once it no longer holds, or an enabled button would still explain why it
    // cannot be used.
    EXPECT_EQ(control(MenuContentView::connectLabel)->toolTip(), QString());
}

// Starts and cancels the offer on the hub itself, so what changes on the panel comes from the
// hub's announcements and not from a click handler.
TEST_F(MenuPanel, AnOfferReplacesConnectUntilItIsGone) {
    startWithRuntime();
    openPanel();
    hub->startPairing();
    EXPECT_EQ(control(MenuContentView::connectLabel), nullptr);
    EXPECT_TRUE(showsText(panel.get(), q(MenuContentView::offerHint)));
    EXPECT_NE(control(MenuContentView::showQRLabel), nullptr);

    hub->cancelPairing();
    EXPECT_NE(control(MenuContentView::connectLabel), nullptr);
    EXPECT_FALSE(showsText(panel.get(), q(MenuContentView::offerHint)));
}

TEST_F(MenuPanel, TheTickWithdrawsAnExpiredOfferWhileShown) {
    startWithoutRuntime();
    apply([](HubController::Published& s) {
        s.hubId = "0123456789abcdef0123456789abcdef";
        // The end of the offer already lies one second in the past, so the first tick after the
        // panel is shown finds it over and the test need not wait out a real offer.
        s.pairing = HubController::Pairing{
            "012345", Clock::now() - 1s, "veltrimora://pair?code=012345", {}, std::nullopt};
    });
    openPanel();
    EXPECT_TRUE(waitFor([&] { return !hub->pairing().has_value(); }));
    EXPECT_EQ(hub->notice(), q(HubController::expiredNotice));
    EXPECT_NE(control(MenuContentView::connectLabel), nullptr);
}

TEST_F(MenuPanel, ShowingThePanelRereadsTheLoginItem) {
    startWithoutRuntime();
    openPanel();
    panel->hide();
    // Switched elsewhere while the panel was closed.
    loginItem->current = LoginItemStatus::enabled;
    // The hub still holds the old answer, which proves that the change below comes from showing
    // the panel.
    EXPECT_FALSE(hub->loginItemOn());
    panel->show();
    EXPECT_TRUE(hub->loginItemOn());
    EXPECT_TRUE(panel->findChild<SwitchToggle*>()->isChecked());
}

// A published state and what the panel must show for it.
struct ListCase {
    const char* name;
    std::function<void(HubController::Published&)> state;
    bool noDevicesLine;
    int deviceRows;
    bool problems;
    // Serves twice: it puts the login item into the state that needs approval, and it is the
    // expected answer for the hint and its button.
    bool approval;
};

class MenuLists : public MenuPanel, public ::testing::WithParamInterface<ListCase> {};

TEST_P(MenuLists, ShowOnlyWhatIsThere) {
    const ListCase& c = GetParam();
    startWithoutRuntime();
    openPanel();
    apply(c.state);
    if (c.approval) loginItem->current = LoginItemStatus::requiresApproval;
    // The login item is changed behind the hub's back above, so the hub has to read it again
    // before the panel can show the hint.
    hub->refreshLoginItem();
    EXPECT_EQ(showsText(panel.get(), q(MenuContentView::noDevices)), c.noDevicesLine);
    int rows = 0;
    // findChildren returns hidden rows too, so only those visible within the panel are counted.
    for (DeviceRow* row : panel->findChildren<DeviceRow*>())
        rows += row->isVisibleTo(panel.get()) ? 1 : 0;
    EXPECT_EQ(rows, c.deviceRows);
    const auto summary = hub->errors().summary();
    EXPECT_EQ(summary.has_value(), c.problems);
    if (summary) {
        // However many problems are set, the panel is asked for the one summary text; the case
        // with two filled slots covers this.
        EXPECT_TRUE(showsText(panel.get(), QString::fromStdString(*summary)));
    }
    EXPECT_EQ(showsText(panel.get(), q(MenuContentView::approvalHint)), c.approval);
    EXPECT_EQ(button(panel.get(), q(MenuContentView::approvalOpenLabel)) != nullptr, c.approval);
}

INSTANTIATE_TEST_SUITE_P(
    States, MenuLists,
    ::testing::Values(
        ListCase{"nothingYet", [](HubController::Published&) {}, true, 0, false, false},
        ListCase{"twoPhonesAndProblems",
                 [](HubController::Published& s) {
                     s.devices = {phone("Aya の iPhone", "0123456789abcdef0123456789abcdef"),
                                  phone("仕事用", "fedcba9876543210fedcba9876543210")};
                     s.errors.set(ErrorBoard::Slot::lan, "待ち受けできません");
                     s.errors.set(ErrorBoard::Slot::loginItem, "ログイン項目を入れませんでした: x");
                 },
                 false, 2, true, false},
        ListCase{"approvalAsked", [](HubController::Published&) {}, true, 0, false, true}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return info.param.name; });

// A screen reader finds every control by its name, and each phone's 外す in the row named after
// the phone, with the whole name even where the row shows it shortened.
TEST_F(MenuPanel, EveryControlHasItsAccessibleName) {
    startWithoutRuntime();
    openPanel();
    // Sixty extra characters make the name far longer than the others, so a shortened text would
    // differ from the whole one.
    const std::string longName = "とても長い名前の iPhone " + std::string(60, 'x');
    apply([&](HubController::Published& s) {
        s.hubId = "0123456789abcdef0123456789abcdef";
        s.devices = {phone("Aya の iPhone", "0123456789abcdef0123456789abcdef"),
                     phone(longName, "fedcba9876543210fedcba9876543210")};
    });
    // A widget without an accessible interface gives an empty name, so the checks fail instead of
    // dereferencing null.
    const auto name = [](QWidget* widget) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        return accessible != nullptr ? accessible->text(QAccessible::Name) : QString();
    };
    for (QAbstractButton* control : panel->findChildren<QAbstractButton*>()) {
        if (!control->isVisibleTo(panel.get())) continue;
        EXPECT_FALSE(name(control).isEmpty()) << control->metaObject()->className();
    }
    QAbstractButton* loginSwitch = control(MenuContentView::loginItemLabel);
    ASSERT_NE(loginSwitch, nullptr);
    EXPECT_EQ(name(loginSwitch), q(MenuContentView::loginItemLabel));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(loginSwitch)->role(), QAccessible::CheckBox);

    QStringList rows;
    for (DeviceRow* row : panel->findChildren<DeviceRow*>()) {
        rows << name(row);
        const auto buttons = row->findChildren<QAbstractButton*>();
        // front() below needs a button to be there, and a second one in the row would go
        // unchecked.
        ASSERT_EQ(buttons.size(), 1);
        EXPECT_EQ(name(buttons.front()), q(DeviceRow::removeLabel));
        EXPECT_EQ(
            QAccessible::queryAccessibleInterface(buttons.front())->text(QAccessible::Description),
            q(DeviceRow::removeHelp));
        // The label that shows the name reads it whole too.
        auto* shown = row->findChild<ElidedLabel*>();
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(name(shown), name(row));
    }
    // Compares the order too: the rows come in the order of the published devices.
    EXPECT_EQ(rows, QStringList({q("Aya の iPhone"), QString::fromStdString(longName)}));
}

}  // namespace
}  // namespace veltrimora::testing
