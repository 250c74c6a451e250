/*
 * Works out where the user's desktop, documents and downloads folders are and whether they can be
 * listed. The folders functions read the user-dirs file once per call and look up three names in
 * its text, falling back to a folder under home for a name without a valid line. check takes one
 * path, settles with stat that it is a folder, and only then asks the lister, so by default the
 * verdict rests on a real directory read and not on permission bits.
 */
#include "kit/app/folder_access.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "kit/app/desktop_names.hpp"
#include "kit/support/private_file.hpp"
#include "kit/support/xdg_paths.hpp"

namespace veltrimora::FolderAccess {
namespace {

namespace fs = std::filesystem;

// One value of user-dirs.dirs, read as the XDG lookup reads it: `XDG_<NAME>_DIR="..."`, either
// "$HOME/..." (or "$HOME" alone) or an absolute path, a backslash taking the next character
// literally. The last valid line of a name wins.
std::optional<fs::path> userDir(std::string_view text, std::string_view name,
                                const fs::path& home) {
    const std::string key = "XDG_" + std::string(name) + "_DIR";
    std::optional<fs::path> found;
    auto skipBlanks = [](std::string_view& s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
    };
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line feed takes all the remaining text, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        skipBlanks(line);
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        skipBlanks(line);
        if (!line.starts_with('=')) continue;
        line.remove_prefix(1);
        skipBlanks(line);
        if (!line.starts_with('"')) continue;
        line.remove_prefix(1);
        bool relative = false;
        if (line.starts_with("$HOME/") || line.starts_with("$HOME\"")) {
            // Drops only the five characters of $HOME and leaves the slash or closing quote. For
            // "$HOME/Docs/" the loop below collects /Docs/, which is then trimmed to /Docs and to
            // Docs before it is joined to home.
            line.remove_prefix(5);
            relative = true;
        } else if (!line.starts_with('/')) {
            continue;
        }
        std::string value;
        for (std::size_t i = 0; i < line.size() && line[i] != '"'; ++i) {
            // An escaped quote becomes part of the value instead of ending it.
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            value += line[i];
        }
        while (value.size() > 1 && value.back() == '/')
            value.pop_back();
        if (relative) {
            std::string rest = value;
            // Joining a path that starts with a slash would discard home and yield the absolute
            // path.
            while (!rest.empty() && rest.front() == '/')
                rest.erase(0, 1);
            found = rest.empty() ? home : home / rest;
        } else {
            found = fs::path(value);
        }
    }
    return found;
}

}  // namespace

std::vector<Folder> folders(const fs::path& home) {
    return folders(home, xdgConfigHome() / "user-dirs.dirs");
}

std::vector<Folder> folders(const fs::path& home, const fs::path& userDirsFile) {
    PrivateFile::ReadResult file = PrivateFile::read(userDirsFile);
    // A file that cannot be read counts as empty text, so all three folders take their fallback.
    const std::string text = file.status == PrivateFile::ReadStatus::ok ? toString(file.bytes) : "";
    auto folder = [&](std::string_view label, std::string_view name, const char* fallback) {
        return Folder{std::string(label), userDir(text, name, home).value_or(home / fallback)};
    };
    return {folder(DesktopNames::desktopFolderLabel, "DESKTOP", "Desktop"),
            folder(DesktopNames::documentsFolderLabel, "DOCUMENTS", "Documents"),
            folder(DesktopNames::downloadsFolderLabel, "DOWNLOAD", "Downloads")};
}

bool listFolder(const fs::path& folder) {
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return false;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be zero beforehand.
    errno = 0;
    while (::readdir(listing) != nullptr) {
    }
    // Taken before closedir, which may change errno itself.
    const bool complete = errno == 0;
    ::closedir(listing);
    return complete;
}

Result check(const fs::path& folder, const Lister& lister) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return Result::missing;
    return lister(folder) ? Result::readable : Result::denied;
}

}  // namespace veltrimora::FolderAccess
