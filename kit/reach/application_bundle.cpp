/*
 * Looks up shipped files in two places relative to one folder, which main() derives from the
 * running program.
 */
#include "kit/reach/application_bundle.hpp"

#include <system_error>

namespace veltrimora {

namespace fs = std::filesystem;

ApplicationBundle ApplicationBundle::main() {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    // Passing error again keeps current_path from throwing; if that fails too, the folder is an
    // empty path.
    if (error || !program.has_parent_path()) return ApplicationBundle(fs::current_path(error));
    return ApplicationBundle(program.parent_path());
}

ApplicationBundle::ApplicationBundle(fs::path executableFolder)
    : executableFolder_(std::move(executableFolder)) {}

std::optional<fs::path> ApplicationBundle::resource(std::string_view fileName) const {
    const fs::path name(fileName);
    // For /opt/a/bin and x.png, /opt/a/bin/resources/x.png wins over
    // /opt/a/share/veltrimora/x.png.
    for (const fs::path& candidate : {executableFolder_ / "resources" / name,
                                      executableFolder_ / ".." / "share" / "veltrimora" / name}) {
        std::error_code error;
        if (fs::is_regular_file(candidate, error)) return candidate.lexically_normal();
    }
    return std::nullopt;
}

}  // namespace veltrimora
