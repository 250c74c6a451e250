#pragma once

// Keeps one HTTP server listening for as long as the application runs. When a start fails, or
// the listener fails after it was listening, the keeper says why (a ListenProblem), waits a
// capped, doubling back-off and starts the server again, for ever, until it is stopped. Nothing
// reaches the owner as an error: every failure is a published state.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "kit/http/http_server.hpp"
#include "kit/reach/listen_problem.hpp"

namespace veltrimora {

class ListenerKeeper final {
  public:
    using Seconds = std::chrono::duration<double>;
    using Date = std::chrono::system_clock::time_point;

    struct State {
        enum class Case { listening, retrying, idle, starting, stopped };
        Case kind = Case::idle;
        std::uint16_t port = 0;                // listening
        Date at{};                             // retrying: when the next start is due
        std::optional<ListenProblem> problem;  // retrying

        static State listening(std::uint16_t port) { return {Case::listening, port, {}, {}}; }
        static State retrying(Date at, ListenProblem problem) {
            return {Case::retrying, 0, at, std::move(problem)};
        }
        static State idle() { return {}; }
        static State starting() { return {Case::starting, 0, {}, {}}; }
        static State stopped() { return {Case::stopped, 0, {}, {}}; }

        friend bool operator==(const State&, const State&) = default;
    };

    // What the keeper needs of the server it keeps: HTTPServer in the application; tests give a
    // stand-in that can fail the way other systems' listeners fail.
    class Server {
      public:
        virtual ~Server() = default;
        // Starts listening; `done` runs once, with an error or the bound port. A stop ends a
        // pending start with a cancellation error.
        virtual void start(std::function<void(std::exception_ptr, std::uint16_t)> done) = 0;
        // Any number of times; returns once the server no longer listens.
        virtual void stop() = 0;
        // Called with the error when a listener that was listening fails.
        virtual void setOnFailure(std::function<void(std::error_code)> onFailure) = 0;
        virtual std::uint16_t requestedPort() const = 0;
        virtual HTTPServer::Bind bind() const = 0;
    };

    // Where the keeper reads the wall clock (for the date of the next start) and asks whether
    // another program holds the port. Empty members mean the system clock and PortProbe::inUse.
    // The waits themselves run on the steady clock.
    struct Platform {
        std::function<Date()> now;
        std::function<std::optional<bool>(std::uint16_t port, bool loopbackOnly)> inUse;
    };

    using StateObserver = std::function<void(const State&)>;

    // Starts nothing: state idle, no listens.
    ListenerKeeper(std::shared_ptr<HTTPServer> server, Seconds backoffBase, Seconds maxBackoff,
                   Platform platform = {});
    ListenerKeeper(std::shared_ptr<Server> server, Seconds backoffBase, Seconds maxBackoff,
                   Platform platform = {});
    // Stops keeping (and so stops the server) without a last notification and waits for the
    // run to end. Never from the keeper's own notification.
    ~ListenerKeeper();
    ListenerKeeper(const ListenerKeeper&) = delete;
    ListenerKeeper& operator=(const ListenerKeeper&) = delete;

    // Called with every changed state, in order, on the keeper's own notification strand and
    // never under its lock; the owner hops to its own thread. Read anew at every publication.
    void setOnState(StateObserver onState);

    // Begins keeping the server listening and returns at once. Nothing while already keeping.
    void start();
    // Ends the keeping, stops the server and reports stopped (once); returns when the server
    // is stopped, while the run ends by cancellation. Not on the server's own strand.
    void stop();

    State state() const;
    // How many times the server reached listening while the keeper was active.
    int listens() const;

    Seconds backoffBase() const;
    Seconds maxBackoff() const;

    // The wait before the next start after n failed ones: min(base x 2^k, max) with
    // k = min(max(n, 0), 30).
    static Seconds backoff(int n, Seconds base, Seconds max);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace veltrimora
