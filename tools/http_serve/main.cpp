// http_serve: serves a trivial reply ("ok") with the system's HTTP server until SIGINT/SIGTERM.
//   http_serve [--port N] [--bind any|loopback] [--advertise TYPE] [--threads N]
// Prints "port N" on stdout once listening.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "kit/api/http_server.hpp"

using namespace veltrimora;
namespace asio = boost::asio;

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    auto bind = HTTPServer::Bind::loopback;
    std::optional<BonjourService> bonjour;
    int threads = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i], value = argv[i + 1];
        if (option == "--port") {
            port = static_cast<std::uint16_t>(std::stoi(value));
        } else if (option == "--bind") {
            bind = value == "any" ? HTTPServer::Bind::any : HTTPServer::Bind::loopback;
        } else if (option == "--advertise") {
            bonjour = BonjourService{std::nullopt, value, std::nullopt};
        } else if (option == "--threads") {
            threads = std::max(1, std::stoi(value));
        } else {
            std::cerr << "unknown option " << option << "\n";
            return 2;
        }
    }

    asio::io_context context;
    HTTPServer server(
        context.get_executor(), port, bind, HTTPLimits{16384, 1048576}, std::chrono::seconds(30),
        1024, bonjour, [](HTTPRequest) -> asio::awaitable<HTTPReply> {
            co_return HTTPResponse{200, {{"Content-Type", "text/plain"}}, toBytes("ok")};
        });

    int status = 0;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            try {
                auto bound = co_await server.start();
                std::cout << "port " << bound << std::endl;
            } catch (const std::exception& e) {
                std::cerr << "http_serve: " << e.what() << std::endl;
                status = 1;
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
    for (int i = 1; i < threads; ++i)
        pool.emplace_back([&] { context.run(); });
    context.run();
    for (auto& t : pool)
        t.join();
    if (stopper.joinable()) stopper.join();
    return status;
}
