#pragma once

// Internal to the HTTP server: one accepted TCP connection. Only http_server.cpp and
// http_connection.cpp include this header (it brings Asio's socket types along).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "kit/http/admission.hpp"
#include "kit/http/http_handler.hpp"
#include "kit/http/http_request_parser.hpp"
#include "kit/http/http_server_limits.hpp"
#include "kit/http/moving_deadline.hpp"
#include "kit/http/send_progress.hpp"

namespace veltrimora {

// Serves one connection: reads and frames requests, answers them strictly one at a time and in
// order (later bytes only wait in the parser), keeps the connection while both sides want it, and
// closes it on idleness, refusals, the peer's end, a stream's end, the server's stop or a cut of
// the server's admission (admission.hpp). Idleness: no byte for the idle time, or a head not
// complete within the head time of its first byte; a body that falls silent for the idle time is
// answered 408 "timeout", as is one cut for its rate. A body takes its announced length of the
// server's body room when its head is read, and one that finds none is answered 503 "busy" with
// a Retry-After before any of it is read. While a request is handled, bytes sent ahead are read up
// to one read's worth; the rest waits in the peer's socket until the request is answered. A reply
// whose peer acknowledges nothing for the idle time while the socket takes nothing of it ends the
// connection, so that a reader that never reads holds neither its slot nor the reply's memory,
// while one that reads however slowly gets it whole; so does a stream whose bytes the peer
// acknowledges none of for the idle time, though they fit the socket's buffer (a peer gone from
// the network). After an error reply the peer's further bytes are read and dropped for a short
// time, so that closing with them unread does not reset the connection before the reply is read.
//
// Everything except the handler runs on the connection's strand: the server's own, or one of
// the connection's on a loop that the server gave it. The handlers run off it, in a task of the
// connection's own on a strand of its own over the same loop: one coroutine that takes each request
// as it is handed over, awaits the handler and hands the reply back. A request therefore costs no
// task of its own, and its way there and back needs no other thread of the loop. The task keeps
// the connection until the connection is closed, which ends the task.
class HTTPConnection : public std::enable_shared_from_this<HTTPConnection> {
  public:
    // A strand over the loop's own executor: small enough to travel inside Asio's type-erased
    // executors without a heap copy at every hop.
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    using Clock = std::chrono::steady_clock;

    HTTPConnection(boost::asio::ip::tcp::socket socket, Strand strand, HTTPHandler handler,
                   Clock::duration idleTimeout, const HTTPServerLimits& limits);

    // Before start: the connection's place in the server's admission, and what its requests
    // carry to prove their client.
    void admitted(std::unique_ptr<Admission::Entrant> entrant, PeerProof peer);
    // Instead of admitted and start, on the accepting strand: answers 503 "busy" with
    // `retryAfter` as far as the socket takes it at once, without waiting.
    void turnAway(std::chrono::seconds retryAfter);
    // On the strand, once; nothing once closed.
    void start();
    // On the strand; repeated calls do nothing.
    void close();
    // On the strand: the admission took the connection's slot or its body's room for another,
    // and counts it no more. It ends at once, whatever it was doing; a body on its way is told
    // 408 "timeout" as far as the socket takes that at once.
    void cut();

    const Strand& strand() const { return strand_; }

    // Set before start and called on the strand; the server forgets the connection through it.
    std::function<void()> onClose;
    // Set before start: let go once the socket is closed (or with the connection, whichever comes
    // first), so that the server counts the sockets it holds open.
    std::shared_ptr<void> socketHeld;

  private:
    static constexpr std::size_t kReadSize = 64 * 1024;

    // One request's task: its cancellation, set on the connection's strand.
    struct Task {
        std::atomic<bool> cancelled{false};
        // Reaches the stream's writer once the reply is a stream (on the connection's strand).
        std::unique_ptr<boost::asio::cancellation_signal> stream;
    };
    // A request on its way to the handlers' task.
    struct Handed {
        HTTPRequest request;
        std::shared_ptr<Task> task;
    };

    void read();
    void received(std::size_t count, boost::system::error_code error);
    // `begun`: bytes of a request arrived, or wait, while no complete request was read.
    void armIdle(bool begun);
    void processBuffered();
    // A body's head was read: takes its room once; false when there is none.
    bool admitBody();
    // Whether a body's head was read and its bytes are awaited.
    bool inBody() const;
    // Ends the connection at once for a cut: a body on its way (`bodyWhole`: or one whose last
    // byte just came) is told 408 "timeout" as far as the socket takes it now.
    void endForCut(bool bodyWhole = false);
    void sendParseError(const HTTPParseError& error);
    // Answers the error reply and lingers, reading nothing more into the parser; with
    // `retryAfter`, the reply says when to come again.
    void refuse(int status, const std::string& code,
                std::optional<std::chrono::seconds> retryAfter = std::nullopt);
    // An error reply's bytes; with `retryAfter`, it says when to come again.
    static Bytes errorBytes(int status, const std::string& code,
                            std::optional<std::chrono::seconds> retryAfter = std::nullopt);
    // Writes `bytes` as far as the socket takes them now.
    void writeAtOnce(const Bytes& bytes);
    void linger();
    // Once more bytes of a stream are in the socket: watches that the peer acknowledges what
    // the socket holds.
    void watchUnacked();
    void unackedDue();
    // The write stall, kept here alone: Asio's completion condition for a write that may have
    // to wait for the reader, where every piece the socket takes moves the reply; a look every
    // `writeLook_` while it waits, where any byte the peer acknowledged since the last look
    // moves it too, and the idle time without either ends the connection; and the end of that
    // wait. A reply that moves tells the admission so, which judges it as it judges a body.
    auto writeProgress();
    void writeMoved(Clock::time_point now);
    void writeStallDue();
    void writeWaitEnded();
    void cancelTask(const std::shared_ptr<Task>& task);
    void replied(const std::shared_ptr<Task>& task, std::exception_ptr failure, HTTPReply reply);
    void writeResponse(HTTPResponse response);
    boost::asio::awaitable<void> writeStream(HTTPStreamReply reply, std::shared_ptr<Task> task);
    boost::asio::awaitable<bool> send(const boost::asio::const_buffer* buffers, std::size_t count);
    std::size_t writeNow(std::span<const boost::asio::const_buffer> buffers,
                         boost::system::error_code& error);
    void finishResponse(bool sent);

    // The handlers' task, on `handlerStrand_`.
    boost::asio::awaitable<void> runHandlers();
    boost::asio::awaitable<std::optional<Handed>> waitForRequest();
    void handOver(Handed handed);
    void stopHandlers();

    // The work that ends the handlers' task once the connection is closed.
    class HandlerStop {
      public:
        explicit HandlerStop(std::shared_ptr<HTTPConnection> connection)
            : connection_(std::move(connection)) {}
        HandlerStop(HandlerStop&&) = default;
        HandlerStop& operator=(HandlerStop&&) = delete;
        ~HandlerStop();
        void operator()();

      private:
        std::shared_ptr<HTTPConnection> connection_;
    };

    boost::asio::ip::tcp::socket socket_;
    Strand strand_;
    HTTPHandler handler_;
    Clock::duration idleTimeout_;
    HTTPRequestParser parser_;
    std::size_t bufferCap_;
    const Clock::duration headTimeout_;
    // What a refusal for want of room asks the peer to wait.
    const std::chrono::seconds retryAfter_;
    // How often a write that waits for the reader looks at what the peer acknowledged.
    const Clock::duration writeLook_;
    std::unique_ptr<Admission::Entrant> entrant_;
    PeerProof peer_;
    bool bodyAdmitted_ = false;  // the body now awaited took its room
    // Moved with every request at no timer operation; none while a request is handled.
    MovingDeadline idle_;
    // Set only while a write waits for the socket; moved by every piece it takes and by what the
    // peer acknowledges.
    MovingDeadline writeStall_;
    SendProgress stallProgress_;
    Clock::time_point writeMovedAt_;
    // Set while a stream's bytes wait in the socket for the peer's acknowledgement.
    MovingDeadline unacked_;
    SendProgress unackedProgress_;
    bool watchingUnacked_ = false;
    // When the first byte of the request now awaited arrived; none while none has begun.
    std::optional<Clock::time_point> requestSince_;
    // Where the connection is; the admission's stage of its entrant follows it (reading: a head
    // or a body; answering: handled or replied to; refusing, lingering: refused), so that a
    // cut, a refusal and an answer always agree.
    enum class State : std::uint8_t {
        reading,    // a request's head or body is awaited
        answering,  // a whole request is handled and its reply written
        refusing,   // an error reply is on its way: later bytes are dropped
        lingering,  // the error reply is out; the peer's last bytes are drained
        closed,
    };
    State state_ = State::reading;
    bool readPaused_ = false;  // bytes sent ahead filled a read: read again after the reply
    bool peerDone_ = false;
    bool keepAlive_ = true;
    std::shared_ptr<Task> task_;
    std::unique_ptr<std::array<std::uint8_t, kReadSize>> readBuffer_;
    // The reply being written; kept here until its write completes.
    Bytes head_;
    HTTPResponse response_;

    // The handlers' side, touched on `handlerStrand_` only.
    Strand handlerStrand_;
    boost::asio::cancellation_signal handlerSignal_;  // reaches the handler being awaited
    std::shared_ptr<Task> currentTask_;               // the request whose handler runs
    std::optional<Handed> handed_;                    // a request not yet taken
    std::optional<boost::asio::any_completion_handler<void(std::optional<Handed>)>> waiting_;
    bool handlersStopped_ = false;
};

}  // namespace veltrimora
