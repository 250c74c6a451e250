#pragma once

// Runs a short-lived program to its end under a time limit: no input, no standard output, and
// the tail of its error output kept for a diagnosis.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kit/hub/spawned_process.hpp"

namespace veltrimora::ChildProcess {

struct RunResult {
    std::int32_t status = 0;  // the exit code, or the signal number when signaled
    bool signaled = false;
    std::string standardError;  // the last 16384 bytes of stderr, invalid UTF-8 repaired
    friend bool operator==(const RunResult&, const RunResult&) = default;
};

// The error output kept: once more than `limit` bytes are held, all but the last `keep` go.
inline constexpr std::size_t stderrLimit = 65536;
inline constexpr std::size_t stderrKeep = 16384;

// The waits around the time limit. Every wait of a run is bounded by these: at most
// timeout + afterExit when the program ends, timeout + termGrace + killWait when it has to be
// killed.
struct Waits {
    Seconds termGrace{1};  // SIGTERM to SIGKILL
    Seconds killWait{5};   // SIGKILL to giving up on the child
    Seconds afterExit{2};  // exit to the end of its error output (a descendant may hold it)
};

// Absent when the program cannot be started or does not end within the timeout (it is then
// stopped with SIGTERM, and SIGKILL when that is not enough). A missing environment means
// this process's; a given one replaces it entirely. Blocks the caller.
std::optional<RunResult> run(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments,
                             const std::optional<Environment>& environment, Seconds timeout,
                             const Waits& waits = {});

// True when the process is not running, already or within the timeout.
inline bool waitForExit(SpawnedProcess& process, Seconds timeout) {
    return process.waitForExit(timeout);
}

}  // namespace veltrimora::ChildProcess
