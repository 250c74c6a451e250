#include "VeltrimoraHub/welcome_geometry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltrimora {
namespace {

TEST(WelcomeGeometry, AContentThatCannotBeMeasuredGetsTheFallbackArea) {
    EXPECT_EQ(WelcomeGeometry::initialContentSize(QSize(0, 0)), QSize(668, 360));
    EXPECT_EQ(WelcomeGeometry::initialContentSize(QSize(640, 1)), QSize(668, 360));
    EXPECT_EQ(WelcomeGeometry::initialContentSize(QSize(640, 520)), QSize(640, 520));
}

struct ResizeCase {
    const char* name;
    QRect current;
    QSize reported;
    std::optional<QRect> available;
    std::optional<QRect> expected;
};

// A title bar of 30 and borders of 1 around the content.
const QMargins decorations(1, 30, 1, 1);

class WelcomeResize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(WelcomeResize, FollowsTheContentWithinTheScreen) {
    const ResizeCase& c = GetParam();
    EXPECT_EQ(WelcomeGeometry::resizedFrame(c.current, decorations, c.reported, c.available),
              c.expected);
}

const QRect screen(0, 24, 1280, 776);  // below a panel of 24

INSTANTIATE_TEST_SUITE_P(
    Cases, WelcomeResize,
    ::testing::Values(
        // Taller content: the top-left corner stays and the frame grows downward.
        ResizeCase{"grows", QRect(100, 100, 670, 391), QSize(668, 500), screen,
                   QRect(100, 100, 670, 531)},
        // A frame that would reach below the screen moves up.
        ResizeCase{"movesUp", QRect(100, 400, 670, 391), QSize(668, 500), screen,
                   QRect(100, 800 - 531, 670, 531)},
        // Content taller than the screen: exactly as tall as the available area, at its top.
        ResizeCase{"tallerThanScreen", QRect(100, 100, 670, 391), QSize(668, 2000), screen,
                   QRect(100, 24, 670, 776)},
        // A frame above the available area comes down into it.
        ResizeCase{"belowPanel", QRect(100, 0, 670, 391), QSize(668, 400), screen,
                   QRect(100, 24, 670, 431)},
        // The same size again changes nothing, so a layout reporting itself cannot loop.
        ResizeCase{"sameSize", QRect(100, 100, 670, 391), QSize(668, 360), screen, std::nullopt},
        ResizeCase{"tooSmall", QRect(100, 100, 670, 391), QSize(1, 500), screen, std::nullopt},
        // Without a screen the frame keeps its top and takes the full height.
        ResizeCase{"noScreen", QRect(100, 100, 670, 391), QSize(668, 2000), std::nullopt,
                   QRect(100, 100, 670, 2031)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrimora
