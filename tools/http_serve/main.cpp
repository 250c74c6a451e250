// http_serve: serves a trivial reply ("ok"), or as many bytes as asked, with the system's HTTP
// server until SIGINT/SIGTERM, for the namespace tests and the server benchmark. Run it with
// --help for the options.

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "kit/http/http_server.hpp"

using namespace veltrimora;
namespace asio = boost::asio;

namespace {

// Printed to stdout for --help and to stderr after a bad argument. The defaults, ranges and the 64
// MiB limit are repeated here by hand, so a change to maxBytes or to the option parsing in main
// needs the same change in this text.
constexpr const char* usageText =
    "usage: http_serve [--port N] [--bind any|loopback] [--advertise TYPE] [--threads N]\n"
    "                  [--idle SECONDS]\n"
    "  --port N          port to listen on (default 0: a free one)\n"
    "  --bind WHERE      any: every interface; loopback: 127.0.0.1 and ::1 (the default)\n"
    "  --advertise TYPE  advertise the port over DNS-SD as TYPE (such as _veltrimora._tcp)\n"
    "  --threads N       threads that run the server (default 1)\n"
    "  --idle SECONDS    the connections' idle time, and their write stall (default 30)\n"
    "  --help            this text\n"
    "It answers GET /bytes/N with 200 and N bytes (at most 64 MiB), every other request with\n"
    "200 \"ok\", prints \"port N\" once it listens and runs until SIGINT or SIGTERM. Exit\n"
    "status: 0 after a signal; 1 when it cannot listen; 2 for bad arguments.\n";

constexpr std::string_view bytesPath = "/bytes/";
// Bounds the body that one request can make the handler build in memory. /bytes/67108864 is still
// served; one more byte gets the plain "ok" reply.
constexpr std::size_t maxBytes = 64 * 1024 * 1024;

// A type of its own, so that the catch in main turns only bad arguments into exit status 2.
struct ArgumentError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Accepts text only if all of it is decimal digits and the value lies in low..high, both included.
// "80x" fails because parsing stops before the end, "-1" and "+1" because from_chars takes no sign
// for an unsigned type, and a value too large for unsigned through the error code.
unsigned number(const std::string& option, const std::string& text, unsigned low, unsigned high) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low ||
        value > high)
        throw ArgumentError(option + " needs a number from " + std::to_string(low) + " to " +
                            std::to_string(high) + ", not \"" + text + "\"");
    return value;
}

}  // namespace

// Parses the options, then runs the server on one loop shared by all threads. The loop ends in two
// ways: a failed start stops it with status 1, or a signal starts the stopper thread, which stops
// the server first and the loop after it.
int main(int argc, char** argv) {
    std::uint16_t port = 0;
    auto bind = HTTPServer::Bind::loopback;
    std::optional<BonjourService> bonjour;
    int threads = 1;
    unsigned idle = 30;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string option = argv[i];
            if (option == "--help" || option == "-h") {
                std::cout << usageText;
                return 0;
            }
            // Checked before the value is looked for, so a misspelt last option is reported as
            // unknown. The final else below relies on this list to mean --threads, so a new option
            // needs an entry here and its own branch.
            if (option != "--port" && option != "--bind" && option != "--advertise" &&
                option != "--threads" && option != "--idle")
                throw ArgumentError("unknown option " + option);
            if (i + 1 >= argc) throw ArgumentError(option + " needs a value");
            const std::string value = argv[++i];
            if (option == "--port") {
                port = static_cast<std::uint16_t>(number(option, value, 0, 65535));
            } else if (option == "--bind") {
                if (value != "any" && value != "loopback")
                    throw ArgumentError("--bind needs any or loopback, not \"" + value + "\"");
                bind = value == "any" ? HTTPServer::Bind::any : HTTPServer::Bind::loopback;
            } else if (option == "--advertise") {
                bonjour = BonjourService{std::nullopt, value, std::nullopt};
            } else if (option == "--idle") {
                idle = number(option, value, 1, 3600);
            } else {
                threads = static_cast<int>(number(option, value, 1, 256));
            }
        }
    } catch (const ArgumentError& error) {
        std::cerr << "http_serve: " << error.what() << "\n" << usageText;
        return 2;
    }

    // Declared before the server and the signal set, so it is destroyed after both, which use it.
    asio::io_context context;
    HTTPServer server(
        context.get_executor(), port, bind, HTTPServerLimits{{16384, 1048576}},
        std::chrono::seconds(idle), 1024, bonjour,
        [](HTTPRequest request) -> asio::awaitable<HTTPReply> {
            std::size_t size = 0;
            // A named string, because digits below is a view into it.
            const std::string path = request.path();
            if (path.starts_with(bytesPath)) {
                const std::string_view digits = std::string_view(path).substr(bytesPath.size());
                const auto [end, error] =
                    std::from_chars(digits.data(), digits.data() + digits.size(), size);
                // Anything but a whole number within the limit, such as /bytes/ or /bytes/12a,
                // falls through to "ok" instead of an error.
                if (error == std::errc() && end == digits.data() + digits.size() &&
                    size <= maxBytes) {
                    co_return HTTPResponse{
                        200, {{"Content-Type", "application/octet-stream"}}, Bytes(size, 'x')};
                }
            }
            co_return HTTPResponse{200, {{"Content-Type", "text/plain"}}, toBytes("ok")};
        });

    int status = 0;
    // This only queues the start; it runs once context.run() is called, when the signal handler is
    // already registered. Whoever reads the port line can therefore signal at once.
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            try {
                auto bound = co_await server.start();
                // endl flushes, so a parent reading through a pipe sees the port immediately.
                std::cout << "port " << bound << std::endl;
            } catch (const std::exception& e) {
                std::cerr << "http_serve: " << e.what() << std::endl;
                status = 1;
                // Without this the pending signal wait would keep run() from returning.
                context.stop();
            }
        },
        asio::detached);

    // stop() waits for work on the loop that runs this handler, so another thread stops; it is
    // joined before main returns, as it uses the server and the loop to its last step.
    std::thread stopper;
    asio::signal_set signals(context, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) {
        stopper = std::thread([&] {
            server.stop();
            context.stop();
        });
    });

    std::vector<std::thread> pool;
    // The main thread runs the loop too, so --threads 4 starts three more here.
    for (int i = 1; i < threads; ++i)
        pool.emplace_back([&] { context.run(); });
    context.run();
    // The signal handler may assign stopper on one of these threads, so they are joined before it
    // is examined.
    for (auto& t : pool)
        t.join();
    if (stopper.joinable()) stopper.join();
    return status;
}
