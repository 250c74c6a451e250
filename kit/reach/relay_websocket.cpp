// The relay WebSocket on Boost.Beast. Every Beast and OpenSSL include of the relay client stays in
// this one file.
//
// Each socket runs on a strand of its own. One reader loop per connection reads message after
// message into a channel, from which `receive` takes them: a time limit never races a Beast read
// (which would close the stream), and cancelling the socket fails a waiting receive at once.
#include "kit/reach/relay_websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include "e2e/ascii.hpp"
#include "e2e/url_components.hpp"
#include "kit/http/send_progress.hpp"
#include "kit/reach/relay_settings.hpp"
#include "kit/reach/socks5.hpp"
#include "kit/support/self_connection.hpp"

namespace veltrimora {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;

namespace {

using Strand = asio::strand<asio::any_io_executor>;
using Channel = asio::experimental::concurrent_channel<void(error_code, RelayMessage)>;

// Where one relay URL leads.
struct Target {
    bool secure = false;
    std::string host;  // an IP literal without its brackets
    std::uint16_t port = 0;
    std::string hostHeader;
    std::string path;  // with its query, if any
    bool ipLiteral = false;
    // The host a SOCKS5 proxy is asked for: the name, or for socks5:// its address found here.
    std::string proxyHost;
};

std::optional<Target> parseTarget(const std::string& url) {
    const std::optional<URLComponents> parts = URLComponents::parse(url);
    if (!parts || !parts->scheme || !parts->host || parts->host->empty()) return std::nullopt;
    Target target;
    const std::string scheme = asciiLower(*parts->scheme);
    target.secure = scheme == "wss";
    if (!target.secure && scheme != "ws") return std::nullopt;
    target.host = *parts->host;
    // Plain text only where it never leaves the machine.
    const std::string lowerHost = asciiLower(target.host);
    if (!target.secure &&
        std::find(RelaySettings::loopbackHosts.begin(), RelaySettings::loopbackHosts.end(),
                  lowerHost) == RelaySettings::loopbackHosts.end()) {
        return std::nullopt;
    }
    target.port = target.secure ? 443 : 80;
    if (parts->port && !parts->port->empty()) {
        const unsigned long port = std::stoul(*parts->port);
        if (port == 0 || port > 65535) return std::nullopt;
        target.port = static_cast<std::uint16_t>(port);
    }
    error_code ec;
    asio::ip::make_address(target.host, ec);
    target.ipLiteral = !ec;
    const bool bracketed = target.host.find(':') != std::string::npos;
    target.hostHeader = bracketed ? "[" + target.host + "]" : target.host;
    if (parts->port && !parts->port->empty()) target.hostHeader += ":" + *parts->port;
    target.path = parts->path.empty() ? "/" : parts->path;
    if (parts->query) target.path += "?" + *parts->query;
    target.proxyHost = target.host;
    return target;
}

// The largest header a proxy may answer CONNECT with.
constexpr std::uint32_t proxyHeaderLimit = 16 * 1024;

// Where the opening stands with the proxy, which tells whether a failure is the proxy's.
enum class ProxyStage { none, connecting, talking };

const char* protocolName(const RelayProxy& proxy) {
    return proxy.kind == RelayProxy::Kind::http ? "HTTP" : "SOCKS5";
}

RelayProxyProblem::Cause connectionCause(const error_code& error) {
    using Cause = RelayProxyProblem::Cause;
    if (error == asio::error::connection_refused) return Cause::refused;
    if (error == asio::error::host_not_found || error == asio::error::host_not_found_try_again ||
        error == asio::error::no_data || error == asio::error::service_not_found) {
        return Cause::unknownName;
    }
    if (error == asio::error::network_unreachable || error == asio::error::host_unreachable) {
        return Cause::noRoute;
    }
    return Cause::other;
}

std::chrono::steady_clock::duration seconds(double value) {
    const double capped = value > 0 ? std::min(value, 1e9) : 0;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(capped));
}

// Awaits an operation of the socket's strand without passing the caller's cancellation into it:
// the socket is ended by `cancel`, never by a cancelled caller.
auto uncancellable() {
    return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
}

// What both kinds of WebSocket share; the stream itself sits in the subclass.
class SocketBase : public RelaySocket, public std::enable_shared_from_this<SocketBase> {
  public:
    SocketBase(const asio::any_io_executor& executor, RelaySocketOptions options,
               RelayProxy::Variables proxyVariables)
        : strand_(asio::make_strand(executor)),
          options_(std::move(options)),
          proxyVariables_(std::move(proxyVariables)),
          channel_(strand_, 1),
          resolver_(strand_),
          deadline_(strand_),
          lifetime_(strand_),
          closeGuard_(strand_),
          stallCheck_(strand_) {}

    asio::awaitable<void> open() override {
        // Named, not temporaries in the co_await expression, which GCC 12 can destroy twice.
        std::shared_ptr<SocketBase> self = shared_from_this();
        auto operation = openOnStrand(std::move(self));
        co_await asio::co_spawn(strand_, std::move(operation), uncancellable());
    }

    asio::awaitable<void> sendText(std::string text) override {
        std::shared_ptr<SocketBase> self = shared_from_this();
        auto operation = sendOnStrand(std::move(self), Outgoing{std::move(text), {}, {}});
        co_await asio::co_spawn(strand_, std::move(operation), uncancellable());
    }

    asio::awaitable<void> sendFramed(std::string head, Bytes body, std::string tail) override {
        std::shared_ptr<SocketBase> self = shared_from_this();
        auto operation = sendOnStrand(std::move(self),
                                      Outgoing{std::move(head), std::move(body), std::move(tail)});
        co_await asio::co_spawn(strand_, std::move(operation), uncancellable());
    }

    asio::awaitable<RelayMessage> receive() override {
        if (failed_) throw system_error(asio::error::not_connected);
        auto [error, message] =
            co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (error) {
            failed_ = true;
            throw system_error(error);
        }
        co_return std::move(message);
    }

    void cancel(std::uint16_t closeCode) override {
        // A waiting receive fails now; the close handshake follows on the strand.
        channel_.close();
        asio::post(strand_,
                   [self = shared_from_this(), closeCode] { self->cancelOnStrand(closeCode); });
    }

    std::optional<std::uint16_t> receivedCloseCode() const override {
        const int code = closeCode_.load();
        if (code < 0) return std::nullopt;
        return static_cast<std::uint16_t>(code);
    }

  protected:
    // Connects to one of the endpoints (the proxy's, when there is one, and then opens the
    // tunnel to the target), shakes hands (TLS, upgrade) and sets the limits.
    virtual asio::awaitable<void> handshake(const std::vector<tcp::endpoint>& endpoints,
                                            const Target& target,
                                            const std::optional<RelayProxy>& proxy) = 0;
    // One text message: the pieces in order.
    struct Outgoing {
        std::string head;
        Bytes body;
        std::string tail;
    };
    virtual asio::awaitable<error_code> writeText(const Outgoing& message) = 0;
    // The TCP socket's descriptor.
    virtual int descriptor() = 0;
    // Reads one whole message into `data`; answers the error and whether it was binary.
    virtual asio::awaitable<std::pair<error_code, bool>> readMessage(std::string& data) = 0;
    // The close code of the relay's close frame.
    virtual std::uint16_t peerCloseCode() = 0;
    virtual void startClose(std::uint16_t code) = 0;
    // Closes the TCP socket at once: every pending operation fails.
    virtual void closeTransport() = 0;

    void closeFinished() {
        closeGuard_.cancel();
        closeTransport();
    }

    // A failure while connecting to the proxy or talking to it, in the proxy's terms.
    RelayProxyError proxyFailure(const RelayProxy& proxy, const std::exception& failure) const {
        const std::string name = proxy.name();
        // The time for the opening ran out, or the attempt's own limit ended it.
        if (timedOut_ || cancelled_) return RelayProxyError(RelayProxyProblem::noAnswer(name));
        if (const auto* own = dynamic_cast<const RelayProxyError*>(&failure)) return *own;
        const auto* system = dynamic_cast<const system_error*>(&failure);
        if (stage_ == ProxyStage::connecting) {
            const error_code error = system ? system->code() : error_code();
            return RelayProxyError(
                RelayProxyProblem::unreachable(name, connectionCause(error), error.message()));
        }
        // It closed the connection or answered something else than its protocol's answer.
        return RelayProxyError(RelayProxyProblem::unreadableAnswer(name, protocolName(proxy)));
    }

    Strand strand_;
    const RelaySocketOptions options_;
    const RelayProxy::Variables proxyVariables_;
    ProxyStage stage_ = ProxyStage::none;  // on the strand only

  private:
    static asio::awaitable<void> openOnStrand(std::shared_ptr<SocketBase> self) {
        co_await self->openSteps();
    }

    asio::awaitable<void> openSteps() {
        if (cancelled_) throw system_error(asio::error::operation_aborted);
        std::optional<Target> target = parseTarget(options_.url);
        if (!target) throw system_error(std::make_error_code(std::errc::invalid_argument));

        // One limit for the whole opening: name, connection, TLS and upgrade.
        deadline_.expires_after(seconds(options_.requestTimeout));
        deadline_.async_wait([weak = weak_from_this()](error_code error) {
            auto self = weak.lock();
            if (error || !self) return;
            self->timedOut_ = true;
            self->resolver_.cancel();
            self->closeTransport();
        });
        std::optional<RelayProxy> proxy;
        try {
            proxy = RelayProxy::choose(proxyVariables_, target->secure, target->host, target->port);
        } catch (const RelayProxyError&) {
            deadline_.cancel();
            throw;
        }
        try {
            if (proxy && proxy->kind == RelayProxy::Kind::socks5 && !target->ipLiteral) {
                // socks5:// asks the proxy for an address found here.
                const auto results = co_await resolver_.async_resolve(
                    target->host, std::to_string(target->port), asio::use_awaitable);
                if (results.empty()) throw system_error(asio::error::host_not_found);
                target->proxyHost = results.begin()->endpoint().address().to_string();
            }
            if (proxy) stage_ = ProxyStage::connecting;
            // The connection goes to the proxy, when there is one; an HTTP or socks5h:// proxy
            // resolves the relay's name itself.
            const std::string& host = proxy ? proxy->host : target->host;
            const std::uint16_t port = proxy ? proxy->port : target->port;
            std::vector<tcp::endpoint> endpoints;
            error_code literal;
            const asio::ip::address address = asio::ip::make_address(host, literal);
            if (!literal) {
                endpoints.emplace_back(address, port);
            } else {
                const std::string service = std::to_string(port);
                const auto results =
                    co_await resolver_.async_resolve(host, service, asio::use_awaitable);
                for (const auto& entry : results)
                    endpoints.push_back(entry.endpoint());
            }
            if (cancelled_) throw system_error(asio::error::operation_aborted);
            co_await handshake(endpoints, *target, proxy);
        } catch (const std::exception& failure) {
            deadline_.cancel();
            closeTransport();
            if (proxy && stage_ != ProxyStage::none) throw proxyFailure(*proxy, failure);
            if (timedOut_) throw system_error(asio::error::timed_out);
            if (cancelled_) throw system_error(asio::error::operation_aborted);
            throw;
        }
        deadline_.cancel();
        if (cancelled_) {
            closeTransport();
            throw system_error(asio::error::operation_aborted);
        }
        opened_ = true;
        lifetime_.expires_after(seconds(options_.resourceTimeout));
        lifetime_.async_wait([weak = weak_from_this()](error_code error) {
            if (auto self = weak.lock(); self && !error) self->closeTransport();
        });
        asio::co_spawn(strand_, readLoop(shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> readLoop(std::shared_ptr<SocketBase> self) {
        for (;;) {
            std::string data;
            auto [error, binary] = co_await self->readMessage(data);
            if (error) {
                if (error == websocket::error::closed) self->closeCode_ = self->peerCloseCode();
                // Delivered after the messages before it; a cancelled socket has closed the
                // channel, and then nobody waits for it.
                RelayMessage none;
                co_await self->channel_.async_send(error, std::move(none),
                                                   asio::as_tuple(asio::use_awaitable));
                break;
            }
            RelayMessage message{binary, std::move(data)};
            auto [sendError] = co_await self->channel_.async_send(
                error_code{}, std::move(message), asio::as_tuple(asio::use_awaitable));
            if (sendError) break;
        }
        self->lifetime_.cancel();
        // Nothing more comes; the descriptor goes now, not when the last owner lets go.
        if (!self->closing_) self->closeTransport();
    }

    static asio::awaitable<void> sendOnStrand(std::shared_ptr<SocketBase> self, Outgoing message) {
        co_await self->sendSteps(std::move(message));
    }

    asio::awaitable<void> sendSteps(Outgoing message) {
        if (cancelled_) throw system_error(asio::error::operation_aborted);
        if (!opened_) throw system_error(asio::error::not_connected);
        if (writing_) {
            // Beast writes one message at a time: wait for the turn, which the writer before
            // passes on when it is done.
            auto turn = std::make_shared<asio::steady_timer>(strand_,
                                                             asio::steady_timer::time_point::max());
            waiting_.push_back(turn);
            co_await turn->async_wait(asio::as_tuple(asio::use_awaitable));
            if (cancelled_) {
                passTurn();
                throw system_error(asio::error::operation_aborted);
            }
        }
        writing_ = true;
        watchWrites();
        const error_code error = co_await writeText(message);
        lastProgress_ = std::chrono::steady_clock::now();
        passTurn();
        if (error) throw system_error(error);
    }

    void passTurn() {
        if (waiting_.empty()) {
            writing_ = false;
            return;
        }
        auto next = std::move(waiting_.front());
        waiting_.pop_front();
        next->cancel();  // `writing_` stays set: the turn is the next sender's
    }

    // While messages are being written, the relay must take some of their bytes within the
    // write-stall time: a relay that takes nothing at all would otherwise hold every reply
    // waiting behind the message, however slowly it reads. Progress is what the relay's side
    // has acknowledged, so a slow reader that takes a little now and then is never cut off.
    void watchWrites() {
        if (watching_ || options_.writeStall <= 0) return;
        watching_ = true;
        progress_.mark(descriptor());
        lastProgress_ = std::chrono::steady_clock::now();
        checkWritesLater();
    }

    void checkWritesLater() {
        stallCheck_.expires_after(seconds(std::min(options_.writeStall / 4, 1.0)));
        stallCheck_.async_wait([weak = weak_from_this()](error_code error) {
            if (auto self = weak.lock(); self && !error) self->checkWrites();
        });
    }

    void checkWrites() {
        if (!writing_ || cancelled_) {
            watching_ = false;
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (progress_.advanced(descriptor())) {
            lastProgress_ = now;
        } else if (now - lastProgress_ >= seconds(options_.writeStall)) {
            // The write fails, and with it the connection.
            watching_ = false;
            closeTransport();
            return;
        }
        checkWritesLater();
    }

    void cancelOnStrand(std::uint16_t code) {
        if (cancelled_) return;
        cancelled_ = true;
        resolver_.cancel();
        lifetime_.cancel();
        if (!opened_ || writing_) {
            // An opening fails at once; a message half written cannot be followed by a close
            // frame, so the connection just ends.
            closeTransport();
            return;
        }
        closing_ = true;
        closeGuard_.expires_after(seconds(options_.closeTimeout));
        closeGuard_.async_wait([weak = weak_from_this()](error_code error) {
            if (auto self = weak.lock(); self && !error) self->closeTransport();
        });
        startClose(code);
    }

    Channel channel_;
    tcp::resolver resolver_;
    asio::steady_timer deadline_;
    asio::steady_timer lifetime_;
    asio::steady_timer closeGuard_;
    asio::steady_timer stallCheck_;
    std::deque<std::shared_ptr<asio::steady_timer>> waiting_;  // senders waiting for their turn
    std::atomic<int> closeCode_{-1};
    std::atomic<bool> failed_{false};  // a receive failed: every later one fails too
    // On the strand only:
    bool cancelled_ = false;
    bool opened_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool timedOut_ = false;
    bool watching_ = false;  // writes are being watched for progress
    SendProgress progress_;
    std::chrono::steady_clock::time_point lastProgress_{};
};

template <class Stream>
class WebSocket final : public SocketBase {
  public:
    template <class... StreamArguments>
    WebSocket(const asio::any_io_executor& executor, RelaySocketOptions options,
              RelayProxy::Variables proxyVariables, StreamArguments&&... arguments)
        : SocketBase(executor, std::move(options), std::move(proxyVariables)),
          ws_(strand_, std::forward<StreamArguments>(arguments)...) {}

  private:
    static constexpr bool secure = !std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>;

    asio::awaitable<void> handshake(const std::vector<tcp::endpoint>& endpoints,
                                    const Target& target,
                                    const std::optional<RelayProxy>& proxy) override {
        co_await beast::get_lowest_layer(ws_).async_connect(endpoints, asio::use_awaitable);
        // A proxy on this machine that is not running can be met by the connection itself.
        if (dropIfMetItself(descriptor())) throw system_error(asio::error::connection_refused);
        if (proxy) {
            stage_ = ProxyStage::talking;
            if (proxy->kind == RelayProxy::Kind::http) {
                co_await tunnel(*proxy, target);
            } else {
                co_await socks(*proxy, target);
            }
            stage_ = ProxyStage::none;
        }
        if constexpr (secure) {
            SSL* native = ws_.next_layer().native_handle();
            X509_VERIFY_PARAM* param = SSL_get0_param(native);
            if (target.ipLiteral) {
                if (X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) != 1) {
                    throw system_error(std::make_error_code(std::errc::invalid_argument));
                }
            } else {
                // SNI, and the name the certificate must carry.
                if (SSL_set_tlsext_host_name(native, target.host.c_str()) != 1 ||
                    SSL_set1_host(native, target.host.c_str()) != 1) {
                    throw system_error(std::make_error_code(std::errc::invalid_argument));
                }
                X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            }
            ws_.next_layer().set_verify_mode(ssl::verify_peer);
            co_await ws_.next_layer().async_handshake(ssl::stream_base::client,
                                                      asio::use_awaitable);
        }
        websocket::stream_base::timeout limits;
        limits.handshake_timeout = seconds(options_.requestTimeout);
        limits.idle_timeout = seconds(options_.requestTimeout);
        limits.keep_alive_pings = false;
        ws_.set_option(limits);
        ws_.read_message_max(options_.maxMessageSize);
        ws_.auto_fragment(false);
        // Larger pieces for masking and writing big replies; the message stays one message.
        ws_.write_buffer_bytes(64 * 1024);
        ws_.text(true);
        co_await ws_.async_handshake(target.hostHeader, target.path, asio::use_awaitable);
    }

    // Asks the proxy for a tunnel to the target; fails with the proxy's answer when it refuses.
    asio::awaitable<void> tunnel(const RelayProxy& proxy, const Target& target) {
        beast::tcp_stream& stream = beast::get_lowest_layer(ws_);
        const std::string request = proxy.connectRequest(target.host, target.port);
        co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);
        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        // The answer to CONNECT has no body: the tunnel follows the header.
        parser.skip(true);
        parser.header_limit(proxyHeaderLimit);
        co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
        const auto& reply = parser.get();
        if (reply.result_int() / 100 != 2) {
            throw RelayProxyError(RelayProxyProblem::httpRefused(proxy.name(), reply.result_int(),
                                                                 std::string_view(reply.reason())));
        }
        // Nothing may come through the tunnel before the relay's side of the TLS handshake.
        if (buffer.size() != 0) {
            throw RelayProxyError(RelayProxyProblem::unreadableAnswer(proxy.name(), "HTTP"));
        }
    }

    // Asks a SOCKS5 proxy for a connection to the target, with the user and password of its
    // URL when the proxy wants them.
    asio::awaitable<void> socks(const RelayProxy& proxy, const Target& target) {
        beast::tcp_stream& stream = beast::get_lowest_layer(ws_);
        const std::string name = proxy.name();
        const auto unreadable = [&] {
            return RelayProxyError(RelayProxyProblem::unreadableAnswer(name, "SOCKS5"));
        };
        const bool withPassword = proxy.user.has_value();
        const std::string greeting = Socks5::greeting(withPassword);
        co_await asio::async_write(stream, asio::buffer(greeting), asio::use_awaitable);
        std::array<std::uint8_t, 2> choice{};
        co_await asio::async_read(stream, asio::buffer(choice), asio::use_awaitable);
        if (choice[0] != Socks5::version) throw unreadable();
        if (choice[1] == Socks5::noAcceptableMethod) {
            throw RelayProxyError(RelayProxyProblem::socksNoMethod(name, withPassword));
        }
        if (choice[1] == Socks5::userPassword && withPassword) {
            const std::string request = Socks5::passwordRequest(*proxy.user, proxy.password);
            co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);
            std::array<std::uint8_t, 2> status{};
            co_await asio::async_read(stream, asio::buffer(status), asio::use_awaitable);
            if (status[0] != Socks5::userPasswordVersion) throw unreadable();
            if (status[1] != 0)
                throw RelayProxyError(RelayProxyProblem::socksPasswordRefused(name));
        } else if (choice[1] != Socks5::noAuthentication) {
            throw unreadable();  // a method that was not offered
        }
        const std::string request = Socks5::connectRequest(target.proxyHost, target.port);
        co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);
        std::array<std::uint8_t, 5> head{};
        co_await asio::async_read(stream, asio::buffer(head), asio::use_awaitable);
        if (head[0] != Socks5::version) throw unreadable();
        if (head[1] != Socks5::succeeded) {
            throw RelayProxyError(RelayProxyProblem::socksRefused(name, head[1]));
        }
        const std::optional<std::size_t> rest = Socks5::replyRemainder(head[3], head[4]);
        if (!rest) throw unreadable();
        // The address the proxy connected from, which nothing here needs.
        std::vector<std::uint8_t> bound(*rest);
        co_await asio::async_read(stream, asio::buffer(bound), asio::use_awaitable);
    }

    asio::awaitable<error_code> writeText(const Outgoing& message) override {
        const std::array<asio::const_buffer, 3> pieces{
            asio::buffer(message.head), asio::buffer(message.body), asio::buffer(message.tail)};
        auto [error, count] = co_await ws_.async_write(pieces, asio::as_tuple(asio::use_awaitable));
        (void)count;
        co_return error;
    }

    int descriptor() override { return beast::get_lowest_layer(ws_).socket().native_handle(); }

    asio::awaitable<std::pair<error_code, bool>> readMessage(std::string& data) override {
        auto buffer = asio::dynamic_buffer(data);
        auto [error, count] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)count;
        co_return std::make_pair(error, !error && !ws_.got_text());
    }

    std::uint16_t peerCloseCode() override { return ws_.reason().code; }

    void startClose(std::uint16_t code) override {
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code)),
                        [self = shared_from_this()](error_code) {
                            static_cast<WebSocket&>(*self).closeFinished();
                        });
    }

    void closeTransport() override {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
    }

    Stream ws_;
};

using PlainWebSocket = WebSocket<websocket::stream<beast::tcp_stream>>;
using SecureWebSocket = WebSocket<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>;

class WebSocketTransport final : public RelayTransport {
  public:
    WebSocketTransport(asio::any_io_executor executor, RelayTLS tls,
                       RelayProxy::Variables proxyVariables)
        : executor_(std::move(executor)),
          tls_(std::move(tls)),
          proxyVariables_(std::move(proxyVariables)) {}

    std::shared_ptr<RelaySocket> makeSocket(const RelaySocketOptions& options) override {
        const std::optional<Target> target = parseTarget(options.url);
        if (target && target->secure) {
            return std::make_shared<SecureWebSocket>(executor_, options, proxyVariables_,
                                                     context());
        }
        // Also for an unusable URL: its opening fails.
        return std::make_shared<PlainWebSocket>(executor_, options, proxyVariables_);
    }

  private:
    // Made on the first wss connection, so that building a client reads no file.
    ssl::context& context() {
        std::lock_guard guard(lock_);
        if (!context_) {
            auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
            SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
            context->set_verify_mode(ssl::verify_peer);
            if (tls_.caFile) {
                context->load_verify_file(tls_.caFile->string());
            } else {
                context->set_default_verify_paths();
            }
            context_ = std::move(context);
        }
        return *context_;
    }

    const asio::any_io_executor executor_;
    const RelayTLS tls_;
    const RelayProxy::Variables proxyVariables_;
    std::mutex lock_;
    std::unique_ptr<ssl::context> context_;
};

}  // namespace

std::shared_ptr<RelayTransport> makeWebSocketTransport(asio::any_io_executor executor, RelayTLS tls,
                                                       std::optional<RelayProxy::Variables> proxy) {
    return std::make_shared<WebSocketTransport>(
        std::move(executor), std::move(tls),
        proxy ? std::move(*proxy) : RelayProxy::processVariables());
}

}  // namespace veltrimora
