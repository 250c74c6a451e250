#pragma once

// What the kernel tells about a process in /proc/<pid>/stat, and when the machine booted: the
// facts that tell a process apart from a later one that reuses its id.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrimora::ProcStat {

struct Record {
    pid_t pid = 0;
    char state = '?';  // 'R', 'S', 'Z' (zombie), 'X' (dead), ...
    pid_t parent = 0;
    std::uint64_t startTicks = 0;  // clock ticks after boot
};

// Parses the text of a stat file. The command name may itself hold spaces and parentheses, so
// the fields are counted from its last ") ".
std::optional<Record> parse(std::string_view text);

// Nothing when the process is gone, even if it exits while its file is read.
std::optional<Record> read(pid_t pid);

// A file of /proc/<pid>/ read with plain calls, nothing when it cannot be read.
std::optional<std::string> readFile(pid_t pid, const char* name);

using Date = std::chrono::system_clock::time_point;

// The boot time ("btime" of /proc/stat) in Unix seconds.
std::optional<std::int64_t> bootTime();

// When a process started: the boot time plus its start ticks. Processes of one boot compare
// exactly, at the kernel's tick resolution.
Date startDate(std::int64_t bootSeconds, std::uint64_t startTicks, long ticksPerSecond);

// The start of a running process, nothing when it is gone or /proc cannot tell.
std::optional<Date> startDate(pid_t pid);

}  // namespace veltrimora::ProcStat
