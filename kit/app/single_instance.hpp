#pragma once

// One running copy of the application per user: an exclusive lock on a per-user lock file,
// and the rule that picks which other running copy a launch hands over to.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "kit/app/desktop_names.hpp"

namespace veltrimora::SingleInstance {

using Seconds = std::chrono::duration<double>;
using LaunchDate = std::chrono::system_clock::time_point;

struct LockResult {
    enum class Case { acquired, heldByAnother, unavailable };
    Case kind = Case::unavailable;
    std::int32_t fd = -1;  // the open descriptor that holds the lock, only when acquired

    static LockResult acquired(std::int32_t fd) { return {Case::acquired, fd}; }
    static LockResult heldByAnother() { return {Case::heldByAnother, -1}; }
    static LockResult unavailable() { return {Case::unavailable, -1}; }
    friend bool operator==(const LockResult&, const LockResult&) = default;
};

// One running copy of the application.
struct Instance {
    std::int32_t pid = 0;
    std::optional<LaunchDate> launchDate;  // absent when the system gives none
    friend bool operator==(const Instance&, const Instance&) = default;
};

// The descriptor that holds the lock for the life of the process: written once by the launch
// guard, never read again and never closed, so the kernel lets the lock go when the process ends.
inline std::int32_t heldDescriptor = -1;

inline constexpr std::string_view showWindowNotification = DesktopNames::showWindowNotification;

// $XDG_DATA_HOME/Veltrimora/app.lock, beside the state files.
std::filesystem::path lockURL();

// Creates the lock file's folder (0700, errors ignored), opens the file (0600, close-on-exec, so
// a child such as the hub never inherits the lock) and tries an exclusive lock every
// `retryInterval` until `timeout` has passed. Nothing is ever written into the file.
LockResult lock(const std::filesystem::path& at, Seconds timeout,
                std::chrono::milliseconds retryInterval = std::chrono::milliseconds(100));

// Whether copy a ranks before copy b: a dated copy before an undated one, an earlier date first,
// else (equal dates, or neither dated) the lower process id.
bool ranksBefore(const Instance& a, const Instance& b);

// The copy that ranks first among those (other than `me`) that rank before `me`.
std::optional<Instance> olderInstance(const Instance& me, const std::vector<Instance>& others);

}  // namespace veltrimora::SingleInstance
