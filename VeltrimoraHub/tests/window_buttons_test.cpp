// The title-bar buttons that the application's windows offer: on Wayland the panel and the guide
// window are frameless with our own strip, a close button only; on X11 the guide window keeps the
// desktop's title bar with its minimise button.

#include "VeltrimoraHub/window_buttons.hpp"

#include <gtest/gtest.h>

#include <QWindow>

#include "VeltrimoraHub/title_strip.hpp"
#include "VeltrimoraHub/tray_popup.hpp"

namespace veltrimora {
namespace {

struct GuideCase {
    const char* platform;
    bool frameless;
    const char* buttons;  // what the flags ask the desktop for
};

class GuideWindowButtons : public ::testing::TestWithParam<GuideCase> {};

TEST_P(GuideWindowButtons, FollowThePlatform) {
    const QString platform = QString::fromLatin1(GetParam().platform);
    const Qt::WindowFlags flags = WindowButtons::guideWindow(platform);
    EXPECT_EQ(WindowButtons::ownTitleStrip(platform), GetParam().frameless);
    EXPECT_EQ(flags.testFlag(Qt::FramelessWindowHint), GetParam().frameless);
    EXPECT_EQ(WindowButtons::describe(flags).toStdString(), GetParam().buttons);
}

INSTANTIATE_TEST_SUITE_P(
    Platforms, GuideWindowButtons,
    ::testing::Values(GuideCase{"wayland", true, "none"}, GuideCase{"wayland-egl", true, "none"},
                      GuideCase{"xcb", false, "close,minimise"},
                      GuideCase{"offscreen", false, "close,minimise"}),
    [](const ::testing::TestParamInfo<GuideCase>& info) {
        return QString::fromLatin1(info.param.platform).remove(QLatin1Char('-')).toStdString();
    });

TEST(WindowButtons, DescribeSaysWhatTheFlagsAskFor) {
    EXPECT_EQ(WindowButtons::describe(Qt::Window).toStdString(), "default");
    EXPECT_EQ(WindowButtons::describe(Qt::Window | Qt::CustomizeWindowHint).toStdString(), "none");
    EXPECT_EQ(WindowButtons::describe(Qt::Window | Qt::CustomizeWindowHint |
                                      Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint)
                  .toStdString(),
              "close,maximise");
    EXPECT_EQ(WindowButtons::describe(Qt::Tool | Qt::FramelessWindowHint).toStdString(), "none");
}

// What the window log reports: our strip's button on a frameless window that shows one, nothing
// on one without, and the desktop's title bar otherwise, whose buttons on Wayland are the
// desktop's choice.
struct ShownCase {
    const char* name;
    Qt::WindowFlags flags;
    bool strip;
    const char* platform;
    const char* buttons;
};

const QString xcbPlatform = QStringLiteral("xcb");

class ShownOn : public ::testing::TestWithParam<ShownCase> {};

TEST_P(ShownOn, NamesTheButtonsTheUserSees) {
    QWidget window(nullptr, GetParam().flags);
    if (GetParam().strip) new TitleStrip(window);
    window.show();
    ASSERT_NE(window.windowHandle(), nullptr);
    EXPECT_EQ(
        WindowButtons::shownOn(window, QString::fromLatin1(GetParam().platform)).toStdString(),
        GetParam().buttons);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ShownOn,
    ::testing::Values(
        ShownCase{"framelessWithStrip", WindowButtons::frameless(), true, "wayland", "close"},
        ShownCase{"framelessAlone", WindowButtons::frameless(), false, "wayland", "none"},
        ShownCase{"titledOnWayland", WindowButtons::closeOnly(), false, "wayland", "desktop"},
        ShownCase{"titledOnX11", WindowButtons::guideWindow(xcbPlatform), false, "xcb",
                  "close,minimise"},
        // A strip inside a window with the desktop's title bar is not its title bar.
        ShownCase{"titledWithStripOnX11", WindowButtons::guideWindow(xcbPlatform), true, "xcb",
                  "close,minimise"},
        ShownCase{"besideTheIconOnX11", Qt::Tool | Qt::FramelessWindowHint, false, "xcb", "none"}),
    [](const auto& info) { return std::string(info.param.name); });

// The panel that the compositor places: frameless with our strip, and a fixed size, so that
// nothing offers to maximise it.
TEST(WindowButtons, ThePanelPlacedByTheCompositorShowsOnlyOurCloseButtonAndHasAFixedSize) {
    auto* content = new QWidget;
    content->setFixedSize(340, 200);
    TrayPopup popup(content, TrayPopup::Kind::placedByCompositor);
    popup.toggle(QRect());
    ASSERT_TRUE(popup.isVisible());
    EXPECT_EQ(popup.minimumSize(), popup.maximumSize());
    EXPECT_EQ(popup.size(), popup.minimumSize());
    ASSERT_NE(popup.windowHandle(), nullptr);
    EXPECT_TRUE(popup.windowHandle()->flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(WindowButtons::shownOn(popup, QStringLiteral("wayland")).toStdString(), "close");
}

}  // namespace
}  // namespace veltrimora
