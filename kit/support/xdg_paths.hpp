#pragma once

// Where per-user files live: the XDG base folders, with their documented defaults.

#include <filesystem>

namespace veltrimora::XDGPaths {

// $HOME, or the password database's home folder when HOME is unset or empty.
// Throws std::runtime_error when neither names one.
std::filesystem::path homeFolder();

// $XDG_DATA_HOME when it is an absolute path, else the home folder + ".local/share".
std::filesystem::path dataHome();

// $XDG_CONFIG_HOME when it is an absolute path, else the home folder + ".config".
std::filesystem::path configHome();

}  // namespace veltrimora::XDGPaths
