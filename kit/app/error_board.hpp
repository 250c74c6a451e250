#pragma once

// The problems the user is shown: at most one text per kind of problem. An operation that fails
// writes its slot and the same operation succeeding clears it, so the board says what is wrong
// now, not what went wrong once.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace veltrimora {

class ErrorBoard {
  public:
    // In display order.
    enum class Slot : int {
        identity = 0,     // reading or making the hub key failed; nothing runs
        devicesFile = 1,  // the paired-device file was unreadable and was moved aside at load
        lan = 2,          // the LAN listener cannot listen
        push = 3,         // the loopback push listener cannot listen
        devices = 4,      // removing a paired device failed
        loginItem = 5,    // switching the login item failed
    };
    static constexpr std::array<Slot, 6> allSlots = {
        Slot::identity, Slot::devicesFile, Slot::lan, Slot::push, Slot::devices, Slot::loginItem};

    ErrorBoard() = default;

    // A present, non-empty text replaces the slot's entry; none or an empty one removes it.
    void set(Slot slot, std::optional<std::string> text);
    void clear(Slot slot);
    std::optional<std::string> text(Slot slot) const;
    // The present texts in slot order, one line each with no line feed after the last; none
    // when the board is empty.
    std::optional<std::string> summary() const;

    const std::map<Slot, std::string>& texts() const { return texts_; }
    friend bool operator==(const ErrorBoard&, const ErrorBoard&) = default;

    // The slot texts, as the controller writes them. The listener slot takes the listen
    // problem's own message unchanged.
    static std::string identityText(std::string_view errorDescription);
    // The same for a hub key kept in a file.
    static std::string identityFileText(std::string_view errorDescription);
    // Names the moved-aside file by its last path component.
    static std::string devicesFileText(const std::filesystem::path& movedAsideFile);
    static std::string pushText(std::string_view listenProblemMessage);
    static std::string devicesText(std::string_view errorDescription);
    // `on`: the switch that failed turned the item on.
    static std::string loginItemText(bool on, std::string_view errorDescription);

  private:
    std::map<Slot, std::string> texts_;
};

}  // namespace veltrimora
