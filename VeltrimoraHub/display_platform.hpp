#pragma once

// Qt needs a display for its default platform and aborts without one. The application also runs
// where there is none (a server, CI, black-box tests): the hub side, the state files and
// "pairing_request" work the same on Qt's offscreen platform, where windows exist but are never
// shown.

#include <functional>
#include <optional>
#include <string>

namespace veltrimora::DisplayPlatform {

// Reads one environment variable; nothing when it is not set.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

// True when neither DISPLAY nor WAYLAND_DISPLAY names a display (unset or empty) and no Qt
// platform is asked for through QT_QPA_PLATFORM.
bool needsOffscreen(const EnvironmentReader& environment);

// Sets QT_QPA_PLATFORM=offscreen in this process when needsOffscreen says so. Called before the
// QApplication is made. True when it did.
bool chooseOffscreenWithoutDisplay();

}  // namespace veltrimora::DisplayPlatform
