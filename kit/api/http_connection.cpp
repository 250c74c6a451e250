#include "kit/api/http_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kit/api/byte_stream_await.hpp"

namespace veltrimora {
namespace asio = boost::asio;
namespace {

asio::awaitable<bool> isCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

HTTPConnection::HTTPConnection(asio::ip::tcp::socket socket, Strand strand,
                               asio::any_io_executor handlerExecutor, HTTPHandler handler,
                               std::chrono::steady_clock::duration idleTimeout, HTTPLimits limits)
    : socket_(std::move(socket)),
      strand_(std::move(strand)),
      handlerExecutor_(std::move(handlerExecutor)),
      handler_(std::move(handler)),
      idleTimeout_(idleTimeout),
      parser_(limits),
      bufferCap_(limits.maxHeaderBytes + limits.maxBodyBytes + 4),
      idle_(strand_),
      readBuffer_(std::make_unique<std::array<std::uint8_t, kReadSize>>()) {}

void HTTPConnection::start() {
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
    if (closed_) return;
    if (count > 0) {
        parser_.feed(readBuffer_->data(), count);
        // A peer that sends more than any request could need is cut off without a reply.
        if (parser_.bufferedCount() > bufferCap_) {
            close();
            return;
        }
    }
    if (error) peerDone_ = true;
    if (!busy_) {
        processBuffered();
        // Parsed first, so that the timer knows whether the head is still incomplete.
        if (count > 0 && !busy_ && !closed_) armIdle(true);
    } else if (peerDone_ && task_) {
        task_->emit(asio::cancellation_type::terminal);
    }
    if (!peerDone_ && !closed_) read();
}

void HTTPConnection::armIdle(bool headBytes) {
    cancelIdle();
    const auto generation = idleGeneration_;
    const auto now = std::chrono::steady_clock::now();
    if (headBytes && parser_.awaitingHead()) {
        // Later bytes of the same head do not move its deadline.
        if (!headSince_) headSince_ = now;
        idle_.expires_at(*headSince_ + idleTimeout_);
    } else {
        headSince_.reset();
        idle_.expires_at(now + idleTimeout_);
    }
    idle_.async_wait([weak = weak_from_this(), generation](boost::system::error_code error) {
        auto self = weak.lock();
        // A timer that was re-armed or cancelled meanwhile may still fire once; its generation
        // tells it apart.
        if (error || !self || self->idleGeneration_ != generation) return;
        if (!self->busy_) self->close();
    });
}

void HTTPConnection::cancelIdle() {
    ++idleGeneration_;
    idle_.cancel();
}

void HTTPConnection::processBuffered() {
    if (busy_ || closed_) return;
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
        if (peerDone_) close();
        return;
    }
    busy_ = true;
    cancelIdle();
    headSince_.reset();
    keepAlive_ = request->keepAlive() && !peerDone_;
    task_ = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(strand_, serve(std::move(*request), keepAlive_, task_),
                   asio::bind_cancellation_slot(task_->slot(), asio::detached));
}

void HTTPConnection::sendParseError(const HTTPParseError& error) {
    busy_ = true;  // nothing more is parsed or answered here
    auto bytes =
        std::make_shared<Bytes>(HTTPResponse::error(error.status(), error.code()).bytes(false));
    asio::async_write(socket_, asio::buffer(*bytes),
                      asio::bind_executor(strand_, [weak = weak_from_this(), bytes](
                                                       boost::system::error_code, std::size_t) {
                          if (auto self = weak.lock()) self->close();
                      }));
}

asio::awaitable<void> HTTPConnection::serve(HTTPRequest request, bool keepAlive,
                                            std::shared_ptr<asio::cancellation_signal> signal) {
    auto self = shared_from_this();
    // A cancelled task still writes what it can and ends in order; nothing here may throw out.
    co_await asio::this_coro::throw_if_cancelled(false);
    std::optional<HTTPReply> reply;
    try {
        // The handler runs in a task of its own, off the connection's strand; cancelling this
        // task reaches it through co_spawn.
        auto handling = handler_(std::move(request));
        auto taskStrand = asio::make_strand(handlerExecutor_);
        reply.emplace(
            co_await asio::co_spawn(taskStrand, std::move(handling), asio::use_awaitable));
    } catch (const std::exception&) {
        // A handler that broke its promise to always answer: the client sees the connection end.
    }
    if (!reply) {
        finishResponse(false);
        co_return;
    }
    if (const auto* response = reply->response()) {
        const Bytes bytes = response->bytes(keepAlive);
        const bool sent = co_await send(bytes);
        finishResponse(sent);
    } else {
        co_await writeStream(*reply->stream());
        // A stream always ends its connection; the task is over, so close cancels nothing.
        if (task_ == signal) task_.reset();
        close();
    }
}

asio::awaitable<void> HTTPConnection::writeStream(const HTTPStreamReply& reply) {
    // Every buffer is a named local: GCC 12 mishandles temporaries inside co_await expressions.
    const Bytes head = reply.headBytes();
    const bool headSent = co_await send(head);
    if (!headSent) {
        if (reply.onEnd) reply.onEnd();
        co_return;
    }
    for (;;) {
        if (co_await isCancelled()) break;
        std::optional<Bytes> block = co_await nextBlock(reply.body);
        if (!block) break;
        if (block->empty()) continue;  // an empty chunk would read as the end
        if (reply.chunked) *block = HTTPChunk::encode(*block);
        const bool sent = co_await send(*block);
        if (!sent) break;
    }
    if (reply.chunked && !co_await isCancelled()) {
        const Bytes terminator = HTTPChunk::terminator();
        co_await send(terminator);
    }
    if (reply.onEnd) reply.onEnd();
}

asio::awaitable<bool> HTTPConnection::send(const Bytes& bytes) {
    if (closed_) co_return false;
    auto [error, count] = co_await asio::async_write(socket_, asio::buffer(bytes),
                                                     asio::as_tuple(asio::use_awaitable));
    (void)count;
    co_return !error;
}

void HTTPConnection::finishResponse(bool sent) {
    busy_ = false;
    task_.reset();
    if (!sent || !keepAlive_ || peerDone_ || closed_) {
        close();
        return;
    }
    processBuffered();  // a request already waiting is answered at once
    // Bytes that came during the reply start the next head's time.
    if (!busy_ && !closed_) armIdle(parser_.bufferedCount() > 0);
}

void HTTPConnection::close() {
    if (closed_) return;
    auto self = shared_from_this();  // onClose may drop the server's reference
    closed_ = true;
    cancelIdle();
    if (auto task = std::move(task_)) task->emit(asio::cancellation_type::terminal);
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (auto callback = std::move(onClose)) {
        onClose = nullptr;
        callback();
    }
}

}  // namespace veltrimora
