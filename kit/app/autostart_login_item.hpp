#pragma once

// The login item on a Linux desktop: an XDG autostart entry of our own in
// $XDG_CONFIG_HOME/autostart that starts the installed executable. Plain autostart asks nobody
// for approval, so `requiresApproval` never comes from here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kit/app/login_item.hpp"

namespace veltrimora {

// The running program's executable, links resolved (/proc/self/exe).
std::filesystem::path runningExecutable();

class AutostartLoginItem final : public LoginItemBackend {
  public:
    // $XDG_CONFIG_HOME/autostart and the running executable.
    AutostartLoginItem();
    AutostartLoginItem(std::filesystem::path autostartFolder, std::filesystem::path executable);

    const std::filesystem::path& entryFile() const { return entryFile_; }

    // `enabled`: our entry is there, neither hidden nor switched off, and names an executable
    // that exists; `notRegistered`: no entry, or a hidden or switched-off one; `notFound`: an
    // entry that cannot be read or used, or whose executable is missing.
    LoginItemStatus status() const override;
    // Writes the entry atomically. Throws std::system_error.
    void registerItem() override;
    // Removes the entry; none there is no failure. Throws std::system_error.
    void unregisterItem() override;

    // The entry that starts the executable.
    static std::string entryText(const std::filesystem::path& executable);
    // The executable as the one argument of an Exec value, quoted and escaped as desktop entries
    // require. Throws std::system_error (EINVAL) for a path that no entry can carry.
    static std::string execValue(const std::filesystem::path& executable);
    // The program an Exec value starts (its first argument, unescaped); nothing when the value
    // is malformed.
    static std::optional<std::string> execProgram(std::string_view value);

  private:
    const std::filesystem::path entryFile_;
    const std::filesystem::path executable_;
};

}  // namespace veltrimora
