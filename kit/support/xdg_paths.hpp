#pragma once

// The user's XDG base folders, which stand in for the per-user application folders.

#include <filesystem>

namespace veltrimora {

// $XDG_DATA_HOME when set to an absolute path, else ~/.local/share.
std::filesystem::path xdgDataHome();
// $XDG_CONFIG_HOME when set to an absolute path, else ~/.config.
std::filesystem::path xdgConfigHome();

}  // namespace veltrimora
