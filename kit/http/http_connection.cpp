#include "kit/http/http_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <span>
#include <vector>

#include "kit/http/byte_stream_await.hpp"

namespace veltrimora {
namespace asio = boost::asio;
namespace {

using Buffers = std::span<const asio::const_buffer>;

std::size_t sizeOf(Buffers buffers) {
    std::size_t size = 0;
    for (const auto& b : buffers)
        size += b.size();
    return size;
}

// The buffers after their first `skip` bytes.
std::vector<asio::const_buffer> after(Buffers buffers, std::size_t skip) {
    std::vector<asio::const_buffer> rest;
    for (const auto& b : buffers) {
        if (skip >= b.size()) {
            skip -= b.size();
            continue;
        }
        rest.push_back(b + skip);
        skip = 0;
    }
    return rest;
}

}  // namespace

// Most replies fit the socket's buffer: written here and now, they need no trip through the
// loop, which would wake its other threads for nothing. The socket is non-blocking, so what does
// not fit is left for an asynchronous write. Answers the bytes written; `error` is set only for
// a failure, not for a full buffer.
std::size_t HTTPConnection::writeNow(Buffers buffers, boost::system::error_code& error) {
    error = {};
    const std::size_t total = sizeOf(buffers);
    std::size_t written = 0;
    while (written < total) {
        // Replies and chunks are at most three pieces: the rest fits a small array.
        std::array<asio::const_buffer, 4> rest;
        std::size_t pieces = 0;
        std::size_t skip = written;
        for (const auto& b : buffers) {
            if (skip >= b.size()) {
                skip -= b.size();
                continue;
            }
            if (pieces == rest.size()) break;
            rest[pieces++] = b + skip;
            skip = 0;
        }
        const std::size_t n = socket_.write_some(Buffers(rest.data(), pieces), error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            error = {};
            break;
        }
        if (error) break;
        written += n;
    }
    return written;
}

HTTPConnection::HTTPConnection(asio::ip::tcp::socket socket, Strand strand, HTTPHandler handler,
                               Clock::duration idleTimeout, const HTTPServerLimits& limits)
    : socket_(std::move(socket)),
      strand_(std::move(strand)),
      handler_(std::move(handler)),
      idleTimeout_(idleTimeout),
      parser_(limits.request),
      bufferCap_(limits.request.maxHeaderBytes + limits.request.maxBodyBytes + 4),
      headTimeout_(limits.headTimeout),
      retryAfter_(limits.retryAfter),
      // Often enough that a slow reader moves within the admission's window, as a body does.
      writeLook_(std::clamp<Clock::duration>(
          limits.rateWindow / 2, std::chrono::milliseconds(100),
          std::max<Clock::duration>(idleTimeout, std::chrono::milliseconds(100)))),
      idle_(strand_,
            [this] {
                // A busy connection has no deadline; it gets one again after its reply. A body
                // fallen silent is told why it ends.
                if (state_ == State::answering || state_ == State::refusing ||
                    state_ == State::closed)
                    return;
                if (inBody()) {
                    refuse(408, "timeout");
                } else {
                    close();
                }
            }),
      writeStall_(strand_, [this] { writeStallDue(); }),
      unacked_(strand_, [this] { unackedDue(); }),
      readBuffer_(std::make_unique<std::array<std::uint8_t, kReadSize>>()),
      handlerStrand_(strand_.get_inner_executor()) {}

void HTTPConnection::admitted(std::unique_ptr<Admission::Entrant> entrant, PeerProof peer) {
    entrant_ = std::move(entrant);
    peer_ = std::move(peer);
}

void HTTPConnection::start() {
    // The server's stop, or a cut, can reach a connection of another loop before its start does.
    if (state_ == State::closed) return;
    if (entrant_->cut()) {
        close();
        return;
    }
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    // The task waits for its first request; the cancellation of a request reaches the handler
    // through it. The task holds the connection, and with it the signal that its slot lives in,
    // until it has ended: it ends once the connection is closed.
    asio::co_spawn(handlerStrand_, runHandlers(),
                   asio::bind_cancellation_slot(
                       handlerSignal_.slot(), [self = shared_from_this()](std::exception_ptr) {}));
    armIdle(false);
    read();
}

void HTTPConnection::read() {
    socket_.async_read_some(
        asio::buffer(*readBuffer_),
        asio::bind_executor(
            strand_, [weak = weak_from_this()](boost::system::error_code error, std::size_t count) {
                if (auto self = weak.lock()) self->received(count, error);
            }));
}

void HTTPConnection::received(std::size_t count, boost::system::error_code error) {
    if (state_ == State::closed) return;
    if (state_ == State::refusing || state_ == State::lingering) {
        // A refused peer's bytes are dropped; its end, once its reply is out, is the close.
        if (!error) {
            read();
        } else {
            peerDone_ = true;
            if (state_ == State::lingering) close();
        }
        return;
    }
    if (count > 0) {
        parser_.feed(readBuffer_->data(), count);
        // A peer that sends more than any request could need is cut off without a reply.
        if (parser_.bufferedCount() > bufferCap_) {
            close();
            return;
        }
    }
    if (error) peerDone_ = true;
    if (state_ == State::reading) {
        processBuffered();
        // Parsed first, so that the timer knows whether the head is still incomplete.
        if (count > 0 && state_ == State::reading) {
            if (inBody()) entrant_->received(*parser_.pendingBodyReceived(), Clock::now());
            armIdle(true);
        }
    } else if (peerDone_ && task_) {
        cancelTask(task_);
    } else if (parser_.bufferedCount() >= kReadSize) {
        // Bytes sent ahead while a request is handled take no body room: past one read's worth
        // they wait in the peer's socket until the request is answered, and a body among them
        // takes its room then.
        readPaused_ = true;
        return;
    }
    if (!peerDone_ && state_ != State::closed) read();
}

void HTTPConnection::armIdle(bool begun) {
    const auto now = Clock::now();
    Clock::time_point deadline = now + idleTimeout_;
    if (!begun) {
        requestSince_.reset();
    } else if (parser_.awaitingHead()) {
        // Later bytes of the same head move its deadline no further than the head's own time.
        if (!requestSince_) requestSince_ = now;
        deadline = std::min(deadline,
                            *requestSince_ + std::min<Clock::duration>(idleTimeout_, headTimeout_));
    }
    // A body's every byte moves its deadline: its floor rate applies only when the admission
    // needs its room or its slot for another.
    idle_.set(deadline, *this);
}

void HTTPConnection::processBuffered() {
    if (state_ != State::reading) return;
    std::optional<HTTPRequest> request;
    try {
        request = parser_.next();
    } catch (const HTTPParseError& error) {
        sendParseError(error);
        return;
    } catch (const std::exception&) {
        close();
        return;
    }
    if (!request) {
        // The peer stopped in the middle of a request, or sent nothing more.
        if (peerDone_) {
            close();
        } else if (!admitBody()) {
            if (entrant_->cut()) {
                close();
            } else {
                // No room for now: the client may try again, unlike a body over the size limit.
                refuse(503, "busy", retryAfter_);
            }
        }
        return;
    }
    bodyAdmitted_ = false;
    // The body is whole: from here on its memory is the handler's.
    const Admission::Answer answer = entrant_->answering(Clock::now());
    if (answer == Admission::Answer::cut) {
        endForCut(!request->body.empty());
        return;
    }
    state_ = State::answering;
    idle_.clear();
    requestSince_.reset();
    request->peer = peer_;
    // A first request answered from a newcomer's place, with no slot free, ends its connection.
    keepAlive_ = request->keepAlive() && !peerDone_ && answer == Admission::Answer::keepOpen;
    auto task = std::make_shared<Task>();
    task_ = task;
    // The handler starts here and now, on this thread, waking no other: deferred, it would wait
    // behind a poll of the loop, once for every request. A request parsed while the handler's
    // task is still busy waits in `handed_` for the task to come back for it.
    asio::dispatch(handlerStrand_, [self = shared_from_this(),
                                    handed = Handed{std::move(*request), task}]() mutable {
        self->handOver(std::move(handed));
    });
}

bool HTTPConnection::admitBody() {
    if (parser_.awaitingHead() || bodyAdmitted_) return true;
    // A body that came whole with its head never gets here: it needs no room of its own.
    bodyAdmitted_ = entrant_->body(*parser_.pendingBodyLength(), Clock::now());
    return bodyAdmitted_;
}

bool HTTPConnection::inBody() const {
    return state_ == State::reading && !parser_.awaitingHead();
}

void HTTPConnection::cut() {
    if (state_ == State::closed) return;
    endForCut();
}

void HTTPConnection::endForCut(bool bodyWhole) {
    // The admission counts the connection no more: it ends here and now, whatever it was doing,
    // so that the server never holds more connections than its slots. A body that fell behind
    // while others needed its room or its slot is told why, if the socket takes it at once.
    if (bodyWhole || inBody()) writeAtOnce(errorBytes(408, "timeout"));
    close();
}

void HTTPConnection::turnAway(std::chrono::seconds retryAfter) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    writeAtOnce(errorBytes(503, "busy", retryAfter));
    state_ = State::closed;
    socket_.close(ignored);
    socketHeld.reset();
}

Bytes HTTPConnection::errorBytes(int status, const std::string& code,
                                 std::optional<std::chrono::seconds> retryAfter) {
    HTTPResponse response = HTTPResponse::error(status, code);
    if (retryAfter)
        response.headers.push_back({"Retry-After", std::to_string(retryAfter->count())});
    return response.bytes(false);
}

void HTTPConnection::writeAtOnce(const Bytes& bytes) {
    const asio::const_buffer buffer = asio::buffer(bytes);
    boost::system::error_code ignored;
    writeNow(Buffers(&buffer, 1), ignored);
}

auto HTTPConnection::writeProgress() {
    return [weak = weak_from_this()](const boost::system::error_code& error,
                                     std::size_t written) -> std::size_t {
        if (error) return 0;
        // Called on the strand, before the first piece and after each later one.
        if (auto self = weak.lock()) {
            if (written == 0) self->stallProgress_.mark(self->socket_.native_handle());
            self->writeMoved(Clock::now());
        }
        return asio::transfer_all()(error, written);
    };
}

void HTTPConnection::writeMoved(Clock::time_point now) {
    writeMovedAt_ = now;
    writeStall_.set(now + writeLook_, *this);
    // A reply that the peer takes none of for a while is not moving, and gives way.
    if (entrant_) entrant_->replying(now);
}

void HTTPConnection::writeStallDue() {
    if (state_ == State::closed) return;
    const auto now = Clock::now();
    // A reader that acknowledged bytes meanwhile is slow, not gone: a large send buffer takes the
    // next piece only once a third of it is read, which may take longer than the stall time.
    if (stallProgress_.advanced(socket_.native_handle())) {
        writeMoved(now);
        return;
    }
    if (now - writeMovedAt_ < idleTimeout_) {
        writeStall_.set(now + writeLook_, *this);
        return;
    }
    // The socket's own write fails once it is closed, and its buffers go.
    close();
}

void HTTPConnection::writeWaitEnded() {
    writeStall_.clear();
    if (entrant_) entrant_->replyTaken();
}

void HTTPConnection::sendParseError(const HTTPParseError& error) {
    refuse(error.status(), error.code());
}

void HTTPConnection::refuse(int status, const std::string& code,
                            std::optional<std::chrono::seconds> retryAfter) {
    state_ = State::refusing;  // nothing more is parsed or answered here
    bodyAdmitted_ = false;
    entrant_->refused();  // its room goes now, and its slot first when one is wanted
    parser_ = HTTPRequestParser(parser_.limits());  // what arrived of the request goes now
    auto bytes = std::make_shared<Bytes>(errorBytes(status, code, retryAfter));
    asio::async_write(
        socket_, asio::buffer(*bytes), writeProgress(),
        asio::bind_executor(strand_, [weak = weak_from_this(), bytes](
                                         boost::system::error_code error, std::size_t) {
            auto self = weak.lock();
            if (!self || self->state_ == State::closed) return;
            self->writeStall_.clear();
            if (error || self->peerDone_) {
                self->close();
            } else {
                self->linger();
            }
        }));
}

void HTTPConnection::linger() {
    // A peer still sending what was refused (a body, pipelined requests) would have its
    // connection reset by a close with its bytes unread, and the reset can overtake the reply:
    // the reply is followed by our end, and the peer's bytes are drained until its own end,
    // for the head time at most. Meanwhile the slot goes first to a newcomer.
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    state_ = State::lingering;
    idle_.set(Clock::now() + std::min<Clock::duration>(idleTimeout_, headTimeout_), *this);
}

void HTTPConnection::cancelTask(const std::shared_ptr<Task>& task) {
    task->cancelled = true;
    if (task->stream) {
        task->stream->emit(asio::cancellation_type::terminal);
        return;
    }
    // The handler may be running: its cancellation is emitted on its own strand, and only while
    // it still handles this request.
    asio::dispatch(handlerStrand_, [self = shared_from_this(), task] {
        if (self->currentTask_ == task)
            self->handlerSignal_.emit(asio::cancellation_type::terminal);
    });
}

void HTTPConnection::replied(const std::shared_ptr<Task>& task, std::exception_ptr failure,
                             HTTPReply reply) {
    if (failure) {
        // A handler that broke its promise to always answer: the client sees the connection end.
        finishResponse(false);
        return;
    }
    if (auto* response = reply.response()) {
        writeResponse(std::move(*response));
        return;
    }
    // A phone that keeps a sealed stream open keeps its standing while it does.
    if (entrant_) entrant_->streaming(Clock::now());
    // A cancelled task still writes what it can and ends in order.
    task->stream = std::make_unique<asio::cancellation_signal>();
    asio::co_spawn(strand_, writeStream(std::move(*reply.stream()), task),
                   asio::bind_cancellation_slot(task->stream->slot(), asio::detached));
}

void HTTPConnection::writeResponse(HTTPResponse response) {
    if (state_ == State::closed) {
        finishResponse(false);
        return;
    }
    // The head and the body go out in one write, the body from where the handler left it.
    response_ = std::move(response);
    head_ = response_.headBytes(keepAlive_);
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_),
                                                    asio::buffer(response_.body)};
    boost::system::error_code error;
    const std::size_t written = writeNow(buffers, error);
    if (error || written == sizeOf(buffers)) {
        response_ = {};
        finishResponse(!error);
        return;
    }
    asio::async_write(
        socket_, after(buffers, written), writeProgress(),
        asio::bind_executor(
            strand_, [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                self->writeWaitEnded();
                self->response_ = {};
                self->finishResponse(!error);
            }));
}

asio::awaitable<void> HTTPConnection::writeStream(HTTPStreamReply reply,
                                                  std::shared_ptr<Task> task) {
    auto self = shared_from_this();
    // Nothing here may throw out; the task's own flag tells a cancellation.
    co_await asio::this_coro::throw_if_cancelled(false);
    // Every buffer is a named local: GCC 12 mishandles temporaries inside co_await expressions.
    const Bytes head = reply.headBytes();
    const asio::const_buffer headBuffer = asio::buffer(head);
    const bool headSent = co_await send(&headBuffer, 1);
    if (headSent) watchUnacked();
    if (!headSent) {
        if (reply.onEnd) reply.onEnd();
    } else {
        for (;;) {
            if (task->cancelled) break;
            // A block already waiting is taken at once; only an empty buffer is waited on.
            std::optional<Bytes> block = reply.body.tryNext();
            if (!block) block = co_await nextBlock(reply.body);
            if (!block) break;
            if (block->empty()) continue;  // an empty chunk would read as the end
            bool sent = false;
            if (reply.chunked) {
                // The chunk's framing around the block, written together without a copy.
                const std::string size = HTTPChunk::head(block->size());
                const std::array<asio::const_buffer, 3> chunk{
                    asio::buffer(size), asio::buffer(*block), asio::buffer(HTTPChunk::trailer)};
                sent = co_await send(chunk.data(), chunk.size());
            } else {
                const asio::const_buffer raw = asio::buffer(*block);
                sent = co_await send(&raw, 1);
            }
            if (!sent) break;
            watchUnacked();
        }
        if (reply.chunked && !task->cancelled) {
            const asio::const_buffer terminator = asio::buffer(HTTPChunk::terminator());
            co_await send(&terminator, 1);
        }
        if (reply.onEnd) reply.onEnd();
    }
    // A stream always ends its connection; the task is over, so close cancels nothing.
    if (task_ == task) task_.reset();
    close();
}

asio::awaitable<bool> HTTPConnection::send(const asio::const_buffer* buffers, std::size_t count) {
    if (state_ == State::closed) co_return false;
    const Buffers all(buffers, count);
    boost::system::error_code failure;
    const std::size_t now = writeNow(all, failure);
    if (failure) co_return false;
    if (now == sizeOf(all)) co_return true;
    const std::vector<asio::const_buffer> rest = after(all, now);
    auto [error, written] = co_await asio::async_write(socket_, rest, writeProgress(),
                                                       asio::as_tuple(asio::use_awaitable));
    (void)written;
    writeWaitEnded();
    co_return !error;
}

void HTTPConnection::watchUnacked() {
    // The watch in progress sees these bytes too.
    if (watchingUnacked_ || state_ == State::closed) return;
    const int descriptor = socket_.native_handle();
    if (SendProgress::allAcknowledged(descriptor)) return;
    watchingUnacked_ = true;
    unackedProgress_.mark(descriptor);
    unacked_.set(Clock::now() + idleTimeout_, *this);
}

void HTTPConnection::unackedDue() {
    if (state_ == State::closed) return;
    const int descriptor = socket_.native_handle();
    if (SendProgress::allAcknowledged(descriptor)) {
        watchingUnacked_ = false;  // the peer has everything
        unacked_.clear();
        return;
    }
    if (unackedProgress_.advanced(descriptor)) {
        unacked_.set(Clock::now() + idleTimeout_, *this);
        return;
    }
    // Nothing acknowledged for the idle time: the peer is gone (or reads nothing), and its
    // stream's small lines would otherwise sit in the socket until the kernel gives up.
    close();
}

void HTTPConnection::finishResponse(bool sent) {
    task_.reset();
    if (!sent || !keepAlive_ || peerDone_ || state_ == State::closed) {
        close();
        return;
    }
    state_ = State::reading;
    entrant_->waiting(Clock::now());
    processBuffered();  // a request already waiting is answered at once
    // Bytes that came during the reply start the next head's time.
    if (state_ == State::reading) armIdle(parser_.bufferedCount() > 0);
    if (readPaused_ && state_ != State::closed) {
        readPaused_ = false;
        read();
    }
}

void HTTPConnection::close() {
    if (state_ == State::closed) return;
    auto self = shared_from_this();  // onClose may drop the server's reference
    state_ = State::closed;
    idle_.cancel();
    writeStall_.cancel();
    unacked_.cancel();
    entrant_.reset();  // its slot and its body's room go back
    if (auto task = std::move(task_)) cancelTask(task);
    asio::dispatch(handlerStrand_, HandlerStop(self));
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    socketHeld.reset();
    if (auto callback = std::move(onClose)) {
        onClose = nullptr;
        callback();
    }
}

asio::awaitable<void> HTTPConnection::runHandlers() {
    // A cancelled handler still answers; the task goes on with the next request.
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        std::optional<Handed> next;
        if (handed_ || handlersStopped_) {
            next = std::exchange(handed_, std::nullopt);
        } else {
            next = co_await waitForRequest();
        }
        if (!next) co_return;
        auto self = shared_from_this();
        currentTask_ = next->task;
        co_await asio::this_coro::reset_cancellation_state();
        if (next->task->cancelled) handlerSignal_.emit(asio::cancellation_type::terminal);
        std::exception_ptr failure;
        HTTPReply reply;
        // The handler sees a cancellation as a task of its own would: its next wait throws.
        co_await asio::this_coro::throw_if_cancelled(true);
        try {
            // Named, not a temporary inside the co_await: GCC 12 mishandles those.
            auto handling = handler_(std::move(next->request));
            reply = co_await std::move(handling);
        } catch (...) {
            // A handler that broke its promise to always answer, or was cancelled: the client
            // sees the end.
            failure = std::current_exception();
        }
        co_await asio::this_coro::throw_if_cancelled(false);
        currentTask_.reset();
        asio::dispatch(strand_, [self, task = std::move(next->task), failure,
                                 reply = std::move(reply)]() mutable {
            self->replied(task, failure, std::move(reply));
        });
    }
}

asio::awaitable<std::optional<HTTPConnection::Handed>> HTTPConnection::waitForRequest() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<Handed>)>(
        [this](auto handler) { waiting_.emplace(std::move(handler)); }, asio::use_awaitable);
}

void HTTPConnection::handOver(Handed handed) {
    if (!waiting_) {
        handed_ = std::move(handed);
        return;
    }
    auto resume = std::move(*waiting_);
    waiting_.reset();
    std::move(resume)(std::optional<Handed>(std::move(handed)));
}

HTTPConnection::HandlerStop::~HandlerStop() {
    // Destroyed without having run: the loop has ended. Dropping the task's wait frees the task,
    // and the task's hold on the connection with it.
    if (connection_) connection_->waiting_.reset();
}

void HTTPConnection::HandlerStop::operator()() {
    const auto connection = std::move(connection_);
    connection->stopHandlers();
}

void HTTPConnection::stopHandlers() {
    handlersStopped_ = true;
    if (!waiting_) return;
    auto resume = std::move(*waiting_);
    waiting_.reset();
    std::move(resume)(std::optional<Handed>());
}

}  // namespace veltrimora
