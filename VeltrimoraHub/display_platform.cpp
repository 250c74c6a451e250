/*
 * Decides from three environment variables whether Qt runs offscreen, and records the choice in
 * the process environment, where Qt looks for its platform at startup. The decision takes its
 * reader as a parameter, so it can be tried on other values.
 */
#include "VeltrimoraHub/display_platform.hpp"

#include <cstdlib>

namespace veltrimora::DisplayPlatform {
namespace {

bool isSet(const EnvironmentReader& environment, const char* name) {
    const std::optional<std::string> value = environment(name);
    // An empty value counts as unset.
    return value && !value->empty();
}

}  // namespace

bool needsOffscreen(const EnvironmentReader& environment) {
    return !isSet(environment, "DISPLAY") && !isSet(environment, "WAYLAND_DISPLAY") &&
           !isSet(environment, "QT_QPA_PLATFORM");
}

bool chooseOffscreenWithoutDisplay() {
    const EnvironmentReader processEnvironment =
        [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    if (!needsOffscreen(processEnvironment)) return false;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return true;
}

}  // namespace veltrimora::DisplayPlatform
