#include "VeltrimoraHub/tray_popup.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QToolButton>

#include "VeltrimoraHub/title_strip.hpp"

namespace veltrimora {
namespace {

struct PlacementCase {
    const char* name;
    QRect anchor;
    QRect screen;
    QPoint expected;
};

const QRect fullHD(0, 0, 1920, 1080);
const QSize panel(342, 500);
constexpr int gap = TrayPopup::gap;

class Placement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, KeepsThePanelBesideTheIconAndOnTheScreen) {
    const PlacementCase& c = GetParam();
    EXPECT_EQ(TrayPopup::placement(c.anchor, panel, c.screen), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Icons, Placement,
    ::testing::Values(
        // A top panel: under the icon, centred on it.
        PlacementCase{"topMiddle", QRect(900, 0, 25, 24), fullHD, QPoint(912 - 171, 24 + gap)},
        // A top panel, icon at the right edge: pushed left to stay on the screen.
        PlacementCase{"topRightCorner", QRect(1890, 2, 24, 24), fullHD,
                      QPoint(1920 - 342, 26 + gap)},
        // A bottom panel: above the icon.
        PlacementCase{"bottomMiddle", QRect(1000, 1050, 31, 30), fullHD,
                      QPoint(1015 - 171, 1050 - gap - 500)},
        // A left-hand dock near the top: never off the left edge.
        PlacementCase{"leftEdge", QRect(0, 300, 40, 40), fullHD, QPoint(0, 340 + gap)},
        // A small screen with too little room under the icon: moved up to fit.
        PlacementCase{"tooLowToFitBelow", QRect(400, 250, 1, 1), QRect(0, 0, 800, 600),
                      QPoint(400 - 171, 600 - 500)},
        // A screen that is not the first one: kept inside its own area.
        PlacementCase{"secondScreen", QRect(3830, 0, 24, 24), QRect(1920, 0, 1920, 1080),
                      QPoint(3840 - 342, 24 + gap)}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) { return info.param.name; });

struct PlatformCase {
    const char* platform;
    TrayPopup::Kind kind;
};

class KindForPlatform : public ::testing::TestWithParam<PlatformCase> {};

// Wayland places every window itself: there the panel is a titled window the compositor places.
TEST_P(KindForPlatform, OnlyWaylandLeavesThePlaceToTheCompositor) {
    EXPECT_EQ(TrayPopup::kindFor(QString::fromLatin1(GetParam().platform)), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    Platforms, KindForPlatform,
    ::testing::Values(PlatformCase{"wayland", TrayPopup::Kind::placedByCompositor},
                      PlatformCase{"wayland-egl", TrayPopup::Kind::placedByCompositor},
                      PlatformCase{"xcb", TrayPopup::Kind::besideIcon},
                      PlatformCase{"offscreen", TrayPopup::Kind::besideIcon}),
    [](const ::testing::TestParamInfo<PlatformCase>& info) {
        return QString::fromLatin1(info.param.platform).remove(QLatin1Char('-')).toStdString();
    });

class StandInForPlatform : public ::testing::TestWithParam<PlatformCase> {};

// Without a tray the panel is an ordinary window: with the desktop's title bar, or on Wayland
// with our title strip in its place.
TEST_P(StandInForPlatform, IsAWindowOfItsOwnWithTheTitleBarOfThePlatform) {
    EXPECT_EQ(TrayPopup::standInFor(QString::fromLatin1(GetParam().platform)), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(Platforms, StandInForPlatform,
                         ::testing::Values(PlatformCase{"wayland",
                                                        TrayPopup::Kind::ownWindowWithStrip},
                                           PlatformCase{"xcb", TrayPopup::Kind::ownWindow}),
                         [](const ::testing::TestParamInfo<PlatformCase>& info) {
                             return std::string(info.param.platform);
                         });

// Frameless, with our own title strip in place of the desktop's title bar: the strip's close
// button hides the panel as Escape does.
TEST(TrayPopupPlacedByCompositor, HasOurTitleStripStaysWhereItIsAndClosesOnTheNextClick) {
    auto* content = new QWidget;
    content->setFixedSize(340, 200);
    TrayPopup popup(content, TrayPopup::Kind::placedByCompositor);
    EXPECT_TRUE(popup.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_FALSE(popup.windowFlags().testFlag(Qt::Tool));
    EXPECT_EQ(popup.windowTitle(), QStringLiteral("NAVELIX Hub"));
    auto* strip = popup.findChild<TitleStrip*>();
    ASSERT_NE(strip, nullptr);
    EXPECT_EQ(strip->title(), QStringLiteral("NAVELIX Hub"));

    const QPoint where = popup.pos();
    popup.toggle(QRect(1800, 0, 24, 24));
    EXPECT_TRUE(popup.isVisible());
    EXPECT_EQ(popup.pos(), where) << "never moved to the icon";
    // The strip sits above the content, and the window is tall enough for both.
    EXPECT_LT(strip->geometry().bottom(), content->geometry().top());
    EXPECT_TRUE(popup.contentsRect().contains(content->geometry()));
    popup.toggle(QRect());
    EXPECT_FALSE(popup.isVisible());

    popup.toggle(QRect());
    ASSERT_TRUE(popup.isVisible());
    strip->closeButton()->click();
    EXPECT_FALSE(popup.isVisible());
}

struct OwnWindowCase {
    const char* name;
    TrayPopup::Kind kind;
    bool strip;
};

class OwnWindow : public ::testing::TestWithParam<OwnWindowCase> {};

// The window that stands in for the tray stays open while its user works elsewhere (it lost the
// focus, Escape was pressed), and closes, to be opened again as it was, by its close button.
TEST_P(OwnWindow, StaysOpenUntilItsCloseButton) {
    const OwnWindowCase& c = GetParam();
    auto* content = new QWidget;
    content->setFixedSize(340, 200);
    TrayPopup window(content, c.kind);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("NAVELIX Hub"));
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::Tool));
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(window.windowFlags().testFlag(Qt::FramelessWindowHint), c.strip);
    if (!c.strip) {
        EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowCloseButtonHint));
        EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
        EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    }
    auto* strip = window.findChild<TitleStrip*>();
    EXPECT_EQ(strip != nullptr, c.strip);

    window.present();
    ASSERT_TRUE(window.isVisible());
    EXPECT_TRUE(window.contentsRect().contains(content->geometry()));
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(&window, &deactivate);
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_TRUE(window.isVisible());

    if (strip != nullptr)
        strip->closeButton()->click();
    else
        window.close();
    EXPECT_FALSE(window.isVisible());
    window.present();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(content->parentWidget(), &window);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OwnWindow,
    ::testing::Values(OwnWindowCase{"desktopsTitleBar", TrayPopup::Kind::ownWindow, false},
                      OwnWindowCase{"ourTitleStrip", TrayPopup::Kind::ownWindowWithStrip, true}),
    [](const ::testing::TestParamInfo<OwnWindowCase>& info) { return info.param.name; });

// Beside the icon on X11 the panel stays as it was: frameless, without a strip.
TEST(TrayPopupBesideIcon, HasNoTitleStrip) {
    TrayPopup popup(new QWidget, TrayPopup::Kind::besideIcon);
    EXPECT_TRUE(popup.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(popup.findChild<TitleStrip*>(), nullptr);
}

}  // namespace
}  // namespace veltrimora
