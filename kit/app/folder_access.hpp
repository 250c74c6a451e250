#pragma once

// Whether the application can read the user's desktop, documents and downloads folders, where
// the hub's tools may be asked to work.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace veltrimora::FolderAccess {

enum class Result { readable, denied, missing };

struct Folder {
    std::string label;
    std::filesystem::path path;
    friend bool operator==(const Folder&, const Folder&) = default;
};

// The desktop, documents and downloads folders, in this order: the user's XDG folders as
// $XDG_CONFIG_HOME/user-dirs.dirs names them, else home/Desktop, home/Documents, home/Downloads.
std::vector<Folder> folders(const std::filesystem::path& home);
// The same with another user-dirs file.
std::vector<Folder> folders(const std::filesystem::path& home,
                            const std::filesystem::path& userDirsFile);

// Lists a folder's names (discarded); false when the listing fails.
using Lister = std::function<bool(const std::filesystem::path&)>;
bool listFolder(const std::filesystem::path& folder);

// `missing` when nothing is there or it is not a folder (links followed); else `readable` when
// it can be listed, `denied` when not. Never fails.
Result check(const std::filesystem::path& folder, const Lister& lister = listFolder);

// There is no settings pane for folder access on a Linux desktop, so no settingsURL either.

}  // namespace veltrimora::FolderAccess
