#pragma once

// Where per-user files live on a Linux desktop: the XDG base folders.

#include <filesystem>

namespace veltrimora {

// $HOME when it is an absolute path, else the user's entry in the password database.
std::filesystem::path homeFolder();

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
std::filesystem::path xdgDataHome();

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
std::filesystem::path xdgConfigHome();

}  // namespace veltrimora
