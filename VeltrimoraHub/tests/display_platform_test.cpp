/*
 * Checks when the program should fall back to Qt's offscreen platform, given a set of environment
 * variables. Each case supplies its variables as a map, and the test hands needsOffscreen a reader
 * over that map in place of the process environment, so the result does not depend on whether the
 * test machine has a display.
 */
#include "VeltrimoraHub/display_platform.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace veltrimora {
namespace {

struct PlatformCase {
    const char* name;
    std::map<std::string, std::string> environment;
    bool offscreen;
};

class DisplayPlatformChoice : public ::testing::TestWithParam<PlatformCase> {};

TEST_P(DisplayPlatformChoice, IsOffscreenOnlyWithoutAnyDisplayOrChosenPlatform) {
    const auto& environment = GetParam().environment;
    const DisplayPlatform::EnvironmentReader reader =
        [&environment](const char* name) -> std::optional<std::string> {
        const auto found = environment.find(name);
        // An absent variable gives nullopt, while one set to nothing gives an empty string, so the
        // cases can tell the two apart.
        if (found == environment.end()) return std::nullopt;
        return found->second;
    };
    EXPECT_EQ(DisplayPlatform::needsOffscreen(reader), GetParam().offscreen);
}

// Empty values count as unset: emptyDisplays and emptyPlatform expect the same answer as nothing.
INSTANTIATE_TEST_SUITE_P(
    Environments, DisplayPlatformChoice,
    ::testing::Values(PlatformCase{"nothing", {}, true},
                      PlatformCase{"x11", {{"DISPLAY", ":0"}}, false},
                      PlatformCase{"wayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, false},
                      PlatformCase{
                          "emptyDisplays", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, true},
                      PlatformCase{"platformChosen", {{"QT_QPA_PLATFORM", "xcb"}}, false},
                      PlatformCase{"emptyPlatform", {{"QT_QPA_PLATFORM", ""}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrimora
