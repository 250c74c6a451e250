/*
 * Gives process tests an enclosed place to run the real program in, and ways to see what it did. A
 * test first asks fixedPortsUnavailable and sessionUnavailable whether it can run; the former
 * answers from file-wide state set beforehand. AppUser lays out folders and settings on disk, and
 * its launch methods start the program with the environment built from them. The display and bus
 * types own a child process each, and their start() must return nothing before name() or address()
 * is of use. Results are read from outside, by polling files and /proc until a deadline.
 */
#include "VeltrimoraHub/tests/process/app_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "kit/support/tests/loopback_port.hpp"

extern char** environ;

namespace veltrimora::app_test {
namespace {

bool ownNamespace = false;
std::optional<std::string> networkProblem;

// True when something on this machine already holds the port (any address, TCP).
bool portTaken(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a socket nothing can be probed, so the port counts as taken and the caller reports
    // it unavailable.
    if (fd < 0) return true;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Binding the wildcard address conflicts with a listener on any single IPv4 address too, so
    // one probe covers them all.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // With SO_REUSEADDR, connections left in TIME_WAIT by an earlier test do not make the port
    // look taken; a listening socket still does.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
    ::close(fd);
    return taken;
}

// An empty file gives an empty string, and only a file that cannot be opened gives nothing.
std::optional<std::string> readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& file, const std::string& text) {
    // Callers may name a file in a folder that does not exist yet, as the AppUser constructor does
    // for the settings.
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Sanitizer settings reach the program too, so a sanitized build checks it as well.
bool passedThrough(const std::string& name) {
    // rfind with position 0 can match only at the start, so this is a prefix test: "ASAN_OPTIONS"
    // passes, "MY_ASAN_OPTIONS" does not.
    for (const char* prefix : {"ASAN_", "UBSAN_", "LSAN_"})
        if (name.rfind(prefix, 0) == 0) return true;
    return name == "PATH" || name == "LANG" || name == "DBUS_SESSION_BUS_ADDRESS";
}

}  // namespace

bool inOwnNetworkNamespace() {
    return ownNamespace;
}

void setInOwnNetworkNamespace(bool own) {
    ownNamespace = own;
}

void setNetworkProblem(std::string problem) {
    networkProblem = std::move(problem);
}

std::optional<std::string> fixedPortsUnavailable() {
    // The recorded problem comes first: in a namespace whose loopback is down the ports are free
    // but of no use, so ownNamespace alone would give the wrong answer.
    if (networkProblem) return networkProblem;
    if (ownNamespace) return std::nullopt;
    // On the machine's shared network each port is probed in turn, and the first one taken is
    // named in the reason.
    for (int port : {lanPort, pushPort, hubPort}) {
        if (portTaken(port))
            return "port " + std::to_string(port) +
                   " is taken on this machine, and without root there is no network namespace "
                   "of the test's own";
    }
    return std::nullopt;
}

std::optional<std::string> sessionUnavailable() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A variable that is set but empty counts as no bus, the same as an unset one.
    if (bus == nullptr || *bus == '\0')
        return std::string("no session bus with a keyring (run under scripts/with-keyring)");
    return std::nullopt;
}

std::optional<std::string> XDisplay::start(ScreenSize size) {
    const fs::path program = "/usr/bin/Xvfb";
    std::error_code error;
    // The error_code overload keeps a failed lookup from throwing; it reads as a missing program.
    if (!fs::exists(program, error)) return "Xvfb is missing (scripts/install-deps installs it)";
    // Xvfb picks a free display itself and writes its number on the descriptor named.
    server_ = std::make_unique<Process>(
        program,
        std::vector<std::string>{
            "-displayfd", "1", "-screen", "0",
            std::to_string(size.width) + "x" + std::to_string(size.height) + "x24", "-nolisten",
            "tcp"},
        Environment{{"PATH", "/usr/bin:/bin"}}, system_test::onlyEnvironment);
    // Descriptor 1 is the server's standard output, so the display number arrives as a line of the
    // output that Process collects.
    const auto number = server_->outputLine("", guardDeadline());
    // Only digits make a display name: "7" becomes ":7". Anything else, or no line by the
    // deadline, is reported with the server's error output.
    if (!number || number->empty() || number->find_first_not_of("0123456789") != std::string::npos)
        return "Xvfb did not start: " + server_->errors();
    name_ = ":" + *number;
    return std::nullopt;
}

bool WaylandDisplay::available() {
    std::error_code error;
    return fs::exists("/usr/bin/weston", error);
}

std::optional<std::string> WaylandDisplay::start(const fs::path& runtimeFolder, ScreenSize size) {
    // The process id keeps test programs that run side by side apart: process 4321 uses
    // "wayland-test-4321". The same name is the socket option and the file waited for below.
    name_ = "wayland-test-" + std::to_string(::getpid());
    // Weston makes its socket in XDG_RUNTIME_DIR, so that variable must be the folder in which the
    // socket is awaited.
    server_ = std::make_unique<Process>(
        "/usr/bin/weston",
        std::vector<std::string>{"--backend=headless-backend.so", "--socket=" + name_,
                                 "--idle-time=0", "--width=" + std::to_string(size.width),
                                 "--height=" + std::to_string(size.height)},
        Environment{{"PATH", "/usr/bin:/bin"}, {"XDG_RUNTIME_DIR", runtimeFolder.string()}},
        system_test::onlyEnvironment);
    // The socket is there once weston takes clients.
    if (!waitForFile(runtimeFolder / name_, true, guardDeadline()))
        return "weston did not start: " + server_->errors();
    return std::nullopt;
}

AppUser::AppUser() {
    // These names must match the XDG variables that environment() sets. The application's own
    // folder under "data" is not made here, so a test can tell whether the program created it.
    for (const char* name : {"data", "config", "cache", "run"})
        fs::create_directories(home() / name);
    // The XDG specification wants the runtime folder open to its owner alone; replace drops
    // whatever group and other bits the umask left.
    fs::permissions(home() / "run", fs::perms::owner_all, fs::perm_options::replace);
    writeText(settingsFile(),
              Json{{"relayURL",
                    "ws://127.0.0.1:" + std::to_string(test_ports::freeLoopbackPort()) + "/hub"}}
                  .dump());
}

fs::path AppUser::dataFolder() const {
    return home() / "data" / "Veltrimora";
}

fs::path AppUser::hubFolder() const {
    return dataFolder() / "hub";
}

fs::path AppUser::settingsFile() const {
    return home() / "config" / "Veltrimora" / "settings.json";
}

fs::path AppUser::runtimeFolder() const {
    return home() / "run";
}

void AppUser::setSetting(const std::string& key, const Json& value) const {
    // The whole file is read, changed and rewritten, so other keys such as relayURL stay. A
    // missing or unreadable file starts as an empty object.
    Json settings = readJSON(settingsFile()).value_or(Json::object());
    settings[key] = value;
    writeText(settingsFile(), settings.dump());
}

Environment AppUser::environment(const Environment& extra) const {
    // Starts empty and takes over only the names passedThrough allows, so a DISPLAY in the
    // developer's session does not reach the program.
    Environment environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Splits at the first equals sign, so "ASAN_OPTIONS=detect_leaks=0" keeps "detect_leaks=0"
        // whole as its value.
        const auto equals = text.find('=');
        if (equals != std::string::npos && passedThrough(text.substr(0, equals)))
            environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    environment["HOME"] = home().string();
    environment["XDG_DATA_HOME"] = (home() / "data").string();
    environment["XDG_CONFIG_HOME"] = (home() / "config").string();
    environment["XDG_CACHE_HOME"] = (home() / "cache").string();
    environment["XDG_RUNTIME_DIR"] = (home() / "run").string();
    // Points at a path in this home where no bus is set up, so the program does not fall back to
    // the machine's system bus.
    environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (home() / "no-system-bus").string();
    // Applied last, so a test can add a variable or override one set above.
    for (const auto& [name, value] : extra)
        environment[name] = value;
    return environment;
}

std::unique_ptr<Process> AppUser::launch(const Environment& extra) const {
    return launch(VELTRIMORA_HUB_PROGRAM, extra);
}

std::unique_ptr<Process> AppUser::launch(const fs::path& program, const Environment& extra) const {
    return std::make_unique<Process>(program, std::vector<std::string>{}, environment(extra),
                                     system_test::onlyEnvironment);
}

std::unique_ptr<Process> AppUser::launchWith(std::vector<std::string> arguments,
                                             const Environment& extra) const {
    return std::make_unique<Process>(VELTRIMORA_HUB_PROGRAM, std::move(arguments),
                                     environment(extra), system_test::onlyEnvironment);
}

std::optional<std::string> PrivateSessionBus::start(
    const AppUser& user, const fs::path& folder, const std::map<std::string, std::string>& services,
    const Environment& extra) {
    const fs::path program = "/usr/bin/dbus-daemon";
    std::error_code error;
    if (!fs::exists(program, error)) return "dbus-daemon is missing (Debian package dbus)";
    fs::create_directories(folder / "services");
    // Each temporary stream closes at the end of its statement, so the service files are complete
    // before the daemon starts.
    for (const auto& [name, command] : services)
        std::ofstream(folder / "services" / (name + ".service"))
            << "[D-BUS Service]\nName=" << name << "\nExec=" << command << "\n";
    const fs::path config = folder / "session.conf";
    writeSessionBusConfig(config, folder / "socket", folder / "services");
    address_ = "unix:path=" + (folder / "socket").string();
    Environment environment = user.environment(extra);
    // Set after `extra` is merged, so services the daemon starts find this bus and not the one the
    // test itself runs on.
    environment["DBUS_SESSION_BUS_ADDRESS"] = address_;
    // With --nofork the daemon stays the direct child, so daemon_ holds the process that really
    // serves the bus.
    daemon_ = std::make_unique<Process>(program,
                                        std::vector<std::string>{"--config-file=" + config.string(),
                                                                 "--nofork", "--print-address=1"},
                                        environment, system_test::onlyEnvironment);
    // The printed address serves only as the sign that the daemon is up; address_ was already
    // built from the socket path.
    const auto line = daemon_->nextLine();
    if (!line || line->empty()) return "dbus-daemon did not start: " + daemon_->errors();
    return std::nullopt;
}

std::optional<Json> readJSON(const fs::path& file) {
    const auto text = readText(file);
    if (!text) return std::nullopt;
    // Parsing without exceptions turns a half-written file into a discarded value, so the polling
    // callers simply try again.
    Json value = Json::parse(*text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<Json> waitForJSON(const fs::path& file,
                                const std::function<bool(const Json&)>& accept,
                                Clock::time_point until) {
    // Holds the latest JSON that `accept` refused. It is what a timeout returns, so a result does
    // not prove the condition was met and callers must check it again.
    std::optional<Json> last;
    for (;;) {
        if (auto value = readJSON(file)) {
            if (accept(*value)) return value;
            last = std::move(value);
        }
        // The deadline is checked after the read, so the file is looked at once even when `until`
        // has already passed.
        if (Clock::now() >= until) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool waitForFile(const fs::path& file, bool present, Clock::time_point until) {
    for (;;) {
        std::error_code error;
        // With `present` false this waits for the file to go. A failed lookup counts as absent.
        if (fs::exists(file, error) == present) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool processRuns(pid_t pid) {
    const auto stat = readText("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    // The line reads like "4321 (name) S 1 ...", and the name may itself hold spaces or
    // parentheses. The last ")" ends it, and the state letter stands two characters further on.
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return false;
    const char state = (*stat)[close + 2];
    return state != 'Z' && state != 'X';
}

std::vector<pid_t> processesWorkingIn(const fs::path& folder) {
    std::vector<pid_t> found;
    std::error_code error;
    // The kernel's cwd links hold resolved paths, so a folder reached through a symbolic link must
    // be resolved before comparing. The weak form also accepts a folder that does not exist.
    const fs::path wanted = fs::weakly_canonical(folder, error);
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Only the all-digit entries of /proc are processes; this also keeps stol below from
        // throwing on names like "self".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ignored;
        // The link cannot be read for processes that have just ended or that belong to users out
        // of reach; those are passed over.
        const fs::path cwd = fs::read_symlink(entry.path() / "cwd", ignored);
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (!ignored && cwd == wanted && processRuns(pid)) found.push_back(pid);
    }
    return found;
}

std::optional<pid_t> hubPidFile(const fs::path& hubFolder) {
    const auto text = readText(hubFolder / "hub.pid");
    if (!text) return std::nullopt;
    // stol throws on an empty or non-numeric file, which then counts as no id yet, so
    // waitForHubPid keeps polling. A trailing newline does no harm: "4321\n" gives 4321.
    try {
        return static_cast<pid_t>(std::stol(*text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<pid_t> waitForHubPid(const fs::path& hubFolder, Clock::time_point until) {
    for (;;) {
        if (auto pid = hubPidFile(hubFolder)) return pid;
        if (Clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

RunResult runPhone(const fs::path& stateFile, std::vector<std::string> arguments) {
    // The program under test may be a sanitized build, slow to answer.
    arguments.insert(arguments.end(), {"--timeout", "30"});
    // The qualified name is needed: a plain runPhone here would find this function and call itself
    // without end.
    return system_test::runPhone(stateFile, std::move(arguments));
}

void writeSessionBusConfig(const fs::path& config, const fs::path& socket,
                           const std::optional<fs::path>& services) {
    // The stream is a temporary, closed when the statement ends, so a daemon can be started on the
    // file right after. Without `services` no servicedir line is written, and the desktop's own
    // service folders are not named either, so nothing is started on demand.
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << socket.string()
                          << R"(</listen>
  <auth>EXTERNAL</auth>
)" << (services ? "  <servicedir>" + services->string() + "</servicedir>\n" : std::string())
                          << R"(  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace veltrimora::app_test
