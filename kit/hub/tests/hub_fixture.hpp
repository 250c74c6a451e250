#pragma once

// Helpers for tests that run the stand-in hub as a real child.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/hub/hub_process.hpp"
#include "kit/hub/tests/temp_folder.hpp"
#include "kit/support/tests/loopback_port.hpp"

namespace veltrimora::testing {

using namespace std::chrono_literals;

// Generous: the waits only bound a test that has already failed.
inline constexpr auto patience = 60s;

inline std::filesystem::path standInHub() {
    return std::filesystem::path(VELTRIMORA_SOURCE_DIR) / "hub" / "vorno_hub.py";
}

using test_ports::freeLoopbackPort;

// Holds a loopback port until it dies.
class PortHolder {
  public:
    explicit PortHolder(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 1) == 0;
    }
    ~PortHolder() { ::close(fd_); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool bound() const { return bound_; }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

// This process's children that have ended but were never collected.
// The text of /proc/<pid>/stat, empty when the process is gone. Plain read(2): a process that
// exits mid-read makes the read fail with ESRCH, which std::ifstream turns into an exception.
inline std::string procStat(const std::string& pid) {
    std::string text;
    int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[1024];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return n < 0 ? std::string() : text;
}

inline std::vector<pid_t> zombieChildren() {
    std::vector<pid_t> zombies;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return zombies;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::string stat = procStat(entry->d_name);
        std::size_t close = stat.rfind(") ");
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        char state = stat[close + 2];
        long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
        if (parent == ::getpid() && state == 'Z') zombies.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return zombies;
}

// Ended: gone, or a zombie waiting for a parent that is not us.
inline bool hasEnded(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::string stat = procStat(std::to_string(pid));
    if (stat.empty()) return true;
    std::size_t close = stat.rfind(") ");
    return close != std::string::npos && close + 2 < stat.size() &&
           (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Every phase the supervisor announces, in order.
class PhaseRecorder {
  public:
    HubProcess::PhaseObserver observer() {
        return [this](const HubProcess::Phase& phase) {
            std::lock_guard guard(lock_);
            phases_.push_back(phase);
            changed_.notify_all();
        };
    }

    std::vector<HubProcess::Phase> phases() {
        std::lock_guard guard(lock_);
        return phases_;
    }

    // The first announced phase from index `from` on that matches, waiting for it.
    std::optional<HubProcess::Phase> waitFor(
        const std::function<bool(const HubProcess::Phase&)>& matches, std::size_t from = 0) {
        std::unique_lock guard(lock_);
        std::optional<HubProcess::Phase> found;
        changed_.wait_for(guard, patience, [&] {
            for (std::size_t i = from; i < phases_.size(); ++i) {
                if (matches(phases_[i])) {
                    found = phases_[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::optional<HubProcess::Phase> waitFor(HubProcess::Phase::Case kind, std::size_t from = 0) {
        return waitFor([kind](const HubProcess::Phase& phase) { return phase.kind == kind; }, from);
    }

    // The number of announced phases of one kind so far.
    std::size_t count(HubProcess::Phase::Case kind) {
        std::lock_guard guard(lock_);
        std::size_t n = 0;
        for (const auto& phase : phases_)
            n += phase.kind == kind ? 1 : 0;
        return n;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<HubProcess::Phase> phases_;
};

// Options that run the stand-in hub with short waits, configured by `config` (whose folder is
// the hub's base), with HOME at `home`; `extra` adds to its environment.
inline HubProcess::Options standInOptions(std::shared_ptr<HubConfigFile> config,
                                          const std::filesystem::path& home,
                                          const Environment& extra = {}) {
    HubProcess::Options options;
    options.python = HubProcess::systemPython;
    options.script = standInHub();
    options.config = std::move(config);
    options.label = "test";
    options.restartDelay = 20ms;
    options.maxRestarts = 5;
    options.restartWindow = 60s;
    options.stopTimeout = 5s;
    options.environment = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
    for (const auto& [name, value] : extra)
        options.environment[name] = value;
    options.giveUpRetry = 0s;
    options.pythonRecheck = 0s;
    options.portRecheck = 0s;
    return options;
}

// A hub base folder with a configuration whose port was free when the test began.
struct HubFolder {
    TempFolder temp;
    std::filesystem::path base = temp.path() / "hub";
    std::shared_ptr<HubConfigFile> config = std::make_shared<HubConfigFile>(base / "config.json");
    int port = freeLoopbackPort();

    HubFolder() {
        config->ensure("test", &HubConfigFile::makeAppToken);
        HubConfigFile::Json object = HubConfigFile::Json::parse(readText(base / "config.json"));
        object["port"] = port;
        config->write(object);
    }

    // Options that run the stand-in hub with short waits; `extra` adds to its environment.
    HubProcess::Options options(const Environment& extra = {}) const {
        return standInOptions(config, temp.path(), extra);
    }

    std::string log() const { return readText(base / HubProcess::logFileName); }
};

// A process whose launching process has already exited, so the kernel has handed it to
// process 1 (or to a subreaper above this test, where one exists). Its output goes to
// `output`; it is killed at the end when it still runs.
class Orphan {
  public:
    Orphan(std::vector<std::string> arguments, const Environment& environment,
           const std::filesystem::path& folder, const std::filesystem::path& output) {
        std::vector<std::string> entries;
        for (const auto& [name, value] : environment)
            entries.push_back(name + "=" + value);
        std::vector<char*> argv, envp;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        for (auto& entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string where = folder.string();
        std::string log = output.string();

        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        pid_t middle = ::fork();
        if (middle == 0) {
            pid_t orphan = ::fork();
            if (orphan == 0) {
                ::setsid();
                int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                int in = ::open("/dev/null", O_RDONLY);
                if (out < 0 || in < 0 || ::chdir(where.c_str()) != 0) ::_exit(126);
                ::dup2(in, 0);
                ::dup2(out, 1);
                ::dup2(out, 2);
                ::execve(argv[0], argv.data(), envp.data());
                ::_exit(127);
            }
            ssize_t ignored = ::write(pipe[1], &orphan, sizeof orphan);
            (void)ignored;
            ::_exit(0);
        }
        ::close(pipe[1]);
        if (middle > 0) {
            if (::read(pipe[0], &pid_, sizeof pid_) != sizeof pid_) pid_ = -1;
            while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        ::close(pipe[0]);
    }
    ~Orphan() {
        if (pid_ > 0 && !hasEnded(pid_)) ::kill(pid_, SIGKILL);
    }
    Orphan(const Orphan&) = delete;
    Orphan& operator=(const Orphan&) = delete;

    pid_t pid() const { return pid_; }

    // Where the kernel put it; 1 unless a subreaper sits above this test.
    std::optional<std::int32_t> parent() const { return HubProcess::parentPID(pid_); }

  private:
    pid_t pid_ = -1;
};

// The stand-in hub as an orphan, started as the application would start it.
inline std::unique_ptr<Orphan> orphanHub(const std::filesystem::path& base,
                                         const std::filesystem::path& script,
                                         const std::string& baseSpelling,
                                         const Environment& extra = {}) {
    Environment environment = {{HubProcess::baseEnvironmentKey, baseSpelling},
                               {"PATH", "/usr/bin:/bin"},
                               {"PYTHONUNBUFFERED", "1"}};
    for (const auto& [name, value] : extra)
        environment[name] = value;
    return std::make_unique<Orphan>(
        std::vector<std::string>{HubProcess::systemPython, "-B", script.string()}, environment,
        base, base.parent_path() / "orphan.log");
}

}  // namespace veltrimora::testing
