#pragma once

// The hub's one WebSocket to the relay service, kept for as long as the client is started: it
// proves the hub's key, waits for the registration, serves the relay's frames, notices a dead
// link by its silence and connects again after a wait. Phones away from home reach the hub only
// this way, and pushes go out only this way.
//
// A relay that sends requests faster than it takes their answers meets three limits: a request
// beyond `maxInflight` is answered "busy" before the next frame is read (so a relay that stops
// reading stops being read), answers piling up past `maxQueuedBytes` wait for the relay to take
// the ones before them, and a relay that takes no byte for `writeStall` seconds loses the link.
//
// Failures never reach the owner as errors: they become the `waiting` phase with the time of the
// next attempt. No lock is held across a wait or a callback.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/api/hub_identity.hpp"
#include "kit/api/push_service.hpp"
#include "kit/reach/relay_connection.hpp"
#include "kit/reach/relay_frames.hpp"
#include "kit/reach/relay_proxy_problem.hpp"
#include "kit/reach/relay_transport.hpp"

namespace veltrimora {

class E2EService;

class RelayClient final : public PushRelay {
  public:
    struct Options {
        std::string url;               // ws:// (loopback only) or wss://
        double pingInterval = 20;      // seconds between keep-alive checks and pings
        double handshakeTimeout = 10;  // limit for each of the relay's two handshake replies
        double replacedWait = 300;     // wait after another connection took over
        double backoffBase = 1;        // first wait after a failed attempt
        double maxBackoff = 60;        // cap of the doubling wait
        std::size_t maxMessageSize = 67108864;  // largest message accepted from the relay
        std::size_t maxReplyBytes = 62914560;   // reply cap handed to the end-to-end service
        double deadAfter = 50;                  // silence after which a connection counts as dead
        double requestTimeout = 250;  // opening and idle limit of the transport; at least 60
        // Requests of one connection whose answering task has not ended; a request beyond them
        // is answered "busy" at once. Set after construction.
        std::size_t maxInflight = 64;
        // The same for streams, counted apart so that live streams leave the requests their
        // places: the service's stream limits bound the live ones, and this the stream frames
        // of a relay that sends them faster than they are refused. Set after construction.
        std::size_t maxInflightStreams = 512;
        // Text of the frames waiting to be written to one connection; a frame beyond it waits
        // until the relay has taken the frames before it. Set after construction.
        std::size_t maxQueuedBytes = 134217728;
        // Seconds a write to the relay may go on without the relay taking a byte of it; then
        // the connection ends. 0: no limit. Set after construction.
        double writeStall = 50;

        Options() = default;
        // Without `deadAfter` it is pingInterval x 2.5; without `requestTimeout` it is
        // deadAfter x 5; a request time-out of 60 seconds or less becomes 60.
        Options(std::string url, double pingInterval, double handshakeTimeout, double replacedWait,
                double backoffBase, double maxBackoff, std::size_t maxMessageSize,
                std::size_t maxReplyBytes, std::optional<double> deadAfter = std::nullopt,
                std::optional<double> requestTimeout = std::nullopt);

        friend bool operator==(const Options&, const Options&) = default;
    };

    // The link's state, compared by value.
    struct Phase {
        enum class Kind { stopped, connecting, connected, waiting };
        Kind kind = Kind::stopped;
        std::chrono::system_clock::time_point until{};  // waiting: when the next attempt starts
        bool replaced = false;  // waiting: another connection with the same hub key took over

        static Phase stopped() { return {}; }
        static Phase connecting() { return {Kind::connecting, {}, false}; }
        static Phase connected() { return {Kind::connected, {}, false}; }
        static Phase waiting(std::chrono::system_clock::time_point until, bool replaced) {
            return {Kind::waiting, until, replaced};
        }
        friend bool operator==(const Phase&, const Phase&) = default;
    };

    enum class AttemptOutcome {
        failed,     // no registration
        ended,      // registered, then the connection ended
        takenOver,  // another connection with the same hub key took over
    };

    static constexpr std::uint16_t replacedCloseCode = RelayConnection::replacedCloseCode;
    // The longest life of one WebSocket.
    static constexpr double resourceTimeout = 604800;

    // Builds the client; starts nothing. Its tasks run on `executor`; `transport` defaults to the
    // Beast WebSocket, which verifies wss certificates against the system's CA store.
    RelayClient(HubIdentity identity, std::shared_ptr<E2EService> service, Options options,
                boost::asio::any_io_executor executor,
                std::shared_ptr<RelayTransport> transport = nullptr);
    // Stops the loop and closes the connections without publishing a phase.
    ~RelayClient() override;
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    // Starts the reconnect loop and returns at once; does nothing while a loop runs.
    void start();
    // Stops the loop, closes the connections with 1001 and publishes `stopped`; returns at once.
    void stop();

    Phase phase() const;
    // Successful registrations since construction.
    int registrations() const;
    const Options& options() const;

    // Called with each new phase, only when it differs from the one before, in order, never
    // under a lock. Set it before start.
    void setOnPhaseChange(std::function<void(const Phase&)> onPhaseChange);
    // Why the last attempt failed when the proxy was the cause (kept through its `waiting`
    // phase), none once an attempt got past the proxy, or the link registered or stopped.
    // Called like onPhaseChange, in order with the phases: before the `waiting` phase it
    // explains.
    void setOnProxyProblem(
        std::function<void(const std::optional<RelayProxyProblem>&)> onProxyProblem);
    std::optional<RelayProxyProblem> proxyProblem() const;
    // Called with each push report, on the connection's receive task; must return promptly.
    void setOnPushed(std::function<void(const RelayPushed&)> onPushed);

    // The push service's way out: sends one text frame on the registered connection; false when
    // there is none or the send failed. Never on a connection still in its handshake.
    boost::asio::awaitable<bool> send(std::string text) override;

    // The wait before the next attempt after `outcome`; updates the count of consecutive
    // failures that the doubling wait follows.
    static double waitAfter(AttemptOutcome outcome, int& failures, const Options& options);

    static bool isValidID(std::string_view id) { return RelayFrames::isValidID(id); }
    static std::string bodyJSON(std::string_view body) { return RelayFrames::bodyJSON(body); }

    // What is left of the client's work: connection objects that still exist, and tasks (the
    // loop, keep-alives, forwards) that have not yet ended.
    std::size_t liveConnectionCount() const;
    std::size_t liveTaskCount() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace veltrimora
