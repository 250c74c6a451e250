// lan-hub: the hub side of the application without the tray, for tests and manual checks.
//
//   lan-hub --listen ADDRESS:PORT --hub-base DIR --devices FILE [--push-port PORT]
//           [--relay URL] [--hub-script FILE] [--ping-interval SECONDS]
//
// It builds the application's hub runtime with the given parts and starts it as the application
// does: the LAN listener (and the push listener) with their keepers, then the relay client, then
// the hub process. The
// hub key is new on every run (kept in memory only). The hub program's address and token are
// read from DIR/config.json for every request. The paired phones are kept in FILE.
//
// ADDRESS 127.0.0.1 (or localhost) listens on loopback only and is named first in the pairing
// link; any other address listens on every interface, and the link names this machine's
// addresses. PORT 0 takes a free port. With --push-port, the hub program's pushes are taken on
// 127.0.0.1:PORT; a config.json that lan-hub creates for --hub-script names that port as the
// hub program's "push_forward_url" (with PORT 0, once the push listener has its port), and an
// existing file that names another address is reported at start. With --relay, the hub keeps a link
// to the relay service at URL (wss://, or ws:// to a loopback host only) with the application's
// settings. With --hub-script, the hub program
// ("/usr/bin/python3 FILE" with DIR as its base folder) runs as a supervised child; without it, the
// hub program is expected to run already. --ping-interval sets the seconds between a stream's own
// ping lines (default 15).
//
// Once the LAN listener listens, a pairing link is printed as one line on standard output (again
// whenever the port changes); the phases of the listeners and the hub process go to standard
// error, those of the relay link too. SIGINT or SIGTERM stops everything, the hub program
// included.
//
// Exit status: 0 after a signal; 1 when the tool cannot run; 2 for bad arguments.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/pairing_payload.hpp"
#include "kit/api/paired_device_store.hpp"
#include "kit/api/secret_store.hpp"
#include "kit/hub/hub_config_file.hpp"
#include "kit/hub/hub_process.hpp"
#include "kit/reach/hub_runtime.hpp"
#include "kit/reach/listener_keeper.hpp"
#include "kit/reach/local_addresses.hpp"
#include "kit/reach/relay_client.hpp"
#include "kit/reach/relay_settings.hpp"
#include "kit/support/descriptor_limit.hpp"

using namespace veltrimora;
namespace fs = std::filesystem;

namespace {

constexpr const char* usageText =
    "usage: lan-hub --listen ADDRESS:PORT --hub-base DIR --devices FILE [--push-port PORT]\n"
    "               [--relay URL] [--hub-script FILE] [--ping-interval SECONDS]\n"
    "       lan-hub --help\n"
    "  --listen ADDRESS:PORT   the LAN API; 127.0.0.1 or localhost listens on loopback only,\n"
    "                          any other address on every interface; PORT 0 takes a free one\n"
    "  --hub-base DIR          the hub program's folder with its config.json\n"
    "  --devices FILE          the paired phones\n"
    "  --push-port PORT        take the hub program's pushes on 127.0.0.1:PORT (a config.json\n"
    "                          created for --hub-script names it as push_forward_url)\n"
    "  --relay URL             keep a link to the relay service at URL (wss://, or ws:// to a\n"
    "                          loopback host)\n"
    "  --hub-script FILE       run /usr/bin/python3 FILE as the supervised hub program\n"
    "  --ping-interval SECONDS seconds between a stream's own ping lines (default 15)\n"
    "  --help, -h              this text\n";

struct ArgumentError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Arguments {
    bool help = false;
    std::string address;
    std::uint16_t port = 0;
    fs::path hubBase;
    fs::path devices;
    std::optional<std::uint16_t> pushPort;
    std::optional<std::string> relayURL;
    std::optional<fs::path> hubScript;
    std::optional<double> pingInterval;
};

std::optional<std::uint16_t> parsePort(const std::string& text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

void parseListen(const std::string& text, Arguments& args) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        throw ArgumentError("--listen needs ADDRESS:PORT, not \"" + text + "\"");
    args.address = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    const auto value = parsePort(port);
    if (!value)
        throw ArgumentError("--listen has a bad port: \"" + port +
                            "\" (0-65535, 0 for a free one)");
    args.port = *value;
    // A loopback address goes into the pairing link, so it must make a usable service URL.
    if (args.address.empty() || !PairingPayload::serviceURL("http://" + text))
        throw ArgumentError("--listen has a bad address: \"" + args.address +
                            "\" (an IPv4 address, [IPv6] or a host name)");
}

Arguments parse(int argc, char** argv) {
    Arguments args;
    bool listen = false, hubBase = false, devices = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            args.help = true;
            return args;
        }
        if (option != "--listen" && option != "--hub-base" && option != "--devices" &&
            option != "--push-port" && option != "--relay" && option != "--hub-script" &&
            option != "--ping-interval")
            throw ArgumentError("unknown option " + option);
        if (i + 1 >= argc) throw ArgumentError(option + " needs a value");
        const std::string value = argv[++i];
        std::error_code error;
        if (option == "--listen") {
            parseListen(value, args);
            listen = true;
        } else if (option == "--hub-base") {
            if (value.empty() || !fs::is_directory(value, error))
                throw ArgumentError("--hub-base must name an existing folder: \"" + value + "\"");
            // The hub program runs in this folder, so it is named to it absolutely.
            args.hubBase = fs::absolute(value, error);
            hubBase = true;
        } else if (option == "--devices") {
            if (value.empty() || fs::is_directory(value, error))
                throw ArgumentError("--devices must name a file: \"" + value + "\"");
            args.devices = value;
            devices = true;
        } else if (option == "--push-port") {
            args.pushPort = parsePort(value);
            if (!args.pushPort)
                throw ArgumentError("--push-port has a bad port: \"" + value +
                                    "\" (0-65535, 0 for a free one)");
        } else if (option == "--relay") {
            args.relayURL = RelaySettings::parseURL(value);
            if (!args.relayURL)
                throw ArgumentError(
                    "--relay needs a wss:// URL, or ws:// to a loopback host, not \"" + value +
                    "\"");
        } else if (option == "--hub-script") {
            if (value.empty() || !fs::is_regular_file(value, error))
                throw ArgumentError("--hub-script must name an existing file: \"" + value + "\"");
            args.hubScript = fs::absolute(value, error);
        } else {
            double seconds = 0;
            const auto [end, failure] =
                std::from_chars(value.data(), value.data() + value.size(), seconds);
            if (failure != std::errc() || end != value.data() + value.size() ||
                !std::isfinite(seconds) || !(seconds > 0) || seconds > 86400)
                throw ArgumentError("--ping-interval needs positive seconds, not \"" + value +
                                    "\"");
            args.pingInterval = seconds;
        }
    }
    if (!listen) throw ArgumentError("--listen ADDRESS:PORT is required");
    if (!hubBase) throw ArgumentError("--hub-base DIR is required");
    if (!devices) throw ArgumentError("--devices FILE is required");
    return args;
}

bool isLoopbackAddress(const std::string& address) {
    return address == "127.0.0.1" || address == "localhost";
}

// One line on standard error in one write, so that lines from different threads never mix.
void report(const std::string& line) {
    const std::string text = "lan-hub: " + line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string secondsFromNow(std::chrono::system_clock::time_point at) {
    const auto left = std::chrono::duration<double>(at - std::chrono::system_clock::now());
    std::ostringstream text;
    text.precision(1);
    text << std::fixed << std::max(0.0, left.count()) << " s";
    return text.str();
}

std::string describe(const ListenerKeeper::State& state, std::uint16_t requestedPort) {
    using Case = ListenerKeeper::State::Case;
    switch (state.kind) {
        case Case::listening:
            return "listening on port " + std::to_string(state.port);
        case Case::retrying:
            return "retrying in " + secondsFromNow(state.at) + ": " +
                   (state.problem ? state.problem->message(requestedPort) : std::string());
        case Case::idle:
            return "idle";
        case Case::starting:
            return "starting";
        case Case::stopped:
            return "stopped";
    }
    return "?";
}

std::string describe(const RelayClient::Phase& phase) {
    using Kind = RelayClient::Phase::Kind;
    switch (phase.kind) {
        case Kind::stopped:
            return "stopped";
        case Kind::connecting:
            return "connecting";
        case Kind::connected:
            return "connected";
        case Kind::waiting:
            return std::string("waiting") + (phase.replaced ? " (another hub took over)" : "") +
                   ", next try in " + secondsFromNow(phase.until);
    }
    return "?";
}

std::string describe(const HubProcess::Phase& phase) {
    using Case = HubProcess::Phase::Case;
    std::string text = phase.name();
    switch (phase.kind) {
        case Case::running:
            text += " (pid " + std::to_string(phase.pid) + ")";
            break;
        case Case::restarting:
        case Case::gaveUp:
            if (phase.at) text += " (next try in " + secondsFromNow(*phase.at) + ")";
            if (phase.last) text += ": " + phase.last->message();
            break;
        case Case::failed:
            text += ": " + phase.message;
            break;
        default:
            break;
    }
    return text;
}

// Where the hub program posts its pushes when they are to reach the push listener on `port`.
std::string pushForwardURL(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/push";
}

// The hub program reads its push address from config.json when it starts: a file that lan-hub
// creates names this lan-hub's push port; an existing file is the user's and stays as it is.
void preparePushForward(HubConfigFile& config, const std::string& label, std::uint16_t port) {
    const std::string wanted = pushForwardURL(port);
    std::error_code error;
    if (!fs::exists(config.url(), error)) {
        auto object = HubConfigFile::makeDefaults(label, HubConfigFile::makeAppToken);
        object["push_forward_url"] = wanted;
        config.write(object);
        report("wrote " + config.url().string() + " with push_forward_url " + wanted);
        return;
    }
    std::ifstream in(config.url(), std::ios::binary);
    const Bytes bytes{std::istreambuf_iterator<char>(in), {}};
    const auto object = HubConfigFile::parseObject(bytes);
    const auto named = object && object->contains("push_forward_url")
                           ? object->at("push_forward_url")
                           : HubConfigFile::Json();
    if (named.is_string() && named.get<std::string>() == wanted) return;
    report(config.url().string() + " names push_forward_url " +
           (named.is_null() ? std::string("(none)") : named.dump()) + ", not " + wanted +
           ": the hub program's pushes will not reach this lan-hub");
}

// Wakes the main thread when a listener reports a port.
class PortNote {
  public:
    PortNote() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~PortNote() { ::close(fd_); }
    int fd() const { return fd_; }
    void post(std::uint16_t port) {
        port_ = port;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
    }
    std::uint16_t take() {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
        return port_;
    }

  private:
    int fd_;
    std::atomic<std::uint16_t> port_{0};
};

void printLink(const HubRuntime& runtime, const Arguments& args, std::uint16_t port) {
    auto offer = runtime.makePairing(std::chrono::system_clock::now(), LocalAddresses::interfaces(),
                                     LocalAddresses::localHostName());
    if (isLoopbackAddress(args.address)) {
        const std::string own = "http://" + args.address + ":" + std::to_string(port);
        auto& urls = offer.payload.urls;
        urls.erase(std::remove(urls.begin(), urls.end(), own), urls.end());
        urls.insert(urls.begin(), own);
    }
    std::cout << offer.payload.link() << std::endl;
}

int run(const Arguments& args, int signals) {
    MemorySecretStore secrets;
    HubIdentity identity = HubIdentity::loadOrCreate(secrets);
    auto config = std::make_shared<HubConfigFile>(args.hubBase / "config.json");
    auto devices = std::make_shared<PairedDeviceStore>(args.devices);
    if (devices->movedAside())
        report(args.devices.string() + " could not be read; moved to " +
               devices->movedAside()->string());
    const std::string label = HubRuntime::computerName();

    std::shared_ptr<HubProcess> hubProcess;
    if (args.hubScript) {
        hubProcess = std::make_shared<HubProcess>(HubRuntime::hubProcessOptions(
            args.hubScript, config, label, HubRuntime::processEnvironment()));
        hubProcess->onPhaseChange = [](const HubProcess::Phase& phase) {
            report("hub: " + describe(phase));
        };
    }
    std::optional<E2EService::Options> serviceOptions;
    if (args.pingInterval) serviceOptions = E2EService::Options{label, *args.pingInterval, 64};

    auto runtime = HubRuntime::init({
        .identity = std::move(identity),
        .devices = devices,
        .upstream = HubRuntime::hubHTTPUpstream(config),
        .codes = HubRuntime::makeCodeBox(),
        .port = args.port,
        .bind =
            isLoopbackAddress(args.address) ? HTTPServer::Bind::loopback : HTTPServer::Bind::any,
        .hubName = label,
        .serviceOptions = serviceOptions,
        .relayOptions =
            args.relayURL ? std::optional(HubRuntime::relayOptions(*args.relayURL)) : std::nullopt,
        .pushPort = args.pushPort,
        .hubProcess = hubProcess,
        .bonjour = std::nullopt,
        .advertiser = nullptr,
    });

    PortNote listening;
    runtime->lanKeeper->setOnState([&listening, port = args.port](const ListenerKeeper::State& s) {
        report("LAN listener: " + describe(s, port));
        if (s.kind == ListenerKeeper::State::Case::listening) listening.post(s.port);
    });
    PortNote pushListening;
    if (runtime->pushKeeper) {
        runtime->pushKeeper->setOnState(
            [&pushListening, port = *args.pushPort](const ListenerKeeper::State& s) {
                report("push listener: " + describe(s, port));
                if (s.kind == ListenerKeeper::State::Case::listening) pushListening.post(s.port);
            });
    }

    if (runtime->relay) {
        runtime->relay->setOnPhaseChange(
            [](const RelayClient::Phase& phase) { report("relay: " + describe(phase)); });
    }

    // The application's order: the keepers, then the relay client, then the hub process. A hub
    // program whose pushes go to a free push port starts once that port is known.
    runtime->startKeepers();
    const bool awaitPushPort = hubProcess && args.pushPort == std::uint16_t{0};
    if (hubProcess && args.pushPort && !awaitPushPort)
        preparePushForward(*config, label, *args.pushPort);
    if (!awaitPushPort) runtime->startServices();

    std::optional<std::uint16_t> linked;
    bool started = !awaitPushPort;
    for (;;) {
        pollfd waits[3] = {
            {signals, POLLIN, 0}, {listening.fd(), POLLIN, 0}, {pushListening.fd(), POLLIN, 0}};
        if (::poll(waits, 3, -1) < 0) {
            if (errno == EINTR) continue;
            report(std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        if (waits[0].revents & POLLIN) {
            signalfd_siginfo info{};
            [[maybe_unused]] const ssize_t n = ::read(signals, &info, sizeof info);
            report(std::string("stopping on ") + strsignal(static_cast<int>(info.ssi_signo)));
            break;
        }
        if (waits[1].revents & POLLIN) {
            const std::uint16_t port = listening.take();
            if (linked != port) {
                printLink(*runtime, args, port);
                linked = port;
            }
        }
        if (waits[2].revents & POLLIN) {
            const std::uint16_t port = pushListening.take();
            if (!started) {
                preparePushForward(*config, label, port);
                runtime->startServices();
                started = true;
            }
        }
    }
    runtime->stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    try {
        args = parse(argc, argv);
    } catch (const ArgumentError& error) {
        std::cerr << "lan-hub: " << error.what() << "\n" << usageText;
        return 2;
    }
    if (args.help) {
        std::cout << usageText;
        return 0;
    }

    // As the application does: every phone connection and hub stream holds a descriptor.
    DescriptorLimit::raiseToHard();

    // The signals are taken by the main thread alone, through a descriptor: blocked here,
    // before any thread exists, every thread inherits the block.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    const int signals = signalfd(-1, &stopping, SFD_CLOEXEC);
    if (signals < 0) {
        std::cerr << "lan-hub: signalfd: " << std::strerror(errno) << "\n";
        return 1;
    }
    try {
        return run(args, signals);
    } catch (const std::exception& error) {
        std::cerr << "lan-hub: " << error.what() << "\n";
        return 1;
    }
}
