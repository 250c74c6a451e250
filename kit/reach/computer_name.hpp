#pragma once

// The name under which the hub presents itself: to phones in a pairing answer, to the hub
// program as its label, and on the local network as the DNS-SD service name. The desktop's own
// "pretty" host name when the user set one, else the host name, else a plain word.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace veltrimora::ComputerName {

inline constexpr const char* machineInfo = "/etc/machine-info";
// The name when the system names none.
inline constexpr const char* fallback = "Linux";

// Where the name comes from; each source answers nothing when it has no name.
struct Sources {
    std::function<std::optional<std::string>()> prettyHostName;
    std::function<std::optional<std::string>()> hostName;
};

// PRETTY_HOSTNAME of the machine-info file (a shell-style assignment, possibly quoted; the
// last one counts); nothing when the file or the key is missing.
std::optional<std::string> prettyHostName(const std::filesystem::path& file = machineInfo);
// gethostname; nothing only when the call fails.
std::optional<std::string> hostName();
// The system's sources: the two functions above.
Sources systemSources();

// The pretty name when present and not empty; else the host name when present, even empty;
// else "Linux". An empty source function counts as answering nothing.
std::string resolve(const Sources& sources);

}  // namespace veltrimora::ComputerName
