#pragma once

// Where the application's own files are: the folder of the running program, with the files it
// ships either in a "resources" folder beside it (as the build tree lays them out) or in
// "../share/veltrimora" (as an installation does).

#include <filesystem>
#include <optional>
#include <string_view>

namespace veltrimora {

class ApplicationBundle final {
  public:
    // The running program's folder, from /proc/self/exe; the current folder when that link
    // cannot be read.
    static ApplicationBundle main();

    explicit ApplicationBundle(std::filesystem::path executableFolder);

    const std::filesystem::path& executableFolder() const { return executableFolder_; }

    // <folder>/resources/<name>, else <folder>/../share/veltrimora/<name>: the first that is a
    // regular file (or a link to one); nothing when neither is.
    std::optional<std::filesystem::path> resource(std::string_view fileName) const;

  private:
    std::filesystem::path executableFolder_;
};

}  // namespace veltrimora
