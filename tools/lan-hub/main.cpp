// lan-hub: serves the LAN API of the hub without the application, for tests and manual checks.
//
//   lan-hub --listen ADDRESS:PORT --hub-base DIR --devices FILE [--ping-interval SECONDS]
//
// The hub key is new on every run (kept in memory only). The hub program's address and token
// are read from DIR/config.json for every request, as the application does. The paired phones
// are kept in FILE. One pairing code is opened at start and its link, naming
// http://ADDRESS:PORT, is printed as one line on standard output; then the server runs until
// SIGINT or SIGTERM. ADDRESS 127.0.0.1 (or localhost) listens on loopback only; any other
// address listens on every interface and is only the address written into the link. PORT 0
// takes a free port, which the link then names.
//
// Exit status: 0 after a signal; 1 when the server cannot start; 2 for bad arguments.

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "e2e/pairing_payload.hpp"
#include "e2e/replay_guard.hpp"
#include "kit/api/e2e_service.hpp"
#include "kit/api/http_server.hpp"
#include "kit/api/hub_http_upstream.hpp"
#include "kit/api/hub_identity.hpp"
#include "kit/api/paired_device_store.hpp"
#include "kit/api/pairing_code_box.hpp"
#include "kit/api/secret_store.hpp"
#include "kit/hub/hub_config_file.hpp"

using namespace veltrimora;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The runtime's settings of the LAN side.
constexpr double replayWindow = 300;
constexpr double replayMemory = 600;
constexpr std::size_t replayCapacity = 200000;
constexpr double codeLifetime = 600;
constexpr int codeFailures = 5;
constexpr double pingInterval = 15;
constexpr std::size_t streamBacklog = 64;
constexpr HTTPLimits lanLimits{16384, 33554432};
constexpr auto idleTimeout = std::chrono::seconds(30);
constexpr std::size_t maxConnections = 64;
constexpr double upstreamTimeout = 120;

constexpr const char* usageText =
    "usage: lan-hub --listen ADDRESS:PORT --hub-base DIR --devices FILE"
    " [--ping-interval SECONDS]\n";

struct ArgumentError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Arguments {
    std::string address;
    std::uint16_t port = 0;
    fs::path hubBase;
    fs::path devices;
    double pingInterval = ::pingInterval;
};

void parseListen(const std::string& text, Arguments& args) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        throw ArgumentError("--listen needs ADDRESS:PORT, not \"" + text + "\"");
    args.address = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535)
        throw ArgumentError("--listen has a bad port: \"" + port +
                            "\" (0-65535, 0 for a free one)");
    args.port = static_cast<std::uint16_t>(value);
    // The address goes into the pairing link, so it must make a usable service URL there.
    if (args.address.empty() || !PairingPayload::serviceURL("http://" + text))
        throw ArgumentError("--listen has a bad address: \"" + args.address +
                            "\" (an IPv4 address, [IPv6] or a host name)");
}

Arguments parse(int argc, char** argv) {
    Arguments args;
    bool listen = false, hubBase = false, devices = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) throw ArgumentError(option + " needs a value");
        const std::string value = argv[++i];
        if (option == "--listen") {
            parseListen(value, args);
            listen = true;
        } else if (option == "--hub-base") {
            std::error_code error;
            if (value.empty() || !fs::is_directory(value, error))
                throw ArgumentError("--hub-base must name an existing folder: \"" + value + "\"");
            args.hubBase = value;
            hubBase = true;
        } else if (option == "--devices") {
            std::error_code error;
            if (value.empty() || fs::is_directory(value, error))
                throw ArgumentError("--devices must name a file: \"" + value + "\"");
            args.devices = value;
            devices = true;
        } else if (option == "--ping-interval") {
            double seconds = 0;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), seconds);
            if (error != std::errc() || end != value.data() + value.size() || !(seconds > 0) ||
                seconds > 86400)
                throw ArgumentError("--ping-interval needs positive seconds, not \"" + value +
                                    "\"");
            args.pingInterval = seconds;
        } else {
            throw ArgumentError("unknown option " + option);
        }
    }
    if (!listen) throw ArgumentError("--listen ADDRESS:PORT is required");
    if (!hubBase) throw ArgumentError("--hub-base DIR is required");
    if (!devices) throw ArgumentError("--devices FILE is required");
    return args;
}

std::string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "lan-hub";
    return name;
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

    asio::io_context context;
    MemorySecretStore secrets;
    const HubIdentity identity = HubIdentity::loadOrCreate(secrets);
    auto config = std::make_shared<HubConfigFile>(args.hubBase / "config.json");
    auto devices = std::make_shared<PairedDeviceStore>(args.devices);
    if (devices->movedAside())
        std::cerr << "lan-hub: " << args.devices << " could not be read; moved to "
                  << *devices->movedAside() << "\n";
    auto upstream = std::make_shared<HubHTTPUpstream>(
        context.get_executor(), [config] { return config->baseURL(); },
        [config] { return config->token(); },
        HubHTTPUpstream::Options::withTimeout(upstreamTimeout));
    auto codes = std::make_shared<PairingCodeBox>(PairingCodeBox::Seconds(codeLifetime),
                                                  codeFailures, PairingCodeBox::randomCode);
    auto replay = std::make_shared<ReplayGuard>(replayWindow, replayMemory, replayCapacity);
    auto service = std::make_shared<E2EService>(
        identity, devices, codes, upstream,
        E2EService::Options{hostName(), args.pingInterval, streamBacklog}, replay);

    const bool loopback = args.address == "127.0.0.1" || args.address == "localhost";
    HTTPServer server(context.get_executor(), args.port,
                      loopback ? HTTPServer::Bind::loopback : HTTPServer::Bind::any, lanLimits,
                      idleTimeout, maxConnections, std::nullopt,
                      [service](HTTPRequest request) -> asio::awaitable<HTTPReply> {
                          co_return co_await service->handle(std::move(request));
                      });

    int status = 0;
    server.start([&](std::exception_ptr error, std::uint16_t port) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                std::cerr << "lan-hub: cannot listen on " << args.address << ":" << args.port
                          << ": " << e.what() << "\n";
            }
            status = 1;
            context.stop();
            return;
        }
        const auto code = codes->issue(PairingCodeBox::Clock::now());
        const PairingPayload payload{code.code,
                                     identity.publicKeyRaw(),
                                     {"http://" + args.address + ":" + std::to_string(port)}};
        std::cout << payload.link() << std::endl;
    });

    std::thread stopper;
    asio::signal_set signals(context, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code error, int) {
        if (error) return;
        // The server's stop waits for its strand, so it must not run on this loop's threads.
        stopper = std::thread([&] {
            server.stop();
            context.stop();
        });
    });

    std::thread second([&] { context.run(); });
    context.run();
    second.join();
    if (stopper.joinable()) stopper.join();
    return status;
}
