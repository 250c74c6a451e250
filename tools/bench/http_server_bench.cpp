// Requests per second of our HTTP server with a trivial handler on loopback, beside a plain
// Boost.Beast server answering the same bytes, both measured by wrk in the same run, with
// keep-alive and with a new connection per request. Each server gets one event-loop thread.
//   http_server_bench [seconds per measurement, default 5]
// Not part of the test run; needs wrk (Debian package "wrk").

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "kit/http/http_server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace veltrimora;

namespace {

// The reference: Beast's own parser and serializer, one coroutine per connection.
asio::awaitable<void> beastSession(tcp::socket socket) {
    // Kept across requests: a read may take in bytes past the end of one request, and the next
    // `async_read` must find them here.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        auto [readError, n] =
            co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
        // `as_tuple` hands errors back as values instead of throwing, so a client that closes its
        // connection also ends the loop here.
        if (readError) break;
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, "text/plain");
        response.set(http::field::cache_control, "no-store");
        // Follows the request: with "Connection: close" from wrk this turns false, and the check
        // after the write ends the session.
        response.keep_alive(request.keep_alive());
        response.body() = "ok";
        // Sets Content-Length from the body (2 here), so it has to come after the body is
        // assigned.
        response.prepare_payload();
        auto [writeError, m] =
            co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
        if (writeError || !response.keep_alive()) break;
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Holds the acceptor by reference, so the caller keeps it alive while the loop runs. The first
// accept error ends the listening.
asio::awaitable<void> beastListen(tcp::acceptor& acceptor) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        asio::co_spawn(acceptor.get_executor(), beastSession(std::move(socket)), asio::detached);
    }
}

// Blocks for the whole wrk run and answers its requests per second, or 0 when wrk can't be started
// or prints no rate.
double runWrk(std::uint16_t port, bool keepAlive, int seconds) {
    // Two wrk threads share 32 connections. Its error output is joined to the normal one, so the
    // failure branch below can print both.
    std::string command = "wrk -t2 -c32 -d" + std::to_string(seconds) + "s " +
                          (keepAlive ? "" : "-H 'Connection: close' ") +
                          "http://127.0.0.1:" + std::to_string(port) + "/ 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return 0;
    std::string output;
    char line[512];
    while (std::fgets(line, sizeof line, pipe))
        output += line;
    ::pclose(pipe);
    std::smatch match;
    // A line "Requests/sec:  51234.56" gives 51234.56 through the first group.
    if (!std::regex_search(output, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
        std::cerr << output;
        return 0;
    }
    return std::stod(match[1]);
}

// Runs `measure` while a server made by `serve` listens on its own single-threaded loop.
double measureOurs(bool keepAlive, int seconds) {
    asio::io_context context;
    // Without the guard, `run()` could return before the server has given the loop any work.
    auto guard = asio::make_work_guard(context);
    std::thread loop([&] { context.run(); });
    double result = 0;
    {
        // Port 0 lets the system choose a free port, which `start` reports. The block destroys the
        // server while the loop's thread still runs.
        HTTPServer server(
            context.get_executor(), 0, HTTPServer::Bind::loopback,
            HTTPServerLimits{{16384, 1048576}}, std::chrono::seconds(30), 1024, std::nullopt,
            [](HTTPRequest) -> asio::awaitable<HTTPReply> {
                co_return HTTPResponse{200, {{"Content-Type", "text/plain"}}, toBytes("ok")};
            });
        // Carries the port, or the start's exception, from the callback to this thread; `get()`
        // below waits for it and rethrows a failure.
        std::promise<std::uint16_t> bound;
        server.start([&](std::exception_ptr error, std::uint16_t port) {
            if (error) {
                bound.set_exception(error);
            } else {
                bound.set_value(port);
            }
        });
        result = runWrk(bound.get_future().get(), keepAlive, seconds);
        server.stop();
    }
    guard.reset();
    context.stop();
    loop.join();
    return result;
}

// The acceptor's constructor already binds and listens, so the port can be read without a promise.
// The pending accept keeps `run()` busy, so no work guard is needed.
double measureBeast(bool keepAlive, int seconds) {
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(context, beastListen(acceptor), asio::detached);
    std::thread loop([&] { context.run(); });
    double result = runWrk(acceptor.local_endpoint().port(), keepAlive, seconds);
    // Posted because the loop's thread is using the acceptor. If `stop()` comes first, the close
    // never runs and the acceptor's destructor does it after the join.
    asio::post(context, [&] { acceptor.close(); });
    context.stop();
    loop.join();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is no number, zero and negatives all become 1 second.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
        std::cerr << "http_server_bench needs wrk (apt-get install wrk)\n";
        return 2;
    }
    std::printf("%-22s %14s %14s %8s\n", "mode", "ours req/s", "beast req/s", "ratio");
    // The servers run one after the other, never side by side; four runs of 5 seconds take about
    // 20.
    for (bool keepAlive : {true, false}) {
        double ours = measureOurs(keepAlive, seconds);
        double reference = measureBeast(keepAlive, seconds);
        // A failed reference run is 0 and prints the ratio 0.00 instead of dividing by zero; 90000
        // against 100000 prints 0.90.
        std::printf("%-22s %14.0f %14.0f %8.2f\n", keepAlive ? "keep-alive" : "connection: close",
                    ours, reference, reference > 0 ? ours / reference : 0.0);
    }
    return 0;
}
