#pragma once

// The application as a user meets it, for tests: the real program as a child process in
// temporary home and XDG folders, with a session bus and keyring from the test's environment
// (scripts/with-keyring), the stand-in hub as the program's own child, and the files it writes.
// No display: the program picks Qt's offscreen platform itself.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/hub/spawned_process.hpp"
#include "tests/system_support.hpp"

namespace veltrimora::app_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Every wait ends by the system tests' guard at the latest; it only catches hangs.
using system_test::guardDeadline;
using system_test::RunResult;
using system_test::TempFolder;
// A child process whose standard output and error are collected as they come.
using Process = system_test::Child;

// The ports the application always uses: the LAN API, the push endpoint, the hub program's API.
inline constexpr int lanPort = 47900;
inline constexpr int pushPort = 47901;
inline constexpr int hubPort = 47810;

// Whether this test process has a network namespace of its own (set up by the test program's
// main before anything else runs), so that the fixed ports are its own.
bool inOwnNetworkNamespace();
void setInOwnNetworkNamespace(bool own);
// A namespace of its own that cannot be used (its loopback did not come up): the reason.
void setNetworkProblem(std::string problem);
// Why the tests cannot have the fixed ports here, or nothing when they can.
std::optional<std::string> fixedPortsUnavailable();
// Why the program cannot run here at all (no session bus for its keyring), or nothing.
std::optional<std::string> sessionUnavailable();

// The size of a test's screen in pixels.
struct ScreenSize {
    int width = 1280;
    int height = 800;
};

// A virtual X display of the test's own.
class XDisplay {
  public:
    // Nothing when it runs, else why it does not.
    std::optional<std::string> start(ScreenSize size = {});
    // ":N", for DISPLAY.
    const std::string& name() const { return name_; }

  private:
    std::unique_ptr<Process> server_;
    std::string name_;
};

// A headless Wayland compositor of the test's own (weston with its headless backend), its socket
// in the runtime folder given.
class WaylandDisplay {
  public:
    // Whether weston is installed: without it the Wayland tests skip.
    static bool available();
    // Nothing when it runs, else why it does not.
    std::optional<std::string> start(const fs::path& runtimeFolder, ScreenSize size = {});
    // The socket's name, for WAYLAND_DISPLAY.
    const std::string& name() const { return name_; }

  private:
    std::unique_ptr<Process> server_;
    std::string name_;
};

// One user of the application: a home of their own with its XDG folders, and settings that keep
// the relay link on a dead loopback port (the tests never reach out of the machine).
class AppUser {
  public:
    AppUser();

    const fs::path& home() const { return folder_.path(); }
    fs::path dataFolder() const;  // $XDG_DATA_HOME/Veltrimora: the lock and the state files
    fs::path hubFolder() const;   // the hub program's base folder
    fs::path settingsFile() const;
    fs::path runtimeFolder() const;  // $XDG_RUNTIME_DIR
    // Adds the key to the user's settings file.
    void setSetting(const std::string& key, const Json& value) const;

    // The program's environment: this user's folders, the test's session bus, no display, no
    // system bus (so nothing is announced on the machine's network), plus `extra`.
    Environment environment(const Environment& extra = {}) const;
    std::unique_ptr<Process> launch(const Environment& extra = {}) const;
    // The same with another copy of the program.
    std::unique_ptr<Process> launch(const fs::path& program, const Environment& extra) const;
    // The program with these command-line arguments.
    std::unique_ptr<Process> launchWith(std::vector<std::string> arguments,
                                        const Environment& extra = {}) const;

  private:
    TempFolder folder_;
};

// The file's JSON, or nothing when it does not exist or is not whole JSON.
// Writes the configuration of a session bus of a test's own at `config`: it listens on `socket`,
// lets every client own and send anything, and starts services from `services` when one is
// given (none otherwise).
void writeSessionBusConfig(const fs::path& config, const fs::path& socket,
                           const std::optional<fs::path>& services = std::nullopt);

// A session bus of a test's own, its socket and configuration in `folder`, that starts the
// services given (bus name to command line) on demand as a desktop's bus does, in the user's
// environment plus `extra`.
class PrivateSessionBus {
  public:
    // Nothing when it runs, else why it does not.
    std::optional<std::string> start(const AppUser& user, const fs::path& folder,
                                     const std::map<std::string, std::string>& services,
                                     const Environment& extra = {});
    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

  private:
    std::unique_ptr<Process> daemon_;
    std::string address_;
};

std::optional<Json> readJSON(const fs::path& file);
// Waits until the file's JSON satisfies `accept`; the last JSON read, or nothing at `until`.
std::optional<Json> waitForJSON(const fs::path& file,
                                const std::function<bool(const Json&)>& accept,
                                Clock::time_point until);
bool waitForFile(const fs::path& file, bool present, Clock::time_point until);

// True while the process exists and has not ended (a zombie has ended).
bool processRuns(pid_t pid);
// The processes (other than zombies) whose working folder is `folder`: the hub program runs in
// its base folder, so this finds every hub of a user.
std::vector<pid_t> processesWorkingIn(const fs::path& folder);
// The process id that "hub.pid" names, or nothing.
std::optional<pid_t> hubPidFile(const fs::path& hubFolder);
// The same, waited for: the hub program writes the file itself, and may not have yet when the
// application already reports it running.
std::optional<pid_t> waitForHubPid(const fs::path& hubFolder, Clock::time_point until);

// Runs the phone tool to its end.
RunResult runPhone(const fs::path& stateFile, std::vector<std::string> arguments);

}  // namespace veltrimora::app_test
