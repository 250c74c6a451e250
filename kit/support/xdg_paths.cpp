#include "kit/support/xdg_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace veltrimora {
namespace {

namespace fs = std::filesystem;

// The XDG base-directory rules say relative values are invalid and must be ignored.
std::optional<fs::path> absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

}  // namespace

fs::path homeFolder() {
    if (auto fromEnvironment = absoluteFromEnvironment("HOME")) return *fromEnvironment;
    // Without HOME (a service started with a bare environment) the password database knows it.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
        return fs::path(found->pw_dir);
    }
    return fs::path("/");
}

fs::path xdgDataHome() {
    if (auto fromEnvironment = absoluteFromEnvironment("XDG_DATA_HOME")) return *fromEnvironment;
    return homeFolder() / ".local" / "share";
}

fs::path xdgConfigHome() {
    if (auto fromEnvironment = absoluteFromEnvironment("XDG_CONFIG_HOME")) return *fromEnvironment;
    return homeFolder() / ".config";
}

}  // namespace veltrimora
