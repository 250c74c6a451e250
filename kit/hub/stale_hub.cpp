// A hub that outlived a crashed or killed copy of this application still holds the hub's lock
// and port, so the next child could not start. It is found through "hub.pid" and stopped, but
// only when the kernel's records show it is orphaned (re-parented away from the application
// that launched it) and is this hub: a pid file that names an unrelated process (the pid
// reused after a reboot) must never get it killed.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "kit/hub/hub_process.hpp"
#include "kit/support/proc_stat.hpp"
#include "kit/support/unicode_text.hpp"

namespace veltrimora {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Gone, or a zombie: its lock and port are already released, and only its parent can remove
// the record (process 1 may take its time).
bool hasEnded(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::optional<ProcStat::Record> record = ProcStat::read(pid);
    return record && record->pid == pid && (record->state == 'Z' || record->state == 'X');
}

// The NUL-terminated strings of a /proc area; a last one without its NUL counts too.
std::vector<std::string> nulSeparated(const std::string& area) {
    std::vector<std::string> pieces;
    std::size_t begin = 0;
    while (begin < area.size()) {
        std::size_t end = area.find('\0', begin);
        if (end == std::string::npos) end = area.size();
        pieces.push_back(area.substr(begin, end - begin));
        begin = end + 1;
    }
    return pieces;
}

// The launching application that the hub names in its own environment: we write our pid
// there in decimal when we start it.
std::optional<std::int32_t> launcherPID(const Environment& environment) {
    auto found = environment.find(HubProcess::appPIDEnvironmentKey);
    if (found == environment.end()) return std::nullopt;
    const std::string& text = found->second;
    std::int32_t pid = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid < 2) return std::nullopt;
    return pid;
}

// Whether the kernel has handed the process to another parent, so that the application that
// launched it is gone: to process 1, or, on a desktop whose session manager collects orphans
// (a subreaper such as "systemd --user"), to that. Without a launcher in its environment only
// process 1 tells.
bool isReparented(pid_t pid, const Environment& environment) {
    std::optional<std::int32_t> parent = HubProcess::parentPID(pid);
    if (!parent) return false;
    if (*parent == 1) return true;
    std::optional<std::int32_t> launcher = launcherPID(environment);
    return launcher && *parent != *launcher;
}

std::string lastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return fs::path(path).filename().string();
}

}  // namespace

std::optional<std::int32_t> HubProcess::parentPID(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::optional<ProcStat::Record> record = ProcStat::read(pid);
    if (!record || record->pid != pid) return std::nullopt;
    return record->parent;
}

std::optional<HubProcess::ProcessArguments> HubProcess::processArguments(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    // Empty for kernel threads and zombies: nothing to recognise.
    std::optional<std::string> cmdline = ProcStat::readFile(pid, "cmdline");
    if (!cmdline || cmdline->empty()) return std::nullopt;
    ProcessArguments result;
    for (std::string& argument : nulSeparated(*cmdline))
        result.arguments.push_back(UnicodeText::repairUTF8(argument));
    if (result.arguments.empty()) return std::nullopt;

    // Another user's environment is unreadable; the arguments alone may still tell.
    std::optional<std::string> environ = ProcStat::readFile(pid, "environ");
    if (environ) {
        for (const std::string& entry : nulSeparated(*environ)) {
            if (entry.empty()) break;
            std::size_t equals = entry.find('=');
            if (equals == std::string::npos || equals == 0) continue;
            result.environment.emplace(UnicodeText::repairUTF8(entry.substr(0, equals)),
                                       UnicodeText::repairUTF8(entry.substr(equals + 1)));
        }
    }
    return result;
}

bool HubProcess::isOurHub(const std::vector<std::string>& arguments, const Environment& environment,
                          const fs::path& script, const fs::path& base) {
    for (const std::string& argument : arguments) {
        if (argument == script.string()) return true;
    }
    auto found = environment.find(baseEnvironmentKey);
    if (found == environment.end() ||
        normalizedPath(found->second) != normalizedPath(base.string())) {
        return false;
    }
    const std::string scriptName = lastComponent(script.string());
    if (scriptName.empty()) return false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (lastComponent(arguments[i]) == scriptName) return true;
    }
    return false;
}

std::string HubProcess::normalizedPath(const std::string& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(fs::path(path), error);
    if (error) absolute = fs::path(path);
    absolute = absolute.lexically_normal();
    fs::path resolved = fs::weakly_canonical(absolute, error);
    std::string text = error ? absolute.string() : resolved.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

void HubProcess::reapStaleHub(const fs::path& base, const fs::path& script, Seconds stopTimeout) {
    std::optional<std::int32_t> pid = readPIDFile(base / pidFileName);
    if (!pid) return;
    if (*pid < 2 || *pid == ::getpid() || ::kill(*pid, 0) != 0) return;
    // Only an orphan: a hub whose launching application still lives is that application's.
    std::optional<ProcessArguments> process = processArguments(*pid);
    if (!process || !isReparented(*pid, process->environment)) return;
    if (!isOurHub(process->arguments, process->environment, script, base)) return;

    ::kill(*pid, SIGTERM);
    const auto sent = Clock::now();
    while (!hasEnded(*pid)) {
        if (Clock::now() - sent >= stopTimeout) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!hasEnded(*pid)) ::kill(*pid, SIGKILL);
}

}  // namespace veltrimora
