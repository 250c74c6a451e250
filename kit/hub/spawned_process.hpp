#pragma once

// A child process started with posix_spawn, for short helpers and the long-running hub alike.
// The object is the only reaper of its child: it collects the exit status, and a child still
// running when the object dies is reaped by a detached waiter, so no zombie is ever left.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltrimora {

using Seconds = std::chrono::duration<double>;
using Environment = std::map<std::string, std::string>;

// Where one of the child's standard streams goes.
struct StandardStream {
    enum class Kind { nullDevice, inherit, descriptor };
    Kind kind = Kind::nullDevice;
    int descriptor = -1;  // only for Kind::descriptor; the caller keeps and closes its own copy

    static StandardStream nullDevice() { return {Kind::nullDevice, -1}; }
    static StandardStream inherit() { return {Kind::inherit, -1}; }
    static StandardStream to(int descriptor) { return {Kind::descriptor, descriptor}; }
};

struct SpawnOptions {
    std::filesystem::path program;
    std::vector<std::string> arguments;      // after the program's own name
    std::optional<Environment> environment;  // absent: this process's environment
    std::optional<std::filesystem::path> workingDirectory;
    StandardStream input = StandardStream::nullDevice();
    StandardStream output = StandardStream::nullDevice();
    StandardStream error = StandardStream::nullDevice();
};

// How a child ended: the exit code, or the signal number when a signal ended it.
struct Termination {
    std::int32_t status = 0;
    bool signaled = false;
    friend bool operator==(const Termination&, const Termination&) = default;
};

class SpawnedProcess final {
public:
    // Starts the program with default signal handling, an empty signal mask and no descriptors
    // of this process beyond the three standard ones. Throws std::system_error when it cannot
    // start (a missing program, a missing working folder, ...).
    static std::unique_ptr<SpawnedProcess> launch(const SpawnOptions& options);

    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    pid_t pid() const { return pid_; }

    // A descriptor that becomes readable when the child ends, for an event loop to wait on
    // (poll, or an Asio stream descriptor's wait_read); -1 on kernels without pidfd. Owned by
    // this object; call isRunning() once it is readable.
    int exitDescriptor() const { return pidfd_; }

    // False once the child has ended; collects its status then. Every member is safe to call
    // from any thread.
    bool isRunning();
    // The exit, once the child has ended.
    std::optional<Termination> termination();

    // True when the child is not running, already or within the timeout.
    bool waitForExit(Seconds timeout);

    // SIGTERM and SIGKILL; nothing when the child has already ended.
    void terminate();
    void kill();

    // When the child runs: SIGTERM, up to `grace` for it to end, then SIGKILL and up to
    // `killWait` more. True when the child has ended.
    bool stop(Seconds grace, Seconds killWait);

private:
    SpawnedProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    void signal(int number);

    const pid_t pid_;
    const int pidfd_;
    std::mutex lock_;  // guards termination_; held only around non-blocking calls
    std::optional<Termination> termination_;
};

}  // namespace veltrimora
