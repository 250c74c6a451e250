#pragma once

// The application's fixed names, shared by the controller, the views and the program.

namespace veltrimora::ApplicationInfo {

// Shown to the user.
inline constexpr const char* displayName = "NAVELIX Hub";
// The version of this build, from the build system.
inline constexpr const char* version = VELTRIMORA_VERSION;

}  // namespace veltrimora::ApplicationInfo
