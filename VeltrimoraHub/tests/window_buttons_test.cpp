// The title-bar buttons that the application's windows ask for: on Wayland the panel and the
// guide window carry a close button only; on X11 the guide window keeps its minimise button.

#include "VeltrimoraHub/window_buttons.hpp"

#include <gtest/gtest.h>

#include "VeltrimoraHub/tray_popup.hpp"

namespace veltrimora {
namespace {

struct GuideCase {
    const char* platform;
    const char* buttons;
};

class GuideWindowButtons : public ::testing::TestWithParam<GuideCase> {};

TEST_P(GuideWindowButtons, FollowThePlatform) {
    const Qt::WindowFlags flags =
        WindowButtons::guideWindow(QString::fromLatin1(GetParam().platform));
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    EXPECT_EQ(WindowButtons::describe(flags).toStdString(), GetParam().buttons);
}

INSTANTIATE_TEST_SUITE_P(
    Platforms, GuideWindowButtons,
    ::testing::Values(GuideCase{"wayland", "close"}, GuideCase{"wayland-egl", "close"},
                      GuideCase{"xcb", "close,minimise"}, GuideCase{"offscreen", "close,minimise"}),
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
}

// The panel that the compositor places: a close button, and a fixed size, so that a desktop
// that draws the title bar itself offers nothing to maximise.
TEST(WindowButtons, ThePanelPlacedByTheCompositorHasOnlyACloseButtonAndAFixedSize) {
    auto* content = new QWidget;
    content->setFixedSize(340, 200);
    TrayPopup popup(content, TrayPopup::Kind::placedByCompositor);
    EXPECT_EQ(WindowButtons::describe(popup.windowFlags()).toStdString(), "close");
    popup.toggle(QRect());
    ASSERT_TRUE(popup.isVisible());
    EXPECT_EQ(popup.minimumSize(), popup.maximumSize());
    EXPECT_EQ(popup.size(), popup.minimumSize());
    ASSERT_NE(popup.windowHandle(), nullptr);
    EXPECT_EQ(WindowButtons::describe(popup.windowHandle()->flags()).toStdString(), "close");
}

}  // namespace
}  // namespace veltrimora
