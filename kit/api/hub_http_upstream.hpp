#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/api/hub_upstream.hpp"
#include "kit/support/socket_owners.hpp"

namespace veltrimora {

// HubUpstream over plain HTTP/1.1 to the hub's loopback port. Nothing of a request is kept for
// the next (no cookies, no cache, no proxy), and a refused connection fails at once; only the
// connection itself is: a few idle connections to the hub's origin are kept for the next single
// requests, each one given up as soon as it failed or the hub closed it or asked to. The base
// URL and the token are asked again for every request, so a changed port or token applies from
// the next one, and a changed origin never gets a connection made for the old one. Every stream
// has a connection of its own.
class HubHTTPUpstream final : public HubUpstream {
  public:
    static constexpr int defaultPort = 47810;
    static constexpr std::size_t maxResponseBytes = 50331648;  // 48 MiB
    static constexpr std::int64_t maxLineBytes = 16777216;     // 16 MiB, for the stream's lines
    static constexpr std::int64_t maxEventBytes = 16777216;    // 16 MiB, for one event's data
    static const std::string& defaultBase();                   // "http://127.0.0.1:47810"

    struct Options {
        std::chrono::milliseconds requestIdle{std::chrono::seconds(60)};    // per read or write
        std::chrono::milliseconds requestTotal{std::chrono::seconds(150)};  // whole request
        std::chrono::milliseconds streamIdle{std::chrono::seconds(60)};     // silence on a stream
        std::chrono::milliseconds streamTotal{std::chrono::hours(24 * 7)};  // whole stream
        std::size_t maxResponseBytes = HubHTTPUpstream::maxResponseBytes;
        std::int64_t maxLineBytes = HubHTTPUpstream::maxLineBytes;
        // A hub that never ends an event would grow it without end; past this the stream ends
        // as a broken one, and the other streams are untouched.
        std::int64_t maxEventBytes = HubHTTPUpstream::maxEventBytes;
        // Idle connections kept for single requests, and how long one may wait for its next
        // request: below the time after which servers commonly close idle connections. Room for
        // as many as there are phones asking at once: a request that finds none idle connects
        // anew, and one given back to a full pool is closed, so a pool smaller than the requests
        // in flight costs a connection per request beyond it.
        std::size_t poolSize = 16;
        std::chrono::milliseconds poolIdle{std::chrono::seconds(4)};
        // Who owns the program that takes each new connection: a connection taken by another
        // user's program, or by one whose owner cannot be told, is closed before anything (the
        // token included) is sent, and the request fails as unreachable. Asked once per
        // connection, not per request. None: not asked.
        std::shared_ptr<const SocketOwners> socketOwners = SocketOwners::kernel();
        // Loops (io_contexts' executors) besides the client's own on which a single request
        // runs when its caller runs there, so that it needs no hand-over between threads: within
        // the caller's own task, so each must be run by one thread (as ThreadLoops runs its
        // loops). They must outlive the client: its idle connections may belong to them.
        std::vector<boost::asio::any_io_executor> callerLoops;
        // The port new connections leave from, on the hub's address; 0: the system's pick.
        // Tests set the hub's own port to make a connection meet itself, as the system's pick
        // now and then does while nothing listens there.
        std::uint16_t sourcePort = 0;

        // The limits for a request time-out in seconds, as the runtime passes it (120): each
        // request goes idle after min(60, timeout) seconds and ends after timeout + 30 seconds.
        static Options withTimeout(double seconds);
    };

    using BaseReader = std::function<std::string()>;
    using TokenReader = std::function<std::optional<std::string>()>;

    // `executor`, an io_context's (std::invalid_argument otherwise, as for the caller loops),
    // runs the transfers of streams, and of requests whose caller runs on none of the caller
    // loops; `send` resumes its caller on the caller's executor. The readers are
    // called from those executors' threads and must be safe there.
    HubHTTPUpstream(boost::asio::any_io_executor executor, BaseReader base, TokenReader token,
                    Options options = Options::withTimeout(120));
    ~HubHTTPUpstream() override;  // cancels every request and stream still running

    HubHTTPUpstream(const HubHTTPUpstream&) = delete;
    HubHTTPUpstream& operator=(const HubHTTPUpstream&) = delete;

    // What a new connection refused for is told, as the failure's text: the program on the hub's
    // port is another user's, or whose it is could not be found out.
    static constexpr const char* otherUserText =
        "the hub's port is held by a program of another user; nothing was sent to it";
    static constexpr const char* ownerUncheckedText =
        "the owner of the hub's port could not be checked; nothing was sent to it";

    // Told what a new connection found on the hub's port whenever that differs from the last
    // time: true when another user's program took the connection, false when this user's did or
    // nothing listens there; not told when the owner could not be checked. Called on the
    // connection's thread, outside any lock of the client; may be set at any time.
    using PortOwnerReport = std::function<void(int port, bool otherUser)>;
    void setOnPortOwner(PortOwnerReport report);

    boost::asio::awaitable<UpstreamResponse> send(UpstreamRequest request) override;
    boost::asio::awaitable<UpstreamResponse> sendCounted(UpstreamRequest request,
                                                         AnswerRoom room) override;
    std::unique_ptr<SSEEventStream> stream(UpstreamRequest request) override;
    void close() override;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace veltrimora
