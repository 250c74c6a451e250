/*
 * Finds the current user's processes whose executable has a given file name by walking /proc, and
 * gives each one a launch date and a check that tells whether it has ended. The listing filters
 * ids by owner, then by executable name, then by the state in the process record; what is left
 * gets an end watch bound to the start ticks just read. A process may vanish between these steps,
 * so a failed owner, executable or record lookup drops that id and the listing goes on. The last
 * function narrows such a listing to the other copies still running.
 */
#include "kit/app/running_applications.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "kit/support/proc_stat.hpp"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace veltrimora {
namespace {

namespace fs = std::filesystem;

// Closes its pidfd exactly once. Copying is off because two owners would close the same number
// twice, the second time perhaps on an unrelated file; holders share one object through a
// shared_ptr.
class PidDescriptor {
  public:
    explicit PidDescriptor(int fd) : fd_(fd) {}
    ~PidDescriptor() { ::close(fd_); }
    PidDescriptor(const PidDescriptor&) = delete;
    PidDescriptor& operator=(const PidDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    const int fd_;
};

std::vector<pid_t> listedProcessIds() {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    while (dirent* entry = ::readdir(proc)) {
        std::string_view name = entry->d_name;
        pid_t pid = 0;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a number: "self" does not parse, and "12ab" parses as 12 but
        // stops before the end, so both are skipped.
        if (error == std::errc() && end == name.data() + name.size() && pid > 0) {
            pids.push_back(pid);
        }
    }
    ::closedir(proc);
    // readdir promises no order; the sort gives the process-id order that callers are told to
    // expect.
    std::sort(pids.begin(), pids.end());
    return pids;
}

bool sameUser(pid_t pid) {
    struct stat info {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0 &&
           info.st_uid == ::geteuid();
}

// A missing record counts as ended, so callers may dereference the record once this has returned
// false.
bool isEnded(const std::optional<ProcStat::Record>& record) {
    return !record || record->state == 'Z' || record->state == 'X';
}

// Whether the process listed with these start ticks has ended. Without a pidfd (a kernel before
// 5.3) its record is asked again: gone, a zombie, or another process under its id.
std::function<bool()> endWatch(pid_t pid, std::uint64_t startTicks) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        // ESRCH means the process is already gone, so the answer is fixed; other errors fall back
        // to reading the record at each call.
        if (errno == ESRCH) return [] { return true; };
        return [pid, startTicks] {
            auto record = ProcStat::read(pid);
            return isEnded(record) || record->startTicks != startTicks;
        };
    }
    auto descriptor = std::make_shared<PidDescriptor>(fd);
    // The id may have passed to a new process between the listing and the pidfd.
    auto again = ProcStat::read(pid);
    // This read must come after the pidfd is opened: if the listed process still holds the id now,
    // it also held it when the descriptor was taken.
    if (isEnded(again) || again->startTicks != startTicks) return [] { return true; };
    // Copies of the returned function share the descriptor, which closes with the last of them.
    return [descriptor] {
        pollfd ended{descriptor->get(), POLLIN, 0};
        // A pidfd becomes readable when its process ends; the zero timeout makes this a check that
        // does not wait.
        return ::poll(&ended, 1, 0) > 0;
    };
}

}  // namespace

ProcApplicationLister::ProcApplicationLister()
    : executable_(executableOf("self").value_or(fs::path())) {}

ProcApplicationLister::ProcApplicationLister(fs::path executable)
    : executable_(std::move(executable)) {}

std::optional<fs::path> ProcApplicationLister::executableOf(const std::string& pidName) {
    std::error_code error;
    fs::path target = fs::read_symlink("/proc/" + pidName + "/exe", error);
    if (error) return std::nullopt;
    std::string text = target.string();
    constexpr std::string_view deleted = " (deleted)";
    if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
    return fs::path(text);
}

RunningApplication ProcApplicationLister::current() {
    return {static_cast<std::int32_t>(::getpid()), ProcStat::startDate(::getpid()),
            [] { return false; }};
}

std::vector<RunningApplication> ProcApplicationLister::running(std::string_view) {
    std::vector<RunningApplication> copies;
    const fs::path name = executable_.filename();
    // The name is empty when the executable could not be resolved, and then no process can be
    // matched.
    if (name.empty()) return copies;
    const std::optional<std::int64_t> boot = ProcStat::bootTime();
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    for (pid_t pid : listedProcessIds()) {
        if (!sameUser(pid)) continue;
        const std::optional<fs::path> executable = executableOf(std::to_string(pid));
        if (!executable || executable->filename() != name) continue;
        std::optional<ProcStat::Record> record = ProcStat::read(pid);
        if (isEnded(record) || record->pid != pid) continue;
        RunningApplication copy;
        copy.pid = pid;
        // Without a boot time the copy is still listed, but undated, which ranks it behind dated
        // ones.
        if (boot) copy.launchDate = ProcStat::startDate(*boot, record->startTicks, ticksPerSecond);
        copy.isTerminated = endWatch(pid, record->startTicks);
        copies.push_back(std::move(copy));
    }
    return copies;
}

std::vector<RunningApplication> otherRunningInstances(ApplicationLister& lister,
                                                      std::string_view identifier,
                                                      const RunningApplication& current) {
    std::vector<RunningApplication> others;
    for (RunningApplication& copy : lister.running(identifier)) {
        if (copy.pid == current.pid || copy.isTerminated()) continue;
        others.push_back(std::move(copy));
    }
    return others;
}

}  // namespace veltrimora
