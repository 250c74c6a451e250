#pragma once

// Helpers of the system tests: temporary folders, child processes with captured output, the
// stand-in hub as a real process, the lan-hub tool, and the LAN server with the end-to-end
// service running inside the test (for what only the process itself can count). No Beast here,
// and only Asio's declarations through the library headers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
#include "kit/support/tests/loopback_port.hpp"
#include "tools/phone/phone.hpp"

namespace veltrimora {
struct HubIdentity;
class E2EService;
class PairedDeviceStore;
class PairingCodeBox;
}  // namespace veltrimora

namespace veltrimora::system_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every wait of the system tests ends by this guard at the latest; it only catches hangs.
inline constexpr std::chrono::seconds guard{60};

phone::Deadline guardDeadline();

class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

using test_ports::freeLoopbackPort;

// Says that a child's environment is its whole environment, in place of this process's own with
// additions.
struct OnlyEnvironment {};
inline constexpr OnlyEnvironment onlyEnvironment{};

// A child process whose standard output and error are read as they come.
class Child {
  public:
    // `environment`: added to this process's environment (empty: this process's as it is).
    Child(const fs::path& program, std::vector<std::string> arguments,
          std::map<std::string, std::string> environment = {},
          std::optional<fs::path> workingDirectory = std::nullopt);
    Child(const fs::path& program, std::vector<std::string> arguments, Environment environment,
          OnlyEnvironment);
    ~Child();  // kills a child still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return process_->pid(); }
    // The next whole line of standard output; nothing when output ended or the guard passed.
    std::optional<std::string> nextLine(phone::Deadline until = guardDeadline());
    // The exit status (a signal as 128 + number); nothing when it still runs at the guard.
    std::optional<int> wait(phone::Deadline until = guardDeadline());
    // A whole line of standard output (or error) that holds `text`, waited for; nothing when
    // the output ended or the time passed without one.
    std::optional<std::string> outputLine(const std::string& text,
                                          phone::Deadline until = guardDeadline());
    std::optional<std::string> errorLine(const std::string& text,
                                         phone::Deadline until = guardDeadline());
    bool running();
    void terminate();
    void kill();
    // Sends the signal while the child runs.
    void signal(int number);
    // Everything read so far.
    std::string output();
    std::string errors();

  private:
    void start(SpawnOptions options);
    void readInto(int fd, std::string& buffer, bool& done);
    std::optional<std::string> waitForLine(bool error, const std::string& text,
                                           phone::Deadline until);

    std::unique_ptr<SpawnedProcess> process_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string out_, err_;
    std::size_t consumed_ = 0;  // of out_, handed out by nextLine
    bool outDone_ = false, errDone_ = false;
    std::thread outReader_, errReader_;
};

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end (killed at the guard, which fails the status).
RunResult run(const fs::path& program, std::vector<std::string> arguments);

// The token the tests give the stand-in hub.
inline constexpr const char* hubToken =
    "5a1e0f4c9b7d2e8a3c6f1b0d4e7a9c2f5b8e1d3a6c9f0b2e4d7a1c3f5e8b0d2a";

// Writes the hub program's "config.json" into the folder: its port and token, and the keys of
// `extra` (such as "push_forward_url").
void writeHubConfig(const fs::path& folder, int port, const std::string& token,
                    const Json& extra = Json::object());
// The push endpoint of a push server on the loopback port, as "push_forward_url" names it.
std::string pushURL(int port);

// The hub program's HTTP API on a loopback port, called with its bearer token, including the
// stand-in's test control endpoints.
class HubControl {
  public:
    HubControl(int port, std::string token) : port_(port), token_(std::move(token)) {}

    int port() const { return port_; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // A control endpoint ("/_test/event", ...) or any hub path.
    phone::HTTPResult call(const std::string& method, const std::string& path,
                           const Json& body = Json::object()) const;
    Json state() const;
    // Waits until the hub counts `count` open streams.
    bool waitForStreams(int count) const;
    // Waits until the port takes connections, as long as `running` says the hub still runs.
    bool waitUntilListening(const std::function<bool()>& running) const;

  private:
    int port_;
    std::string token_;
};

// A hub base folder for a hub program that the system under test starts itself: its
// configuration names free loopback ports for the hub and for the push server it posts to.
struct HubBase {
    HubBase();

    TempFolder folder;
    fs::path base;  // folder / "hub", with its config.json
    int hubPort;
    int pushPort;
    HubControl hub;
    fs::path script;  // the stand-in hub program
};

// The stand-in hub program in a temporary base folder, on a free loopback port, with its test
// control endpoints on.
class StandInHub {
  public:
    // `config` adds keys to its "config.json" (such as "push_forward_url").
    explicit StandInHub(std::map<std::string, std::string> environment = {},
                        const Json& config = Json::object());
    ~StandInHub();

    int port() const { return control_.port(); }
    const std::string& token() const { return token_; }
    const fs::path& folder() const { return folder_.path(); }
    std::string baseURL() const { return control_.baseURL(); }

    phone::HTTPResult call(const std::string& method, const std::string& path,
                           const Json& body = Json::object()) {
        return control_.call(method, path, body);
    }
    Json state() { return control_.state(); }
    bool waitForStreams(int count) { return control_.waitForStreams(count); }
    bool running() { return process_->running(); }
    void kill();

  private:
    TempFolder folder_;
    std::string token_ = hubToken;
    HubControl control_;
    std::unique_ptr<Child> process_;
};

// True when something accepts a connection on 127.0.0.1:port.
bool acceptsConnections(int port);
// Waits (up to the guard) until no process has the id.
bool processEnds(pid_t pid);

// The phone tool, run to its end.
RunResult runPhone(const fs::path& stateFile, std::vector<std::string> arguments);

// The LAN server with the end-to-end service inside this process, forwarding to a hub at
// `hubBase` through the hub client, with the runtime's settings except those given.
class InProcessLan {
  public:
    struct Settings {
        double pingInterval = 15;
        std::size_t streamBacklog = 64;
        double replayWindow = 300;
        std::size_t replayCapacity = 200000;
        std::size_t pairingReplayCapacity = 10000;
        std::size_t streamsPerDevice = 8;
        std::size_t streamsInAll = 256;
        std::size_t replyBudget = 536870912;
        std::size_t replyShare = 268435456;
    };
    InProcessLan(const fs::path& hubBase, const fs::path& devicesFile, Settings settings);
    explicit InProcessLan(const fs::path& hubBase, const fs::path& devicesFile)
        : InProcessLan(hubBase, devicesFile, Settings{}) {}
    ~InProcessLan();

    std::uint16_t port() const;
    std::string url() const;
    // Opens a new pairing code and answers its link.
    std::string openPairing();
    E2EService& service();
    PairedDeviceStore& devices();
    // The same service, store and hub key, for the relay client and the push service.
    std::shared_ptr<E2EService> sharedService();
    std::shared_ptr<PairedDeviceStore> sharedDevices();
    const HubIdentity& identity() const;
    PairingCodeBox& codes();
    Bytes hubPublicKey() const;
    // The reply limit the handler passes, as the relay does; none by default, as on the LAN.
    void setMaxReply(std::optional<std::size_t> limit);
    // Connections the LAN server holds open.
    std::size_t connectionCount() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Pairs a phone through the phone tool; the state file then holds it.
void pairWithPhone(const fs::path& stateFile, const std::string& link);

// The common setting of the tests: the stand-in hub, the LAN server with the service in this
// process, and one phone paired through the phone tool.
struct PairedSetup {
    explicit PairedSetup(InProcessLan::Settings settings = {},
                         std::map<std::string, std::string> hubEnvironment = {});

    StandInHub hub;
    TempFolder folder;
    InProcessLan lan;
    fs::path stateFile;
    phone::PhoneState phoneState;

    std::string devId() const { return phoneState.devId(); }
    RunResult phone(std::vector<std::string> arguments) const {
        return runPhone(stateFile, std::move(arguments));
    }
    // A child running the phone tool (for streams read as they come).
    std::unique_ptr<Child> startPhone(std::vector<std::string> arguments) const;
};

// What the LAN server answered to one envelope: a plain reply or the opened sealed one.
struct Answer {
    int httpStatus = 0;
    bool sealed = false;
    int status = 0;    // the plain status, or the status inside the sealed reply
    std::string code;  // "error" of the JSON error body; empty when there is none
    Bytes body;        // the plain body, or the opened reply's body
};
Answer send(const std::string& url, const Bytes& envelopeJson, const E2ESession& session,
            const std::string& requestId);

// A connection that sends one envelope to the LAN server on loopback `port` and never reads:
// its receive buffer is made small before it connects, so that the reply stays with the server.
class UnreadRequest {
  public:
    UnreadRequest(std::uint16_t port, const Bytes& envelope);
    ~UnreadRequest();
    UnreadRequest(const UnreadRequest&) = delete;
    UnreadRequest& operator=(const UnreadRequest&) = delete;

  private:
    int fd_;
};

}  // namespace veltrimora::system_test
