#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kit/http/http_handler.hpp"
#include "kit/http/http_server_limits.hpp"
#include "kit/http/service_advertiser.hpp"

namespace veltrimora {

// One TCP listener with the connections it accepted, driven on one strand of its own unless
// the connections are given loops of their own; each request runs its handler in a task of its
// own. Its admission (admission.hpp) shares out the connection slots and the room of the bodies
// being received by progress and by proof: a connection not being answered keeps its place by
// moving, a newcomer's first request has places of its own, and the exact client addresses
// whose requests proved which paired device sent them (HTTPRequest::peer) share that device's
// places, which unproven addresses cannot take. A connection that finds no place is told 503
// "busy" with a Retry-After and closed.
//
// Errors of start: std::system_error with the POSIX code of the failed socket call (for example
// std::errc::address_in_use for a port held by another program), or with
// std::errc::operation_canceled when a stop came before or during the start.
class HTTPServer {
  public:
    enum class Bind { any, loopback };

    // The listener reported that it waits (for a network or a permission) before it ever became
    // ready. Kept for the listener keeper's classification; a Linux socket never waits, it
    // binds or fails at once.
    class StartError : public std::runtime_error {
      public:
        explicit StartError(std::error_code error)
            : std::runtime_error("listener is waiting: " + error.message()), error_(error) {}
        std::error_code error() const { return error_; }
        friend bool operator==(const StartError& a, const StartError& b) {
            return a.error_ == b.error_;
        }

      private:
        std::error_code error_;
    };

    // `executor` is an io_context's (std::invalid_argument otherwise). `advertiser` defaults to
    // Avahi when `bonjour` is present.
    HTTPServer(boost::asio::any_io_executor executor, std::uint16_t requestedPort, Bind bind,
               HTTPServerLimits limits, std::chrono::steady_clock::duration idleTimeout,
               std::size_t maxConnections, std::optional<BonjourService> bonjour,
               HTTPHandler handler, std::shared_ptr<ServiceAdvertiser> advertiser = nullptr);
    // Stops the server.
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Listens and answers the bound port. Ends exactly once, whatever a concurrent stop does.
    boost::asio::awaitable<std::uint16_t> start();
    // The same for callers outside coroutines: `done` runs once, on the server's strand, with
    // either an error or the port.
    void start(std::function<void(std::exception_ptr, std::uint16_t)> done);

    // Ends a pending start with a cancellation, stops listening and closes every connection;
    // returns once that is done. Any number of calls, also before a start. Not on the server's
    // strand.
    void stop();

    // The port of the last listener that became ready; kept after a stop.
    std::optional<std::uint16_t> port() const;
    // Called (on the strand) when a listener that was listening fails. A machine short of
    // descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) does not fail the listener: it
    // accepts again after the accept pause. A connection aborted before it was accepted is
    // skipped.
    void setOnFailure(std::function<void(std::error_code)> onFailure);
    // The wait before accepting again after such a shortage; 100 ms unless set.
    void setAcceptPause(std::chrono::steady_clock::duration pause);
    // Loops (io_contexts' executors, std::invalid_argument otherwise) that the accepted
    // connections are spread over in turn, each connection with its handlers on a strand of its
    // own there; without them every connection runs on the server's strand. Set before start;
    // returns at once.
    void setConnectionLoops(const std::vector<boost::asio::any_io_executor>& loops);
    // Ends the standing that `device` gave the addresses it proved (a phone removed).
    void withdrawProof(const std::string& device);
    // The number of open connections, counted on the strand.
    std::size_t connectionCount() const;

    std::uint16_t requestedPort() const;
    Bind bind() const;
    const HTTPServerLimits& limits() const;
    std::chrono::steady_clock::duration idleTimeout() const;
    std::size_t maxConnections() const;
    const std::optional<BonjourService>& bonjour() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// Whether a start ended because the server was stopped.
bool isCancellation(const std::exception_ptr& error);

}  // namespace veltrimora
