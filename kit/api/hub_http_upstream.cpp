// The hub client's HTTP code: every Beast and Asio networking include of the hub client stays in
// this one file.
#include "kit/api/hub_http_upstream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "kit/api/upstream_wire.hpp"
#include "kit/http/loop_executor.hpp"
#include "kit/http/moving_deadline.hpp"
#include "kit/support/self_connection.hpp"

namespace veltrimora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A caller's cancellation of one request. Set when it comes, from any thread; read by every
// connection the request takes before anything is written to it.
struct RequestCancel {
    std::atomic<bool> requested{false};
};

// One connection to the hub. Its operations run on its own strand, so that a cancel coming from
// any thread (the consumer, the client's destructor) is posted there instead of racing them; on
// a loop of one thread they may run within the caller's task instead, which nothing posted to
// the strand can run beside.
// Every wait of the connection is limited by a deadline, moved for each read or write at no
// timer operation.
struct Transfer : std::enable_shared_from_this<Transfer> {
    using Strand = asio::strand<asio::io_context::executor_type>;

    explicit Transfer(const asio::io_context::executor_type& loop)
        : strand(loop), socket(strand), timer(strand, [this] {
              // The wait in progress ends with operation_aborted, which the waiter turns into
              // the time-out; a connection that timed out is never used again.
              timedOut = true;
              close();
          }) {}

    void cancel() {
        asio::post(strand, [self = shared_from_this()] {
            self->cancelled = true;
            self->close();
        });
    }

    // Ends the request if it runs on this connection now, and keeps it from starting if it has
    // not begun. A cancellation that arrives after the request finished leaves the connection
    // alone: it may be back in the pool by then, or carrying another phone's request.
    void cancelRequest(std::shared_ptr<RequestCancel> request) {
        asio::post(strand, [self = shared_from_this(), request] {
            request->requested = true;
            if (self->running != request.get()) return;
            self->cancelled = true;
            self->close();
        });
    }

    // Only on the strand, or while nothing else can touch the connection.
    void close() {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        timer.cancel();
    }

    // An idle connection is fit for another request while the hub has sent nothing on it: no
    // end of stream, no error, no stray bytes. Asked on the strand before reuse.
    bool idleAndOpen() {
        if (cancelled || !socket.is_open()) return false;
        char byte = 0;
        const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    // The wait about to begin ends by `until` at the latest. Throws the time-out at once when
    // that has passed already.
    void limit(Clock::time_point until) {
        if (until <= Clock::now()) throw UpstreamError::unreachable(timedOutText);
        timedOut = false;
        timer.set(until, *this);
    }
    // No wait is in progress.
    void unlimit() { timer.clear(); }

    // A wait that failed because the deadline passed reads as the time-out.
    void rethrowTimeOut() const {
        if (timedOut) throw UpstreamError::unreachable(timedOutText);
    }

    static constexpr const char* timedOutText = "The request timed out.";

    Strand strand;
    tcp::socket socket;
    MovingDeadline timer;
    bool cancelled = false;  // touched on the strand only, as are the fields below
    bool timedOut = false;
    const RequestCancel* running = nullptr;  // the request on the connection now, if any
    // The bytes read from the hub and not yet parsed, kept with the connection: a buffer of a
    // read's size made and freed for every request is large enough that the allocator hands
    // its pages back to the system each time, and the next request takes them anew.
    beast::flat_buffer received;
};

// Limits one wait (a connect, a read, a write) by the idle time and the whole request's end.
class Deadline {
  public:
    Deadline(std::chrono::milliseconds idle, std::chrono::milliseconds total)
        : idle_(idle), end_(Clock::now() + total) {}
    void arm(Transfer& t) const { t.limit(std::min(Clock::now() + idle_, end_)); }
    // The request's end moves by a wait that is not the hub's.
    void postpone(Clock::duration by) { end_ += by; }

  private:
    std::chrono::milliseconds idle_;
    Clock::time_point end_;
};

// The tokens of the connection's own waits. They take no cancellation from the task that runs
// them: a caller's cancellation reaches its request through Transfer::cancelRequest, which ends
// the request only while it still runs on that connection.
auto ownWait() {
    return asio::bind_cancellation_slot(asio::cancellation_slot(),
                                        asio::as_tuple(asio::use_awaitable));
}
auto ownWaitThrowing() {
    return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
}

UpstreamError transportError(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return UpstreamError::unreachable("The request timed out.");
    return UpstreamError::unreachable(ec.message());
}

// Tells the client's owner what new connections find on the hub's port, once per change.
class PortOwnerReporter {
  public:
    void set(HubHTTPUpstream::PortOwnerReport report) {
        std::lock_guard guard(lock_);
        report_ = std::move(report);
        last_.reset();
    }
    void operator()(int port, bool otherUser) {
        HubHTTPUpstream::PortOwnerReport report;
        {
            std::lock_guard guard(lock_);
            const std::pair<int, bool> found{port, otherUser};
            if (!report_ || last_ == found) return;
            last_ = found;
            report = report_;
        }
        report(port, otherUser);
    }

  private:
    std::mutex lock_;  // guards the fields below
    HubHTTPUpstream::PortOwnerReport report_;
    std::optional<std::pair<int, bool>> last_;
};

// How a new connection's far end is checked, and where the finding goes.
struct PortCheck {
    const SocketOwners* owners = nullptr;  // none: not checked
    PortOwnerReporter* report = nullptr;
    std::uint16_t sourcePort = 0;  // Options::sourcePort
};

// Connects to the first of `endpoints` from `sourcePort` of its address, as the system might
// have picked it.
asio::awaitable<boost::system::error_code> connectFrom(tcp::socket& socket,
                                                       const tcp::resolver::results_type& endpoints,
                                                       std::uint16_t sourcePort) {
    const tcp::endpoint to = *endpoints.begin();
    boost::system::error_code error;
    socket.open(to.protocol(), error);
    if (!error) socket.bind({to.address(), sourcePort}, error);
    if (error) co_return error;
    std::tie(error) = co_await socket.async_connect(to, ownWait());
    co_return error;
}

// Connects a new connection, and lets it be used only when the program that took it runs as
// this user: a port on the loopback interface is anyone's to take first, and the first request
// carries the hub's token. Nothing has been written when this throws.
asio::awaitable<void> connect(Transfer& t, const UpstreamWire& wire, const Deadline& deadline,
                              const PortCheck& check) {
    if (wire.scheme != "http") throw UpstreamError::unreachable("unsupported URL scheme");
    tcp::resolver resolver(t.strand);
    const auto endpoints =
        co_await resolver.async_resolve(wire.host, std::to_string(wire.port), ownWaitThrowing());
    if (t.cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    deadline.arm(t);
    boost::system::error_code error;
    if (check.sourcePort != 0) {
        error = co_await connectFrom(t.socket, endpoints, check.sourcePort);
    } else {
        std::tie(error, std::ignore) = co_await asio::async_connect(t.socket, endpoints, ownWait());
    }
    t.unlimit();
    t.rethrowTimeOut();
    // A connection that met itself found nobody on the port: it goes with a reset, leaving the
    // port free for the hub, and counts as refused.
    if (!error && dropIfMetItself(t.socket.native_handle())) {
        t.socket.close(error);
        error = asio::error::connection_refused;
    }
    if (error == asio::error::connection_refused && check.report) (*check.report)(wire.port, false);
    if (error) throw boost::system::system_error(error);
    if (check.owners) {
        const PeerOwner owner = peerOwner(t.socket.native_handle(), *check.owners, ::geteuid());
        if (owner != PeerOwner::unknown && check.report) {
            (*check.report)(wire.port, owner == PeerOwner::otherUser);
        }
        if (owner == PeerOwner::otherUser) {
            throw UpstreamError::unreachable(HubHTTPUpstream::otherUserText);
        }
        if (owner == PeerOwner::unknown) {
            throw UpstreamError::unreachable(HubHTTPUpstream::ownerUncheckedText);
        }
    }
    // Requests go out whole in one write; answers are read as they come.
    t.socket.non_blocking(true);
}

asio::awaitable<void> write(Transfer& t, const UpstreamWire& wire, const Deadline& deadline) {
    const std::string head = wire.head();
    const Bytes noBody;
    const Bytes& body = wire.body ? *wire.body : noBody;
    std::size_t written = 0;
    // The buffers from `written` on.
    auto rest = [&] {
        const std::size_t inBody = written > head.size() ? written - head.size() : 0;
        return std::array<asio::const_buffer, 2>{asio::buffer(head) + written,
                                                 asio::buffer(body) + inBody};
    };
    const std::size_t total = head.size() + body.size();
    // What the socket takes at once needs no trip through the loop; the rest waits for room.
    boost::system::error_code error;
    while (written < total && !error)
        written += t.socket.write_some(rest(), error);
    if (error && error != asio::error::would_block && error != asio::error::try_again) {
        throw boost::system::system_error(error);
    }
    while (written < total) {
        deadline.arm(t);
        auto [failure, count] = co_await t.socket.async_write_some(rest(), ownWait());
        t.unlimit();
        t.rethrowTimeOut();
        if (failure) throw boost::system::system_error(failure);
        written += count;
    }
}

asio::awaitable<void> connectAndWrite(Transfer& t, const UpstreamWire& wire,
                                      const Deadline& deadline, const PortCheck& check) {
    co_await connect(t, wire, deadline, check);
    co_await write(t, wire, deadline);
}

// Reads into `buffer` what the hub sends next, within the deadline. Zero at the end of the
// stream.
asio::awaitable<std::size_t> readSome(Transfer& t, beast::flat_buffer& buffer,
                                      const Deadline& deadline) {
    deadline.arm(t);
    auto [error, count] = co_await t.socket.async_read_some(buffer.prepare(65536), ownWait());
    t.unlimit();
    t.rethrowTimeOut();
    if (error == asio::error::eof) co_return 0;
    if (error) throw boost::system::system_error(error);
    buffer.commit(count);
    co_return count;
}

// Feeds the parser from `buffer`, reading more while it needs more, until `enough` says so.
template <typename Parser, typename Enough>
asio::awaitable<void> parse(Transfer& t, beast::flat_buffer& buffer, Parser& parser,
                            const Deadline& deadline, Enough enough) {
    for (;;) {
        while (buffer.size() > 0 && !enough()) {
            boost::system::error_code error;
            const std::size_t used = parser.put(buffer.data(), error);
            buffer.consume(used);
            // More bytes needed, or (a stream's) room to place the body in.
            if (error == http::error::need_more || error == http::error::need_buffer) break;
            if (error) throw boost::system::system_error(error);
            if (used == 0) break;
        }
        if (enough()) co_return;
        if (co_await readSome(t, buffer, deadline) == 0) {
            // The hub closed: the end of a body that runs until then, or an answer cut short.
            boost::system::error_code error;
            if (parser.got_some()) {
                parser.put_eof(error);
            } else {
                error = http::error::end_of_stream;
            }
            if (error) throw boost::system::system_error(error);
            co_return;
        }
    }
}

using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                 std::optional<SSEEvent>)>;

// Shared by the producing coroutine and the consumer's SSEEventStream.
struct StreamState {
    explicit StreamState(const asio::io_context::executor_type& loop)
        : transfer(std::make_shared<Transfer>(loop)), channel(transfer->strand, 1024) {}

    std::shared_ptr<Transfer> transfer;
    EventChannel channel;  // events, then one empty value at the end
    std::mutex lock;       // guards `failure`
    std::optional<UpstreamError> failure;
};

asio::awaitable<void> produceEvents(std::shared_ptr<StreamState> state, UpstreamWire wire,
                                    HubHTTPUpstream::Options options, PortCheck check) {
    Transfer& t = *state->transfer;
    const Deadline deadline(options.streamIdle, options.streamTotal);
    co_await connectAndWrite(t, wire, deadline, check);

    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);  // a stream may run for days
    parser.eager(true);
    co_await parse(t, buffer, parser, deadline, [&] { return parser.is_header_done(); });
    if (parser.get().result_int() != 200) {
        throw UpstreamError::badStatus(static_cast<int>(parser.get().result_int()));
    }

    SSEParser sse(options.maxLineBytes, options.maxEventBytes);
    std::string line;
    line.reserve(65536);
    std::vector<char> chunk(65536);
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        // Stops as soon as the parser has placed body bytes, or needs a fresh chunk for them.
        co_await parse(t, buffer, parser, deadline,
                       [&] { return parser.is_done() || parser.get().body().size < chunk.size(); });
        std::string_view got(chunk.data(), chunk.size() - parser.get().body().size);
        // Whole lines go to the parser; the rest waits for its LF, bounded like the parser.
        while (!got.empty()) {
            const auto lf = got.find('\n');
            const auto piece = got.substr(0, lf == std::string_view::npos ? got.size() : lf + 1);
            line.append(piece);
            got.remove_prefix(piece.size());
            if (lf == std::string_view::npos) {
                if (static_cast<std::int64_t>(line.size()) > options.maxLineBytes)
                    throw SSEParseError(SSEParseError::Case::lineTooLong);
                break;
            }
            for (auto& ev : sse.feed(line)) {
                // Waits only when the consumer has fallen a full buffer behind.
                if (!state->channel.try_send(boost::system::error_code{}, std::move(ev))) {
                    co_await state->channel.async_send({}, std::move(ev), asio::use_awaitable);
                }
            }
            line.clear();
        }
    }
    // The body ended: an unterminated last line or an event without its blank line is dropped.
}

asio::awaitable<void> runStream(std::shared_ptr<StreamState> state,
                                std::shared_ptr<HubHTTPUpstream::Impl> impl,
                                UpstreamRequest request);

class HTTPEventStream final : public SSEEventStream {
  public:
    explicit HTTPEventStream(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}
    ~HTTPEventStream() override { cancel(); }

    asio::awaitable<std::optional<SSEEvent>> next() override {
        if (done_) co_return std::nullopt;
        std::optional<SSEEvent> event;
        bool stopped = false;
        auto take = [&](boost::system::error_code ec, std::optional<SSEEvent> value) {
            if (ec) {
                stopped = true;  // the consumer's own cancellation, or cancel()
            } else {
                event = std::move(value);
            }
        };
        // An event already buffered is taken at once; only an empty channel is waited on.
        if (!state_->channel.try_receive(take)) {
            try {
                auto [ec, value] =
                    co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
                take(ec, std::move(value));
            } catch (const boost::system::system_error&) {
                stopped = true;  // cancelled before the receive began
            }
        }
        if (stopped) {
            cancel();
            co_return std::nullopt;
        }
        if (!event) {
            done_ = true;
            std::optional<UpstreamError> failure;
            {
                std::lock_guard guard(state_->lock);
                failure = state_->failure;
            }
            if (failure) throw *failure;
        }
        co_return event;
    }

    void cancel() override {
        done_ = true;
        // Cancelled before it is closed: closing wakes a waiting receiver but not a producer
        // waiting for room to hand over its next event, which would wait on for ever.
        state_->channel.cancel();
        state_->channel.close();
        state_->transfer->cancel();
    }

  private:
    std::shared_ptr<StreamState> state_;
    bool done_ = false;
};

}  // namespace

namespace {

// Idle connections to the hub, kept for the next single request. Only the origin of the latest
// request keeps any: when the base URL names another origin, the old ones are closed at once.
class ConnectionPool {
  public:
    explicit ConnectionPool(const HubHTTPUpstream::Options& options) : options_(options) {}

    // The latest connection on `loop` that was idle at `origin` for no longer than the pool's
    // idle time, if any. One of another loop is left for its own loop's callers: taking it
    // would cost a hand-over between threads at every request. Whether the hub has closed it
    // meanwhile is for the caller to ask on its strand.
    std::shared_ptr<Transfer> take(const std::string& origin,
                                   const asio::io_context::executor_type& loop) {
        std::vector<std::shared_ptr<Transfer>> old;
        std::shared_ptr<Transfer> found;
        {
            std::lock_guard guard(lock_);
            if (origin != origin_) {
                for (auto& idle : idle_)
                    old.push_back(std::move(idle.transfer));
                idle_.clear();
                origin_ = origin;
            }
            // The oldest come first: those idle for too long go.
            const auto now = Clock::now();
            const auto fresh = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& idle) {
                return now - idle.since <= options_.poolIdle;
            });
            for (auto stale = idle_.begin(); stale != fresh; ++stale)
                old.push_back(std::move(stale->transfer));
            idle_.erase(idle_.begin(), fresh);
            const auto pick = std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& idle) {
                return idle.transfer->strand.get_inner_executor() == loop;
            });
            if (pick != idle_.rend()) {
                found = std::move(pick->transfer);
                idle_.erase(std::next(pick).base());
            }
        }
        for (const auto& t : old)
            t->cancel();
        return found;
    }

    // Called on the connection's strand once its request is over and the connection is fit for
    // another one; closes it when the pool has no place for it.
    void giveBack(const std::shared_ptr<Transfer>& t, const std::string& origin) {
        {
            std::lock_guard guard(lock_);
            if (!closed_ && origin == origin_ && idle_.size() < options_.poolSize) {
                idle_.push_back({t, Clock::now()});
                return;
            }
        }
        t->close();
    }

    // Keeps no connection from now on, and hands those idle now to the caller, which closes them.
    std::vector<std::shared_ptr<Transfer>> stopKeeping() {
        std::vector<Idle> idle;
        {
            std::lock_guard guard(lock_);
            closed_ = true;
            idle.swap(idle_);
        }
        std::vector<std::shared_ptr<Transfer>> taken;
        for (auto& i : idle)
            taken.push_back(std::move(i.transfer));
        return taken;
    }

  private:
    struct Idle {
        std::shared_ptr<Transfer> transfer;
        Clock::time_point since;
    };

    const HubHTTPUpstream::Options options_;
    std::mutex lock_;  // guards the fields below
    std::string origin_;
    std::vector<Idle> idle_;  // the most recently used last
    bool closed_ = false;
};

}  // namespace

struct HubHTTPUpstream::Impl {
    Impl(asio::any_io_executor executor, BaseReader base, TokenReader token, Options options)
        : loop(loopExecutor(executor)),
          base(std::move(base)),
          token(std::move(token)),
          options(options),
          pool(options) {
        for (const auto& other : options.callerLoops)
            callerLoops.push_back(loopExecutor(other));
    }

    // The caller's own loop when it is one of the caller loops, which run on one thread each.
    std::optional<asio::io_context::executor_type> callerLoop(
        const asio::any_io_executor& caller) const {
        const auto running = runningLoop(caller);
        if (running &&
            std::find(callerLoops.begin(), callerLoops.end(), *running) != callerLoops.end()) {
            return running;
        }
        return std::nullopt;
    }

    asio::io_context::executor_type loop;
    std::vector<asio::io_context::executor_type> callerLoops;
    BaseReader base;
    TokenReader token;
    Options options;
    ConnectionPool pool;
    PortOwnerReporter portOwner;

    PortCheck portCheck() { return {options.socketOwners.get(), &portOwner, options.sourcePort}; }

    std::mutex lock;  // guards `live`
    std::vector<std::weak_ptr<Transfer>> live;

    void track(const std::shared_ptr<Transfer>& t) {
        std::lock_guard guard(lock);
        std::erase_if(live, [](const auto& w) { return w.expired(); });
        live.push_back(t);
    }

    // Ends every transfer and closes the idle connections. While the loops run, each idle one is
    // closed on its strand, where its deadline's timer may be firing; otherwise here and now,
    // as nothing else uses an idle one: a hub must not wait for a loop that may not run again.
    void cancelAll(bool loopsRun) {
        for (const auto& idle : pool.stopKeeping()) {
            if (loopsRun)
                idle->cancel();
            else
                idle->close();
        }
        std::vector<std::shared_ptr<Transfer>> running;
        {
            std::lock_guard guard(lock);
            for (const auto& w : live) {
                if (auto t = w.lock()) running.push_back(std::move(t));
            }
            live.clear();
        }
        for (const auto& t : running)
            t->cancel();
    }
};

namespace {

asio::awaitable<void> runStream(std::shared_ptr<StreamState> state,
                                std::shared_ptr<HubHTTPUpstream::Impl> impl,
                                UpstreamRequest request) {
    std::optional<UpstreamError> failure;
    try {
        UpstreamWire wire = makeUpstreamWire(request, impl->base, impl->token);
        wire.headers.push_back({"Accept", "text/event-stream"});
        co_await produceEvents(state, std::move(wire), impl->options, impl->portCheck());
    } catch (const UpstreamError& e) {
        failure = e;
    } catch (const SSEParseError& e) {
        failure = UpstreamError::unreachable(e.what());
    } catch (const boost::system::system_error& e) {
        // The consumer stopping closes the connection or the channel: that is a normal end.
        const bool ownCancel = state->transfer->cancelled || !state->channel.is_open() ||
                               e.code() == asio::error::operation_aborted;
        if (!ownCancel) failure = transportError(e.code());
    }
    {
        std::lock_guard guard(state->lock);
        state->failure = failure;
    }
    co_await state->channel.async_send({}, std::nullopt, asio::as_tuple(asio::use_awaitable));
    state->transfer->close();
}

// A pooled connection the hub had closed before anything of the request could reach it.
struct StaleConnection {};

bool lostConnection(const boost::system::error_code& ec) {
    return ec == asio::error::broken_pipe || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted || ec == asio::error::eof ||
           ec == asio::error::not_connected || ec == asio::error::bad_descriptor;
}

// Waits for the caller's room for the hub's answer, its body unread meanwhile. The wait ends as
// well when the connection does (the caller gave up on a request running in a task of its own,
// which closes it, or it failed), and, unlike the connection's other waits, when the task it
// runs in is cancelled: a caller on a loop of one thread runs the request within its own task,
// and its giving up reaches the wait that way.
asio::awaitable<bool> awaitRoom(Transfer& t, asio::awaitable<bool> taking) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Named, not temporaries in the co_await expression, which GCC 12 can destroy twice.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, std::move(taking), asio::deferred),
        t.socket.async_wait(tcp::socket::wait_error, asio::deferred));
    auto both = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, failure, taken, ended] = co_await std::move(both);
    (void)ended;
    if (order[0] == 0) {
        if (failure) std::rethrow_exception(failure);
        co_return taken;
    }
    if (t.cancelled) throw transportError(asio::error::operation_aborted);
    throw UpstreamError::unreachable("the hub's connection failed while its answer waited");
}

// One request on one connection, on the connection's strand or within the task of a caller on
// the connection's loop of one thread (see awaitTransfer). A connection that comes from the
// pool is looked at first; when the hub has closed it, or writing to it fails because it is
// gone, StaleConnection says that the request may go again on a new one. Once the request is
// written, nothing is tried again: the hub may have acted on it.
asio::awaitable<UpstreamResponse> runRequest(std::shared_ptr<Transfer> t,
                                             std::shared_ptr<HubHTTPUpstream::Impl> impl,
                                             std::shared_ptr<UpstreamWire> wire, std::string origin,
                                             Deadline deadline, bool pooled,
                                             std::shared_ptr<RequestCancel> cancel,
                                             AnswerRoom room) {
    if (cancel->requested) throw transportError(asio::error::operation_aborted);
    t->running = cancel.get();
    struct EndOfRequest {
        Transfer& t;
        ~EndOfRequest() { t.running = nullptr; }
    } endOfRequest{*t};
    try {
        if (pooled) {
            if (!t->idleAndOpen()) throw StaleConnection{};
        } else {
            co_await connect(*t, *wire, deadline, impl->portCheck());
        }
        // Asked again where the request goes out: the caller may have given up while this
        // connection was made, or while an attempt on a kept one ran, whose cancel may never
        // reach this connection.
        if (cancel->requested) throw transportError(asio::error::operation_aborted);
        try {
            co_await write(*t, *wire, deadline);
        } catch (const boost::system::system_error& e) {
            if (pooled && lostConnection(e.code())) throw StaleConnection{};
            throw;
        }
        // Written, so never sent again: the body's memory goes now, not once the answer is in,
        // which may wait long for its room.
        wire->body.reset();
        beast::flat_buffer& buffer = t->received;
        buffer.clear();
        http::response_parser<http::vector_body<std::uint8_t>> parser;
        parser.header_limit(64 * 1024);
        parser.body_limit(impl->options.maxResponseBytes);  // refuses past the limit, not after
        // The head alone first: the body's memory is taken only once the caller has room for it.
        parser.eager(false);
        co_await parse(*t, buffer, parser, deadline, [&] { return parser.is_header_done(); });
        bool roomForMost = false;
        if (room && !parser.is_done()) {
            const std::size_t limit = impl->options.maxResponseBytes;
            const auto length = parser.content_length();
            const std::size_t expected =
                length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, limit)) : limit;
            std::optional<std::string> contentType;
            if (const auto it = parser.get().find(http::field::content_type);
                it != parser.get().end()) {
                contentType = std::string(it->value());
            }
            const auto waitFrom = Clock::now();
            std::optional<bool> taken = room.take(expected, contentType);
            if (!taken) {
                auto waiting = awaitRoom(*t, room.wait(expected, contentType));
                taken = co_await std::move(waiting);
                // The hub answered before the wait: its time is not the hub's to answer in.
                deadline.postpone(Clock::now() - waitFrom);
            }
            if (!*taken) throw UpstreamError::tooLarge();
            // A body of unknown length grows in place up to the room it has, never beyond.
            parser.get().body().reserve(expected);
            roomForMost = !length;
        }
        parser.eager(true);
        co_await parse(*t, buffer, parser, deadline, [&] { return parser.is_done(); });
        // Kept only when the hub keeps it open and the answer ended where its framing says.
        const bool reusable = parser.keep_alive() && !parser.need_eof() && buffer.size() == 0;

        auto& res = parser.get();
        UpstreamResponse out;
        out.status = static_cast<int>(res.result_int());
        if (const auto it = res.find(http::field::content_type); it != res.end()) {
            out.contentType = std::string(it->value());
        }
        out.body = std::move(res.body());
        // An answer of unknown length was given the most room: it keeps what it needs, and the
        // caller may give back the rest.
        if (roomForMost) out.body.shrink_to_fit();
        if (reusable) {
            t->running = nullptr;  // before another request can take it from the pool
            impl->pool.giveBack(t, origin);
        } else {
            t->close();
        }
        co_return out;
    } catch (const StaleConnection&) {
        t->close();
        // A caller that gave up is not tried again on a new connection.
        if (t->cancelled) throw transportError(asio::error::operation_aborted);
        throw;
    } catch (const UpstreamError&) {
        t->close();
        throw;
    } catch (const boost::system::system_error& e) {
        t->close();
        if (e.code() == http::error::body_limit) throw UpstreamError::tooLarge();
        throw transportError(e.code());
    }
}

// Runs one request and waits for it. Cancelling the caller ends the transfer through its own
// cancelRequest(), whose handler holds the transfer: the forwarding that co_spawn would add posts
// the cancellation to a signal of the spawned task, which the task frees when it ends, and a
// cancellation arriving just as the request finishes would reach freed memory.
//
// A caller on a loop of one thread that is also the transfer's runs the request within its own
// task: nothing else can run beside it there, so the transfer's strand is kept as well as if the
// request ran on it, without a task of its own and its two hand-overs. Any other caller hands
// the request to a task on the transfer's strand.
asio::awaitable<UpstreamResponse> awaitTransfer(std::shared_ptr<Transfer> t,
                                                std::shared_ptr<RequestCancel> cancel,
                                                asio::awaitable<UpstreamResponse> work,
                                                bool inCallersTask) {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = state.slot();
    if (slot.is_connected()) {
        slot.assign([t, cancel](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            // Marked at once, for whichever connection the request takes next; the connection
            // it is on now learns of it on its strand.
            cancel->requested = true;
            t->cancelRequest(cancel);
        });
    }
    // The handler goes with this wait, however it ends.
    struct ClearOnExit {
        asio::cancellation_slot slot;
        ~ClearOnExit() {
            if (slot.is_connected()) slot.clear();
        }
    } clearOnExit{slot};
    // The request's own waits take no cancellation from this task (ownWait), so the handler
    // above stays in the slot while the request runs here.
    if (inCallersTask) co_return co_await std::move(work);
    co_return co_await asio::co_spawn(t->strand, std::move(work), ownWaitThrowing());
}

asio::awaitable<UpstreamResponse> sendOn(std::shared_ptr<HubHTTPUpstream::Impl> impl,
                                         UpstreamRequest request, AnswerRoom room) {
    // One wire for every attempt: a kept connection's and, when that one had gone, a new one's.
    const auto wire =
        std::make_shared<UpstreamWire>(makeUpstreamWire(request, impl->base, impl->token));
    request.body.reset();
    const std::string origin = wire->scheme + "://" + wire->hostHeader;
    // One deadline for the request, whichever connection carries it.
    const Deadline deadline(impl->options.requestIdle, impl->options.requestTotal);
    const auto cancel = std::make_shared<RequestCancel>();
    // A connection served on a loop of its own makes its hub call there, waking no other thread.
    const auto callerLoop = impl->callerLoop(co_await asio::this_coro::executor);
    const asio::io_context::executor_type loop = callerLoop.value_or(impl->loop);
    const bool inCallersTask = callerLoop.has_value();
    if (auto pooled = impl->pool.take(origin, loop)) {
        try {
            // Named, not temporaries in the co_await expression, which GCC 12 can destroy twice.
            auto work = runRequest(pooled, impl, wire, origin, deadline, true, cancel, room);
            co_return co_await awaitTransfer(pooled, cancel, std::move(work), inCallersTask);
        } catch (const StaleConnection&) {
            // Nothing of the request reached the hub: it goes on a new connection.
        }
    }
    auto transfer = std::make_shared<Transfer>(loop);
    impl->track(transfer);
    auto work = runRequest(transfer, impl, wire, origin, deadline, false, cancel, std::move(room));
    co_return co_await awaitTransfer(transfer, cancel, std::move(work), inCallersTask);
}

}  // namespace

const std::string& HubHTTPUpstream::defaultBase() {
    static const std::string base = "http://127.0.0.1:" + std::to_string(defaultPort);
    return base;
}

HubHTTPUpstream::Options HubHTTPUpstream::Options::withTimeout(double seconds) {
    Options o;
    const auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
    o.requestIdle = std::min<std::chrono::milliseconds>(std::chrono::seconds(60), timeout);
    o.requestTotal = timeout + std::chrono::seconds(30);
    return o;
}

HubHTTPUpstream::HubHTTPUpstream(asio::any_io_executor executor, BaseReader base, TokenReader token,
                                 Options options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(base), std::move(token),
                                   options)) {}

HubHTTPUpstream::~HubHTTPUpstream() {
    impl_->cancelAll(false);
}

void HubHTTPUpstream::setOnPortOwner(PortOwnerReport report) {
    impl_->portOwner.set(std::move(report));
}

void HubHTTPUpstream::close() {
    impl_->cancelAll(true);
}

asio::awaitable<UpstreamResponse> HubHTTPUpstream::send(UpstreamRequest request) {
    return sendOn(impl_, std::move(request), AnswerRoom{});
}

asio::awaitable<UpstreamResponse> HubHTTPUpstream::sendCounted(UpstreamRequest request,
                                                               AnswerRoom room) {
    return sendOn(impl_, std::move(request), std::move(room));
}

std::unique_ptr<SSEEventStream> HubHTTPUpstream::stream(UpstreamRequest request) {
    auto state = std::make_shared<StreamState>(impl_->loop);
    impl_->track(state->transfer);
    asio::co_spawn(state->transfer->strand, runStream(state, impl_, std::move(request)),
                   asio::detached);
    return std::make_unique<HTTPEventStream>(state);
}

}  // namespace veltrimora
