#pragma once

// The hub program's loopback HTTP API as the rest of the system sees it. Callers run on Asio
// C++20 coroutines: `send` and `SSEEventStream::next` are awaitables that resume the caller on
// its own executor. This header pulls in only Asio's awaitable declaration; the HTTP client
// lives in hub_http_upstream.cpp.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "e2e/bytes.hpp"
#include "kit/api/sse_parser.hpp"
#include "kit/http/http_header.hpp"

namespace veltrimora {

struct UpstreamRequest {
    std::string method;                      // sent as given ("GET", "POST")
    std::string path;                        // appended to the hub's base URL as given
    std::optional<std::string> query;        // without "?"; absent or empty: none
    std::optional<Bytes> body;               // never sent with "GET"
    std::optional<std::string> contentType;  // absent or empty: no Content-Type
    HTTPHeaders headers;                     // only the forwardable phone headers survive
    friend bool operator==(const UpstreamRequest&, const UpstreamRequest&) = default;
};

struct UpstreamResponse {
    int status = 0;  // the hub's status, every value including 4xx and 5xx
    std::optional<std::string> contentType;
    Bytes body;
    friend bool operator==(const UpstreamResponse&, const UpstreamResponse&) = default;
};

class UpstreamError : public std::runtime_error {
  public:
    enum class Case { unreachable, badStatus, noToken, badURL, tooLarge };

    static UpstreamError unreachable(std::string description);
    static UpstreamError badStatus(int status);
    static UpstreamError noToken();
    static UpstreamError badURL();
    static UpstreamError tooLarge();

    Case kind() const { return case_; }
    // The transport failure's description for `unreachable`, else empty.
    const std::string& description() const { return description_; }
    // The status for `badStatus`, else 0.
    int status() const { return status_; }

    friend bool operator==(const UpstreamError& a, const UpstreamError& b) {
        return a.case_ == b.case_ && a.description_ == b.description_ && a.status_ == b.status_;
    }

  private:
    UpstreamError(Case c, std::string description, int status);
    Case case_;
    std::string description_;
    int status_;
};

// The consumer's end of one hub event stream. `next` answers the next event, or nothing when
// the stream has finished normally; a failure throws UpstreamError. The stream finishes without
// error when its consumer stops: `cancel`, destroying this object, or cancelling the coroutine
// that awaits `next` (Asio per-operation cancellation, e.g. `operator||` with a timer) all end
// the transfer at once. Call `next` from one coroutine at a time.
class SSEEventStream {
  public:
    virtual ~SSEEventStream() = default;
    virtual boost::asio::awaitable<std::optional<SSEEvent>> next() = 0;
    virtual void cancel() = 0;
};

// Takes the room that the reply to a hub answer needs, once the answer's head is read and
// before its body is, told the body's length (the most a client reads when the head names none)
// and the head's content type. A client that asks never holds the body in more bytes than the
// length it told.
struct AnswerRoom {
    // Takes the room at once when it is there: true then, false when no room could ever hold
    // it, nothing when there is none now.
    std::function<std::optional<bool>(std::size_t bodyBytes,
                                      const std::optional<std::string>& contentType)>
        take;
    // Waits until the room is there and takes it; false when no room could ever hold it.
    std::function<boost::asio::awaitable<bool>(std::size_t bodyBytes,
                                               const std::optional<std::string>& contentType)>
        wait;
    explicit operator bool() const { return take && wait; }
};

class HubUpstream {
  public:
    virtual ~HubUpstream() = default;

    // One request with its whole response. Throws UpstreamError (noToken, badURL, unreachable,
    // tooLarge); every HTTP status is an answer.
    virtual boost::asio::awaitable<UpstreamResponse> send(UpstreamRequest request) = 0;

    // The same, taking `room` for the hub's answer before its body is read: the body stays in
    // the hub's socket until there is room (the hub has acted by then, so the wait is not
    // counted in the request's time), and the request fails as too large when none could ever
    // hold it. A client that cannot wait there takes no room, and leaves that to its caller.
    virtual boost::asio::awaitable<UpstreamResponse> sendCounted(UpstreamRequest request,
                                                                 AnswerRoom room) {
        (void)room;
        co_return co_await send(std::move(request));
    }

    // Opens the hub's event stream. Returns at once; the request starts behind it, and its
    // errors (noToken, badURL, badStatus, unreachable) come out of `next`.
    virtual std::unique_ptr<SSEEventStream> stream(UpstreamRequest request) = 0;

    // For the owner's stop: ends every request and stream still running and closes the
    // connections kept for later requests, so that the loops they run on are left with nothing
    // to wait for. A request sent afterwards still runs, on a connection of its own.
    virtual void close() {}
};

}  // namespace veltrimora
