#pragma once

// The hub supervisor: keeps the hub program running as a child of this application, restarts
// it after a crash, pauses after too many, and publishes what it is doing as a Phase. Every
// failure becomes a phase; nothing here throws at its owner.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/hub/hub_config_file.hpp"
#include "kit/hub/spawned_process.hpp"
#include "kit/support/socket_owners.hpp"

namespace veltrimora {

class HubProcess final {
  public:
    // The verdict of the Python check.
    struct PythonStatus {
        enum class Case { ok, missingTools, licenseNotAccepted, broken };
        Case kind = Case::ok;
        std::int32_t status = 0;  // broken only: the exit status, -1 when it did not run or answer
        std::string detail;       // broken only: the first line of its error output, or empty

        static PythonStatus ok() { return {Case::ok, 0, {}}; }
        static PythonStatus missingTools() { return {Case::missingTools, 0, {}}; }
        static PythonStatus licenseNotAccepted() { return {Case::licenseNotAccepted, 0, {}}; }
        static PythonStatus broken(std::int32_t status, std::string detail) {
            return {Case::broken, status, std::move(detail)};
        }
        friend bool operator==(const PythonStatus&, const PythonStatus&) = default;
    };

    // Whether the developer tools that a platform's interpreter launcher needs are installed.
    // Linux has no such launcher: its probe is empty and never consulted.
    using ToolsProbe = std::function<bool()>;
    static ToolsProbe platformToolsProbe();

    static constexpr const char* systemPython = "/usr/bin/python3";
    static constexpr const char* notRunningDetail = "起こせない・答えない";
    static constexpr std::size_t detailCharacters = 200;

    // Runs the interpreter with an empty program in exactly the given environment and sorts
    // the outcome. The tools probe runs first, and only for the system interpreter. Blocks.
    static PythonStatus checkPython(const std::filesystem::path& python,
                                    const Environment& environment, Seconds timeout,
                                    const ToolsProbe& toolsProbe = platformToolsProbe());

    // The probe's answer; true where there is no probe, since nothing is then missing.
    static bool hasDeveloperTools();
    // Starts the platform's developer-tools installer without waiting; nothing on Linux.
    static void installDeveloperTools();

    // The detail of a broken interpreter: the first line of its error output that is not blank,
    // trimmed of horizontal space and cut to 200 characters.
    static std::string pythonDetail(const std::string& standardError);

    // ---- Supervision -------------------------------------------------------------------------

    using Date = std::chrono::system_clock::time_point;

    // How one run of the hub ended, with the lines of its output that the user is shown.
    struct ExitInfo {
        struct Reason {
            // portInUseByOtherUser: the program on the hub's port runs as another user of this
            // machine, so it must not be asked anything (it would get the hub's token).
            enum class Case { lockHeld, portInUse, crashed, portInUseByOtherUser };
            Case kind = Case::crashed;
            std::optional<std::int32_t> pid;  // lockHeld: the live holder named by "hub.pid"
            int port = 0;                     // portInUse, portInUseByOtherUser

            static Reason lockHeld(std::optional<std::int32_t> pid) {
                return {Case::lockHeld, pid, 0};
            }
            static Reason portInUse(int port) { return {Case::portInUse, std::nullopt, port}; }
            static Reason crashed() { return {Case::crashed, std::nullopt, 0}; }
            static Reason portInUseByOtherUser(int port) {
                return {Case::portInUseByOtherUser, std::nullopt, port};
            }
            friend bool operator==(const Reason&, const Reason&) = default;
        };

        std::int32_t status = 0;  // exit code, or the signal number when signaled
        bool signaled = false;
        Reason reason;
        std::string logTail;  // at most 6 lines and 700 characters of this run's output

        // The sentence shown to the user.
        std::string message() const;
        friend bool operator==(const ExitInfo&, const ExitInfo&) = default;
    };

    struct Phase {
        enum class Case {
            idle,
            starting,
            running,
            restarting,
            gaveUp,
            failed,
            needsPython,
            needsLicense,
            stopped
        };
        Case kind = Case::idle;
        std::int32_t pid = 0;          // running
        std::optional<Date> at;        // restarting: when the restart is due; gaveUp: the retry
        std::optional<ExitInfo> last;  // restarting, gaveUp
        std::string message;           // failed: the sentence for the user

        static Phase idle() { return {}; }
        static Phase starting() { return {Case::starting, 0, {}, {}, {}}; }
        static Phase running(std::int32_t pid) { return {Case::running, pid, {}, {}, {}}; }
        static Phase restarting(Date at, ExitInfo last) {
            return {Case::restarting, 0, at, std::move(last), {}};
        }
        static Phase gaveUp(ExitInfo last, std::optional<Date> retryAt) {
            return {Case::gaveUp, 0, retryAt, std::move(last), {}};
        }
        static Phase failed(std::string message) {
            return {Case::failed, 0, {}, {}, std::move(message)};
        }
        static Phase needsPython() { return {Case::needsPython, 0, {}, {}, {}}; }
        static Phase needsLicense() { return {Case::needsLicense, 0, {}, {}, {}}; }
        static Phase stopped() { return {Case::stopped, 0, {}, {}, {}}; }

        // "idle", "starting", "running", "restarting", "gaveUp", "failed", "needsPython",
        // "needsLicense" or "stopped".
        std::string name() const;
        friend bool operator==(const Phase&, const Phase&) = default;
    };

    static constexpr std::uint64_t defaultLogLimit = 1048576;  // 1 MiB

    // The defaults are the values the application runs with; tests shorten the waits.
    struct Options {
        std::filesystem::path python = systemPython;
        std::optional<std::filesystem::path> script;  // the hub program, "vorno_hub.py"
        std::shared_ptr<HubConfigFile> config;        // its folder is the hub's base folder
        std::string label;                            // written into a new configuration
        Seconds restartDelay{3};                      // crash to restart
        int maxRestarts = 5;                          // restarts allowed within restartWindow
        Seconds restartWindow{60};
        Seconds stopTimeout{3};     // SIGTERM to SIGKILL
        Environment environment;    // the interpreter's base environment
        Seconds giveUpRetry{300};   // pause after giving up; 0 or less: no automatic retry
        Seconds pythonRecheck{15};  // after a failed Python diagnosis; 0 or less: never
        Seconds portRecheck{20};    // after finding the hub's port taken; 0 or less: never
        // The most bytes of "hub-stdio.log": a larger file is started afresh at a launch, and
        // cut to its last half while a child runs.
        std::uint64_t logLimit = defaultLogLimit;
        // Who owns a program found on the hub's port, which tells another user's program from
        // any other; none: not asked.
        std::shared_ptr<const SocketOwners> socketOwners = SocketOwners::kernel();
    };

    using PythonCheck = std::function<PythonStatus()>;
    using ToolsCheck = std::function<bool()>;         // true: ok, false: missingTools
    using PortCheck = std::function<bool(int port)>;  // true: free
    using PhaseObserver = std::function<void(const Phase&)>;

    static constexpr const char* baseEnvironmentKey = "VORNO_HUB_BASE";
    static constexpr const char* appPIDEnvironmentKey = "VELTRIMORA_APP_PID";
    static constexpr const char* logFileName = "hub-stdio.log";
    static constexpr const char* pidFileName = "hub.pid";
    static constexpr Seconds pythonCheckLimit{20};
    static constexpr Seconds killWait{5};  // SIGKILL to giving up on the child
    static constexpr std::uint64_t noLog = UINT64_MAX;

    // Starts nothing. Without a Python check, checkPython runs on options.python and
    // options.environment; without a port check, isPortFree on 127.0.0.1.
    explicit HubProcess(Options options, PythonCheck pythonCheck = {}, PortCheck portCheck = {});
    HubProcess(Options options, ToolsCheck toolsCheck, PortCheck portCheck = {});
    // Ends the supervisor's threads; call stop() first to end the hub itself.
    ~HubProcess();
    HubProcess(const HubProcess&) = delete;
    HubProcess& operator=(const HubProcess&) = delete;

    const Options& options() const;
    std::filesystem::path baseDirectory() const;

    // Queues a launch with the restart count emptied and returns; nothing while a child runs.
    void start();
    // Ends supervision and the child: SIGTERM, SIGKILL after stopTimeout, then at most
    // killWait more. Blocks until then; the phase ends as stopped. Never call it from the
    // observer's own notification while that must return for the stop to go on.
    void stop();

    // Read in order with the supervisor's work; they wait for the work before them.
    Phase phase() const;
    std::optional<std::int32_t> pid() const;
    int launches() const;

    // Called on the supervisor's notification thread with every new phase, in order, and only
    // on a change. Set before start() and left alone while the supervisor runs.
    PhaseObserver onPhaseChange;

    // ---- Launch helpers ----------------------------------------------------------------------

    // False only when binding host:port fails with EADDRINUSE.
    static bool isPortFree(int port, const std::string& host = "127.0.0.1");
    // The hub's PATH: the user's usual tool folders first, then the inherited ones, each once.
    static std::string hubPATH(const std::optional<std::string>& inherited,
                               const std::string& home);
    // SIGTERM, up to `grace`, SIGKILL and up to killWait more; true when the process ended.
    static bool terminate(SpawnedProcess& process, Seconds grace);

    // The log for a new child: replaced by an empty 0600 file when missing, past the limit or
    // not this user's own regular file (a link there is removed, never followed). The descriptor
    // (close-on-exec, readable and appending) is the caller's to close.
    struct Log {
        int descriptor = -1;
        std::uint64_t start = 0;  // where this child's output begins
    };
    static std::optional<Log> openLog(const std::filesystem::path& file,
                                      std::uint64_t limit = defaultLogLimit);

    // ---- Exits -------------------------------------------------------------------------------

    // What one end of the hub means; the first match wins: "already running" with status 0,
    // then the port phrases whatever the status, else a crash.
    static ExitInfo::Reason classifyExit(std::int32_t status, bool signaled,
                                         const std::string& logText, int port,
                                         std::optional<std::int32_t> lockHolder);
    // The reason for a hub port that something holds on 127.0.0.1: portInUseByOtherUser when
    // the program that takes a connection there runs as another user, else portInUse.
    static ExitInfo::Reason portTaken(int port, const SocketOwners* owners);
    // The last lines of a text, counted and cut in user-perceived characters.
    static std::string tailLines(const std::string& text, std::size_t maxLines,
                                 std::size_t maxLineLength, std::size_t maxTotal);
    // At most the last 8192 bytes written to the log since `start`, repaired as UTF-8.
    static std::string readLogTail(const std::filesystem::path& file, std::uint64_t start);
    // The process id in a pid file: trimmed, a signed 32-bit decimal number.
    static std::optional<std::int32_t> readPIDFile(const std::filesystem::path& file);
    // The pid file's process when it is alive, above 1 and not the child itself.
    static std::optional<std::int32_t> lockHolderPID(const std::filesystem::path& pidFile,
                                                     pid_t child);

    // ---- A hub left behind by an earlier run ------------------------------------------------

    // Stops the process that "hub.pid" in the base folder names, but only when its launching
    // application is gone (its parent is process 1, or not the application its own
    // VELTRIMORA_APP_PID names) and it is recognisably this hub. Blocks up to stopTimeout.
    static void reapStaleHub(const std::filesystem::path& base, const std::filesystem::path& script,
                             Seconds stopTimeout);
    static std::optional<std::int32_t> parentPID(pid_t pid);
    struct ProcessArguments {
        std::vector<std::string> arguments;  // the first is the program as started
        Environment environment;
    };
    static std::optional<ProcessArguments> processArguments(pid_t pid);
    static bool isOurHub(const std::vector<std::string>& arguments, const Environment& environment,
                         const std::filesystem::path& script, const std::filesystem::path& base);
    static std::string normalizedPath(const std::string& path);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace veltrimora
