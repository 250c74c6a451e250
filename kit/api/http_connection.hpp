#pragma once

// Internal to the HTTP server: one accepted TCP connection. Only http_server.cpp and
// http_connection.cpp include this header (it brings Asio's socket types along).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "kit/api/http_handler.hpp"
#include "kit/api/http_request_parser.hpp"

namespace veltrimora {

// Serves one connection: reads and frames requests, answers them strictly one at a time and in
// order (later bytes only wait in the parser), keeps the connection while both sides want it,
// and closes it on idleness, refusals, the peer's end, a stream's end or the server's stop.
// Idleness: no byte for the idle time, or a request head not complete within the idle time of
// its first byte, so that a byte now and then cannot hold a connection slot for ever.
// Everything except the handler runs on the server's strand.
class HTTPConnection : public std::enable_shared_from_this<HTTPConnection> {
  public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    HTTPConnection(boost::asio::ip::tcp::socket socket, Strand strand,
                   boost::asio::any_io_executor handlerExecutor, HTTPHandler handler,
                   std::chrono::steady_clock::duration idleTimeout, HTTPLimits limits);

    // On the strand, once.
    void start();
    // On the strand; repeated calls do nothing.
    void close();

    // Set before start; the server forgets the connection through it.
    std::function<void()> onClose;

  private:
    static constexpr std::size_t kReadSize = 64 * 1024;

    void read();
    void received(std::size_t count, boost::system::error_code error);
    // `headBytes`: bytes of a request head arrived, or wait, while no complete head was read.
    void armIdle(bool headBytes);
    void cancelIdle();
    void processBuffered();
    void sendParseError(const HTTPParseError& error);
    boost::asio::awaitable<void> serve(HTTPRequest request, bool keepAlive,
                                       std::shared_ptr<boost::asio::cancellation_signal> signal);
    boost::asio::awaitable<void> writeStream(const HTTPStreamReply& reply);
    boost::asio::awaitable<bool> send(const Bytes& bytes);
    void finishResponse(bool sent);

    boost::asio::ip::tcp::socket socket_;
    Strand strand_;
    boost::asio::any_io_executor handlerExecutor_;
    HTTPHandler handler_;
    std::chrono::steady_clock::duration idleTimeout_;
    HTTPRequestParser parser_;
    std::size_t bufferCap_;
    boost::asio::steady_timer idle_;
    std::uint64_t idleGeneration_ = 0;
    // When the first byte of the head now awaited arrived; none while no head has begun.
    std::optional<std::chrono::steady_clock::time_point> headSince_;
    bool busy_ = false;
    bool closed_ = false;
    bool peerDone_ = false;
    bool keepAlive_ = true;
    std::shared_ptr<boost::asio::cancellation_signal> task_;
    std::unique_ptr<std::array<std::uint8_t, kReadSize>> readBuffer_;
};

}  // namespace veltrimora
