// The hub client's HTTP code: every Beast and Asio networking include of the hub client stays in
// this one file.
#include "kit/api/hub_http_upstream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "kit/api/upstream_wire.hpp"

namespace veltrimora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One connection to the hub. Its operations run on its own strand, so that a cancel coming from
// any thread (the consumer, the client's destructor) is posted there instead of racing them.
struct Transfer : std::enable_shared_from_this<Transfer> {
    explicit Transfer(const asio::any_io_executor& ex)
        : strand(asio::make_strand(ex)), stream(strand) {}

    void cancel() {
        asio::post(strand, [self = shared_from_this()] {
            self->cancelled = true;
            beast::error_code ignored;
            self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            self->stream.close();
        });
    }

    asio::strand<asio::any_io_executor> strand;
    beast::tcp_stream stream;
    bool cancelled = false;  // touched on the strand only
};

// Limits one wait (a connect, a read, a write) by the idle time and the whole request's end.
class Deadline {
  public:
    Deadline(std::chrono::milliseconds idle, std::chrono::milliseconds total)
        : idle_(idle), end_(Clock::now() + total) {}
    void arm(beast::tcp_stream& s) const { s.expires_at(std::min(Clock::now() + idle_, end_)); }

  private:
    std::chrono::milliseconds idle_;
    Clock::time_point end_;
};

UpstreamError transportError(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return UpstreamError::unreachable("The request timed out.");
    return UpstreamError::unreachable(ec.message());
}

asio::awaitable<void> connectAndWrite(Transfer& t, const UpstreamWire& wire,
                                      const Deadline& deadline) {
    if (wire.scheme != "http") throw UpstreamError::unreachable("unsupported URL scheme");
    tcp::resolver resolver(t.strand);
    const auto endpoints =
        co_await resolver.async_resolve(wire.host, std::to_string(wire.port), asio::use_awaitable);
    if (t.cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    deadline.arm(t.stream);
    co_await t.stream.async_connect(endpoints, asio::use_awaitable);

    http::request<http::vector_body<std::uint8_t>> req;
    req.method_string(wire.method);
    req.target(wire.target);
    req.version(11);
    req.set(http::field::host, wire.hostHeader);
    for (const auto& h : wire.headers)
        req.insert(h.name, h.value);
    if (wire.body) req.body() = *wire.body;
    if (wire.body || wire.method != "GET") req.prepare_payload();

    http::request_serializer<http::vector_body<std::uint8_t>> serializer(req);
    while (!serializer.is_done()) {
        deadline.arm(t.stream);
        co_await http::async_write_some(t.stream, serializer, asio::use_awaitable);
    }
}

asio::awaitable<UpstreamResponse> runRequest(std::shared_ptr<Transfer> t, UpstreamWire wire,
                                             HubHTTPUpstream::Options options) {
    const Deadline deadline(options.requestIdle, options.requestTotal);
    try {
        co_await connectAndWrite(*t, wire, deadline);
        beast::flat_buffer buffer;
        http::response_parser<http::vector_body<std::uint8_t>> parser;
        parser.header_limit(64 * 1024);
        parser.body_limit(options.maxResponseBytes);  // refuses past the limit, not after
        while (!parser.is_done()) {
            deadline.arm(t->stream);
            co_await http::async_read_some(t->stream, buffer, parser, asio::use_awaitable);
        }
        beast::error_code ignored;
        t->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        t->stream.close();

        auto& res = parser.get();
        UpstreamResponse out;
        out.status = static_cast<int>(res.result_int());
        if (const auto it = res.find(http::field::content_type); it != res.end()) {
            out.contentType = std::string(it->value());
        }
        out.body = std::move(res.body());
        co_return out;
    } catch (const boost::system::system_error& e) {
        if (e.code() == http::error::body_limit) throw UpstreamError::tooLarge();
        throw transportError(e.code());
    }
}

using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                 std::optional<SSEEvent>)>;

// Shared by the producing coroutine and the consumer's SSEEventStream.
struct StreamState {
    explicit StreamState(const asio::any_io_executor& ex)
        : transfer(std::make_shared<Transfer>(ex)), channel(transfer->strand, 1024) {}

    std::shared_ptr<Transfer> transfer;
    EventChannel channel;  // events, then one empty value at the end
    std::mutex lock;       // guards `failure`
    std::optional<UpstreamError> failure;
};

asio::awaitable<void> produceEvents(std::shared_ptr<StreamState> state, UpstreamWire wire,
                                    HubHTTPUpstream::Options options) {
    Transfer& t = *state->transfer;
    const Deadline deadline(options.streamIdle, options.streamTotal);
    co_await connectAndWrite(t, wire, deadline);

    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);  // a stream may run for days
    deadline.arm(t.stream);
    co_await http::async_read_header(t.stream, buffer, parser, asio::use_awaitable);
    if (parser.get().result_int() != 200) {
        throw UpstreamError::badStatus(static_cast<int>(parser.get().result_int()));
    }

    SSEParser sse(options.maxLineBytes);
    std::string line;
    line.reserve(65536);
    std::vector<char> chunk(65536);
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        deadline.arm(t.stream);
        auto [ec, ignored] = co_await http::async_read_some(t.stream, buffer, parser,
                                                            asio::as_tuple(asio::use_awaitable));
        if (ec == http::error::need_buffer) ec = {};
        if (ec) throw boost::system::system_error(ec);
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
                co_await state->channel.async_send({}, std::move(ev), asio::use_awaitable);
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
        try {
            auto [ec, value] =
                co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                stopped = true;  // the consumer's own cancellation, or cancel()
            } else {
                event = std::move(value);
            }
        } catch (const boost::system::system_error&) {
            stopped = true;  // cancelled before the receive began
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
        state_->channel.close();
        state_->transfer->cancel();
    }

  private:
    std::shared_ptr<StreamState> state_;
    bool done_ = false;
};

}  // namespace

struct HubHTTPUpstream::Impl {
    asio::any_io_executor executor;
    BaseReader base;
    TokenReader token;
    Options options;

    std::mutex lock;  // guards `live`
    std::vector<std::weak_ptr<Transfer>> live;

    void track(const std::shared_ptr<Transfer>& t) {
        std::lock_guard guard(lock);
        std::erase_if(live, [](const auto& w) { return w.expired(); });
        live.push_back(t);
    }

    void cancelAll() {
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
        co_await produceEvents(state, std::move(wire), impl->options);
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
    beast::error_code ignored;
    state->transfer->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    state->transfer->stream.close();
}

asio::awaitable<UpstreamResponse> sendOn(std::shared_ptr<HubHTTPUpstream::Impl> impl,
                                         UpstreamRequest request) {
    UpstreamWire wire = makeUpstreamWire(request, impl->base, impl->token);
    auto transfer = std::make_shared<Transfer>(co_await asio::this_coro::executor);
    impl->track(transfer);
    // The transfer runs on its own strand; cancelling the caller is forwarded into it.
    co_return co_await asio::co_spawn(transfer->strand,
                                      runRequest(transfer, std::move(wire), impl->options),
                                      asio::use_awaitable);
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
    : impl_(std::make_shared<Impl>()) {
    impl_->executor = std::move(executor);
    impl_->base = std::move(base);
    impl_->token = std::move(token);
    impl_->options = options;
}

HubHTTPUpstream::~HubHTTPUpstream() {
    impl_->cancelAll();
}

asio::awaitable<UpstreamResponse> HubHTTPUpstream::send(UpstreamRequest request) {
    return sendOn(impl_, std::move(request));
}

std::unique_ptr<SSEEventStream> HubHTTPUpstream::stream(UpstreamRequest request) {
    auto state = std::make_shared<StreamState>(impl_->executor);
    impl_->track(state->transfer);
    asio::co_spawn(state->transfer->strand, runStream(state, impl_, std::move(request)),
                   asio::detached);
    return std::make_unique<HTTPEventStream>(state);
}

}  // namespace veltrimora
