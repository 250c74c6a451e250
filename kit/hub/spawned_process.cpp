#include "kit/hub/spawned_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>
#include <thread>

extern char** environ;

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace veltrimora {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Owns the attribute and file-action objects of one spawn.
class SpawnSetup {
public:
    SpawnSetup() {
        int error = ::posix_spawnattr_init(&attributes_);
        if (error != 0) fail(error, "posix_spawnattr_init");
        error = ::posix_spawn_file_actions_init(&actions_);
        if (error != 0) {
            ::posix_spawnattr_destroy(&attributes_);
            fail(error, "posix_spawn_file_actions_init");
        }
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void check(int error, const char* what) {
        if (error != 0) fail(error, what);
    }

    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
};

void addStream(SpawnSetup& setup, const StandardStream& stream, int target, int nullFlags) {
    switch (stream.kind) {
        case StandardStream::Kind::nullDevice:
            setup.check(::posix_spawn_file_actions_addopen(&setup.actions_, target, "/dev/null",
                                                           nullFlags, 0),
                        "posix_spawn_file_actions_addopen");
            break;
        case StandardStream::Kind::descriptor:
            // dup2 onto the standard number also clears close-on-exec on the child's copy.
            setup.check(
                ::posix_spawn_file_actions_adddup2(&setup.actions_, stream.descriptor, target),
                "posix_spawn_file_actions_adddup2");
            break;
        case StandardStream::Kind::inherit:
            break;
    }
}

int toMilliseconds(Seconds duration) {
    double ms = std::ceil(duration.count() * 1000.0);
    if (ms <= 0) return 0;
    if (ms > 1e9) return 1000000000;
    return static_cast<int>(ms);
}

}  // namespace

std::unique_ptr<SpawnedProcess> SpawnedProcess::launch(const SpawnOptions& options) {
    SpawnSetup setup;

    // The child starts clean whatever this process has done to its signals (an ignored
    // SIGPIPE, a blocked SIGTERM in a worker thread): a hub that inherited an ignored SIGTERM
    // could not be stopped gracefully.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    setup.check(::posix_spawnattr_setsigdefault(&setup.attributes_, &all),
                "posix_spawnattr_setsigdefault");
    setup.check(::posix_spawnattr_setsigmask(&setup.attributes_, &none),
                "posix_spawnattr_setsigmask");
    setup.check(::posix_spawnattr_setflags(&setup.attributes_,
                                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
                "posix_spawnattr_setflags");

    addStream(setup, options.input, STDIN_FILENO, O_RDONLY);
    addStream(setup, options.output, STDOUT_FILENO, O_WRONLY);
    addStream(setup, options.error, STDERR_FILENO, O_WRONLY);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors opened without close-on-exec elsewhere in the application (a listening
    // socket, the single-instance lock) must not live on in the hub.
    setup.check(::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, STDERR_FILENO + 1),
                "posix_spawn_file_actions_addclosefrom_np");
#endif
    if (options.workingDirectory) {
        setup.check(::posix_spawn_file_actions_addchdir_np(&setup.actions_,
                                                           options.workingDirectory->c_str()),
                    "posix_spawn_file_actions_addchdir_np");
    }

    std::string program = options.program.string();
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> arguments = options.arguments;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<std::string> entries;
    std::vector<char*> envp;
    if (options.environment) {
        for (const auto& [name, value] : *options.environment)
            entries.push_back(name + "=" + value);
        for (std::string& entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
    }

    pid_t pid = -1;
    int error = ::posix_spawn(&pid, program.c_str(), &setup.actions_, &setup.attributes_,
                              argv.data(), options.environment ? envp.data() : environ);
    if (error != 0) fail(error, "cannot start " + program);

    // The child cannot be reaped before we do, so its pid still names it here.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return std::unique_ptr<SpawnedProcess>(new SpawnedProcess(pid, pidfd < 0 ? -1 : pidfd));
}

SpawnedProcess::~SpawnedProcess() {
    if (!isRunning()) {
        if (pidfd_ >= 0) ::close(pidfd_);
        return;
    }
    // Whoever dropped a running child chose not to stop it; still collect it when it ends.
    pid_t pid = pid_;
    int pidfd = pidfd_;
    std::thread([pid, pidfd] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (pidfd >= 0) ::close(pidfd);
    }).detach();
}

bool SpawnedProcess::isRunning() {
    std::lock_guard guard(lock_);
    if (termination_) return false;
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid_, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0) return true;
    if (reaped < 0) {
        // Someone else collected it (SIGCHLD set to be ignored, a stray waitpid(-1)): it is
        // gone, and its status is unknown.
        termination_ = Termination{-1, false};
    } else if (WIFSIGNALED(status)) {
        termination_ = Termination{WTERMSIG(status), true};
    } else {
        termination_ = Termination{WEXITSTATUS(status), false};
    }
    return false;
}

std::optional<Termination> SpawnedProcess::termination() {
    isRunning();
    std::lock_guard guard(lock_);
    return termination_;
}

bool SpawnedProcess::waitForExit(Seconds timeout) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    if (!isRunning()) return true;
    for (;;) {
        auto now = Clock::now();
        if (now >= deadline) return false;
        if (pidfd_ >= 0) {
            pollfd exited{pidfd_, POLLIN, 0};
            ::poll(&exited, 1, toMilliseconds(deadline - now));
        } else {
            std::this_thread::sleep_for(
                std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(10)));
        }
        if (!isRunning()) return true;
    }
}

void SpawnedProcess::signal(int number) {
    // Under the lock the child is either running or an unreaped zombie, so the pid cannot
    // have been handed to another process.
    std::lock_guard guard(lock_);
    if (!termination_) ::kill(pid_, number);
}

void SpawnedProcess::terminate() {
    signal(SIGTERM);
}

void SpawnedProcess::kill() {
    signal(SIGKILL);
}

bool SpawnedProcess::stop(Seconds grace, Seconds killWait) {
    if (!isRunning()) return true;
    terminate();
    if (waitForExit(grace)) return true;
    kill();
    return waitForExit(killWait);
}

}  // namespace veltrimora
