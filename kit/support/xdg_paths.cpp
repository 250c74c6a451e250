#include "kit/support/xdg_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltrimora::XDGPaths {
namespace {

// The base-directory rules ignore a relative value: it would depend on the working folder.
std::filesystem::path fromVariable(const char* name, const char* fallbackBelowHome) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] == '/') return value;
    return homeFolder() / fallbackBelowHome;
}

}  // namespace

std::filesystem::path homeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return home;
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return found->pw_dir;
    }
    throw std::runtime_error("no home folder: HOME is unset and the user has no home entry");
}

std::filesystem::path dataHome() {
    return fromVariable("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path configHome() {
    return fromVariable("XDG_CONFIG_HOME", ".config");
}

}  // namespace veltrimora::XDGPaths
