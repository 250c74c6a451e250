// The stand-in's WebSocket side, the only Beast code of the tool: hubs connect here, and phones
// post their sealed requests to the relay's web address on the same port. Everything runs on the
// one thread of the loop, so nothing here needs a lock.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <map>
#include <sstream>

#include "e2e/base64url.hpp"
#include "e2e/crypto.hpp"
#include "e2e/e2e_json.hpp"
#include "e2e/e2e_keys.hpp"
#include "e2e/relay_proof.hpp"
#include "tools/relay-standin/standin.hpp"

namespace veltrimora::standin {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Larger than anything a hub may send (a reply of 60 MiB and its frame).
constexpr std::size_t maxMessage = 128 * 1024 * 1024;
// Longer texts are logged by their size and first bytes only.
constexpr std::size_t maxLoggedText = 1024 * 1024;
// The head of a stream's reply to a phone, and the end of its chunked body.
constexpr std::string_view streamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-store\r\n"
    "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
constexpr std::string_view lastChunk = "0\r\n\r\n";
// How long a phone's plain request waits for the hub's reply (the hub's own limits are shorter).
constexpr std::chrono::seconds phoneReplyWait{300};

std::string text(const Json& json) {
    return E2EJSON::encodeText(json);
}

// A refusal of the stand-in's own to a phone, as the hub's refusals look.
std::string refusal(const std::string& code) {
    return text({{"error", code}, {"ok", false}});
}

// The proof check with another salt than the build's: for trying a hub built with a wrong one.
bool verifyWithSalt(const std::string& proof, const PrivateKey& relayKey, const PublicKey& hubKey,
                    const Bytes& nonce, const std::string& salt) {
    // A verdict that does not follow a challenge has an empty nonce and fails here.
    if (nonce.size() != RelayProof::nonceLength) return false;
    const auto mac = Base64URL::decode(proof);
    if (!mac || mac->size() != crypto::sha256Size) return false;
    try {
        // The expected value is an HMAC-SHA256 of the nonce, keyed with 32 bytes that HKDF derives
        // from the X25519 secret, the salt and the label. The salt enters only there, so a hub
        // with another salt gets a wholly different result. Whatever the derivation throws counts
        // as a failed proof.
        const auto secret = E2EKeys::sharedSecret(relayKey, hubKey);
        const auto key =
            crypto::hkdfSha256(secret.bytes(), toBytes(salt), toBytes(RelayProof::infoLabel), 32);
        return crypto::constantTimeEqual(*mac, crypto::hmacSha256(key.bytes(), nonce));
    } catch (const std::exception&) {
        return false;
    }
}

// Declared ahead because Relay::Impl stores connections while Connection in turn uses the members
// of Impl.
class Connection;

}  // namespace

// The state shared by all connections. Impl owns the connections and each of them holds a
// shared_ptr back, a cycle that ended() breaks by taking the connection out of the map. Every path
// that finishes a connection must therefore reach ended().
struct Relay::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::io_context& io, const Options& options, EventLog& log)
        : io(io), options(options), log(log), acceptor(io) {}

    void listen();
    static asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self);
    std::shared_ptr<Connection> find(std::optional<int> conn) const;
    void onRegistered(const std::shared_ptr<Connection>& connection);
    // The newest registered connection of the hub.
    std::shared_ptr<Connection> hub(const std::string& hubId) const;
    void ended(int id);
    bool verify(const std::string& proof, const PrivateKey& relayKey, const std::string& hubPub,
                const Bytes& nonce) const;

    asio::io_context& io;
    // A copy, so the caller's options need not live on.
    const Options options;
    EventLog& log;
    // Read at the moment of use, not copied per connection: a new script applies to the next
    // hello, proof or ping of hubs already connected too.
    Script script;
    std::unique_ptr<ssl::context> tls;
    tcp::acceptor acceptor;
    // Ids only grow, so walking the map backwards meets the newest connection first; find() and
    // hub() rely on that order.
    std::map<int, std::shared_ptr<Connection>> connections;
    PhoneExchanges phones;
    int nextId = 1;
    // Counts every TCP connection taken, including those of phones and those that fail before the
    // WebSocket handshake is done.
    int accepted = 0;
    int registrations = 0;
};

namespace {

// One hub connection: the handshake as the script says, then pongs and a log of every frame.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(std::shared_ptr<Relay::Impl> relay, int id) : relay_(std::move(relay)), id_(id) {}
    virtual ~Connection() = default;

    virtual void start() = 0;
    // Ends the TCP connection at once, without a close frame.
    virtual void drop() = 0;

    // Stops reading for this long once the message being read now is complete: the hub's sends
    // then back up in TCP.
    void pause(std::chrono::milliseconds duration) {
        // Only notes the time; serve() looks at it before each read. A later call replaces the
        // earlier one, even with a shorter pause.
        pausedUntil_ = std::chrono::steady_clock::now() + duration;
    }

    void queueText(std::string data) { queue({Outgoing::Kind::text, std::move(data), 0}); }
    void queueBinary(std::string data) { queue({Outgoing::Kind::binary, std::move(data), 0}); }
    void queueClose(std::uint16_t code) { queue({Outgoing::Kind::close, {}, code}); }
    void queueFlood(std::string pattern, std::uint64_t count) {
        queue({Outgoing::Kind::flood, std::move(pattern), 0, count});
    }

    int id() const { return id_; }
    bool registered() const { return registered_; }
    // Frames of floods written so far.
    std::uint64_t flooded() const { return flooded_; }
    const std::string& hubId() const { return hubId_; }

  protected:
    struct Outgoing {
        enum class Kind { text, binary, close, flood } kind;
        std::string data;  // a flood's pattern
        // Used by close frames only; the other kinds pass 0.
        std::uint16_t code;
        std::uint64_t count = 0;  // a flood's frames
    };

    // Writes one frame; false when the connection can take no more.
    virtual asio::awaitable<bool> write(const Outgoing& frame) = 0;

    // Adds the connection's number, so callers give only the fields of their event.
    void event(Json fields) {
        fields["conn"] = id_;
        relay_->log.add(std::move(fields));
    }

    // Logs a frame first and then acts on it by stage, so the log shows the hub's frame before
    // anything it causes. Binary frames are logged and change nothing.
    void received(bool binary, std::string data) {
        if (binary) {
            event({{"type", "binary"}, {"size", data.size()}});
        } else if (data.size() > maxLoggedText) {
            // A text of exactly 1 MiB is still logged whole; one of 2 MiB gives size 2097152 and
            // its first 256 bytes.
            event({{"type", "text"}, {"size", data.size()}, {"head", data.substr(0, 256)}});
        } else {
            event({{"type", "text"}, {"text", data}});
        }
        if (binary) return;
        switch (stage_) {
            case Stage::hello:
                hello(data);
                break;
            case Stage::proof:
                proof(data);
                break;
            case Stage::registered:
                served(data);
                break;
            // Between two handshake steps a frame is logged but not answered.
            case Stage::waiting:
                break;
        }
    }

    // "end" is logged for every hub connection, "closed" before it only when a close code came.
    // Afterwards the relay no longer holds this object; it lives on through the `self` of its
    // running coroutines.
    void ended(std::optional<std::uint16_t> closeCode) {
        if (closeCode) event({{"type", "closed"}, {"code", *closeCode}});
        event({{"type", "end"}});
        relay_->ended(id_);
    }

    // A phone's request that came to the web address on this connection: carried to the hub as
    // one frame; the hub's answer is written back as an HTTP reply.
    asio::awaitable<void> servePhone(const PhoneTarget& target, const std::string& body) {
        // Broken JSON gives a discarded value here instead of an exception, and the check for an
        // object turns it into a 400.
        const Json envelope = Json::parse(body, nullptr, false);
        const auto hub = relay_->hub(target.hubId);
        if (!envelope.is_object()) {
            co_await respond(400, refusal("bad_json"));
            co_return;
        }
        if (!hub) {
            event({{"type", "phone"}, {"hubId", target.hubId}, {"error", "hub_offline"}});
            co_await respond(404, refusal("hub_offline"));
            co_return;
        }
        // Bound to this one hub connection: if the hub registers again, the new connection cannot
        // answer the request. `hub` also keeps the object alive after its connection ended.
        const auto exchange = relay_->phones.open(relay_->io.get_executor(), hub->id());
        const std::string kind = target.stream ? "stream" : "req";
        event({{"type", "phone"}, {"hubConn", hub->id()}, {"id", exchange->id}, {"kind", kind}});
        // A body {"a":1} to /h/abc/e2e goes out as {"body":{"a":1},"id":"p1","kind":"req"} when
        // the exchange has the id p1.
        hub->queueText(text({{"body", envelope}, {"id", exchange->id}, {"kind", kind}}));
        // The phone sends nothing more: whatever ends its side ends the request.
        asio::co_spawn(relay_->io, watchPhone(shared_from_this(), exchange), asio::detached);

        // Once the stream's head is out, a status can no longer be sent; this decides between a
        // complete error reply and simply breaking off.
        bool headSent = false;
        // Fixed once before the loop, so frames that do not answer the request cannot prolong the
        // wait. Streams wait without a limit, since a quiet stream is no failure.
        const auto deadline = std::chrono::steady_clock::now() + phoneReplyWait;
        for (;;) {
            co_await exchange->wait(target.stream ? std::chrono::steady_clock::time_point::max()
                                                  : deadline);
            // Looked at before the frames, as nobody is left to read them.
            if (exchange->phoneGone) break;
            // Queued frames are used up before the end of the hub counts: an answer that arrived
            // just before the hub's connection broke still reaches the phone.
            if (exchange->frames.empty()) {
                if (exchange->hubGone || std::chrono::steady_clock::now() >= deadline) {
                    // A stream already begun just breaks off; the phone sees the cut.
                    if (!headSent) co_await respond(502, refusal("hub_gone"));
                    break;
                }
                continue;
            }
            const Json frame = std::move(exchange->frames.front());
            exchange->frames.pop_front();
            const std::string frameKind = frame.value("kind", "");
            // Also valid for a stream as long as nothing was sent: the hub can refuse it with an
            // ordinary status and body. A status that is no integer becomes 502.
            if (frameKind == "res" && !headSent) {
                const auto& status = frame.value("status", Json());
                co_await respond(status.is_number_integer() ? status.get<int>() : 502,
                                 phoneBody(frame.value("body", Json())));
                break;
            }
            // The head waits for the first "chunk" or "end", which leaves room for a "res" until
            // then. An "end" with no chunk before it gives a 200 with an empty body.
            if ((frameKind == "chunk" || frameKind == "end") && target.stream && !headSent) {
                headSent = true;
                if (!co_await writeRaw(std::string(streamHead))) break;
            }
            if (frameKind == "chunk" && headSent) {
                const std::string line = phoneBody(frame.value("body", Json())) + "\n";
                std::ostringstream chunk;
                // Chunk sizes are hexadecimal and count the line feed: the body "hi" is written as
                // size 3, and a string of 15 bytes as size 10.
                chunk << std::hex << line.size() << "\r\n" << line << "\r\n";
                if (!co_await writeRaw(chunk.str())) break;
            } else if (frameKind == "end" && headSent) {
                co_await writeRaw(std::string(lastChunk));
                break;
            }
        }
        // A phone that went away before the answer was complete: the hub stops its work.
        if (exchange->phoneGone && !exchange->hubGone)
            hub->queueText(text({{"id", exchange->id}, {"kind", "cancel"}}));
        // From here on deliver() no longer finds the id, so late frames from the hub are logged
        // and otherwise ignored.
        relay_->phones.close(exchange->id);
    }

    // Writes bytes to the phone's connection as they are; false when they cannot be written.
    virtual asio::awaitable<bool> writeRaw(std::string bytes) = 0;
    // Waits for the end of the phone's side of the connection.
    virtual asio::awaitable<void> readUntilEnd() = 0;

    // The content type follows the first character of the body: "{" or "[" means JSON, anything
    // else, an empty body included, plain text. Each reply announces the close, so a phone
    // connection serves a single request.
    asio::awaitable<void> respond(int status, const std::string& body) {
        const bool json = !body.empty() && (body.front() == '{' || body.front() == '[');
        std::ostringstream head;
        head << "HTTP/1.1 " << status << " "
             << http::obsolete_reason(static_cast<http::status>(status)) << "\r\n"
             << "Content-Type: " << (json ? "application/json" : "text/plain; charset=utf-8")
             << "\r\nCache-Control: no-store\r\nContent-Length: " << body.size()
             << "\r\nConnection: close\r\n\r\n";
        co_await writeRaw(head.str() + body);
    }

    // Runs beside servePhone() and can outlast it, hence the shared pointers to both objects. It
    // finishes when the phone hangs up or when serve() drops the connection after the reply.
    static asio::awaitable<void> watchPhone(std::shared_ptr<Connection> self,
                                            std::shared_ptr<PhoneExchange> exchange) {
        co_await self->readUntilEnd();
        exchange->phoneGone = true;
        exchange->notify();
    }

    std::shared_ptr<Relay::Impl> relay_;
    // Starts at the clock's epoch, which has passed, so a new connection reads at once.
    std::chrono::steady_clock::time_point pausedUntil_{};

  private:
    // What the next text frame is taken for. The usual path is hello, waiting, proof, waiting,
    // registered; a script can shorten it, for instance by registering right after the hello.
    enum class Stage { hello, waiting, proof, registered };

    void hello(const std::string& data) {
        try {
            const RelayHello hello = RelayHello::decode(data);
            if (!hello.isValid()) throw std::invalid_argument("invalid hello");
            // Set only after the hello was decoded and found valid, so a refused connection keeps
            // an empty hub id in the state.
            hubId_ = hello.hubId;
            hubPub_ = hello.hubPub;
        } catch (const std::exception&) {
            event({{"type", "refused"}, {"reason", "bad_hello"}});
            // The error text has to be queued before the close, because the writer discards
            // whatever follows a close.
            queueText(R"({"error":"bad_hello"})");
            queueClose(1008);
            stage_ = Stage::waiting;
            return;
        }
        event({{"type", "hello"}, {"hubId", hubId_}});
        // Must come before run(): a challenge step sets the stage to proof and a registered step
        // to registered, and assigning it afterwards would undo that.
        stage_ = Stage::waiting;
        run(relay_->script.onHello);
    }

    void proof(const std::string& data) {
        try {
            proof_ = RelayProofMessage::decode(data).proof;
        } catch (const std::exception&) {
            // An unreadable proof is not refused here; the empty text fails at the verdict step. A
            // script without a verdict can thus still register the hub.
            proof_.clear();
        }
        stage_ = Stage::waiting;
        run(relay_->script.onProof);
    }

    // A frame of a registered hub: a ping, or an answer to a phone's request.
    void served(const std::string& data) {
        // Nothing to look for: big frames stay unparsed, as the tests of long sends need.
        if (!relay_->script.pongs && relay_->phones.empty()) return;
        Json frame = Json::parse(data, nullptr, false);
        if (!frame.is_object()) return;
        if (frame.contains("ping")) {
            // Returns the value as it came: {"ping":7} is answered by {"pong":7}.
            if (relay_->script.pongs) queueText(text({{"pong", frame["ping"]}}));
            return;
        }
        // The result is not needed: a frame that belongs to no open request has already been
        // logged.
        relay_->phones.deliver(id_, frame);
    }

    // Carries out the steps in one go, without suspending. Frames and closes are queued in order,
    // but a pause only stops reading and does not delay later sends, and a drop does not wait for
    // the queue. Since nothing suspends, the control interface cannot replace the script whose
    // steps are being walked.
    void run(const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            switch (step.kind) {
                case Step::Kind::text:
                    queueText(step.text);
                    break;
                case Step::Kind::binary:
                    queueBinary(step.text);
                    break;
                case Step::Kind::challenge:
                    // Key and nonce are kept for the verdict step. A second challenge replaces
                    // both, so only a proof for the latest one can pass.
                    relayKey_ = PrivateKey::generate();
                    nonce_ = crypto::randomBytes(RelayProof::nonceLength);
                    queueText(toString(RelayChallenge{relayKey_->publicKey().base64url(),
                                                      Base64URL::encode(nonce_)}
                                           .encode()));
                    stage_ = Stage::proof;
                    break;
                case Step::Kind::verdict:
                    // Without a challenge there is no key, which counts as a failed proof.
                    // Returning skips the remaining steps, so a refused hub cannot be registered
                    // by a later one.
                    if (!relayKey_ || !relay_->verify(proof_, *relayKey_, hubPub_, nonce_)) {
                        event({{"type", "refused"}, {"reason", "bad_proof"}});
                        queueText(R"({"error":"bad_proof"})");
                        queueClose(1008);
                        return;
                    }
                    registerAs(hubId_);
                    break;
                case Step::Kind::registered:
                    // A given id changes only what the hub is told. Logging, take-over and the
                    // lookup for phones keep using the id from the hub's hello.
                    registerAs(step.hubId.value_or(hubId_));
                    break;
                case Step::Kind::close:
                    queueClose(static_cast<std::uint16_t>(step.code));
                    break;
                case Step::Kind::pause:
                    pause(std::chrono::milliseconds(step.code));
                    break;
                case Step::Kind::drop:
                    drop();
                    // The remaining steps would act on a closed socket.
                    return;
            }
        }
    }

    // The confirmation is queued before the relay is told, so it goes out ahead of any phone's
    // request. The flag is not reset later; a connection stops being found when ended() removes it
    // from the map.
    void registerAs(const std::string& named) {
        registered_ = true;
        stage_ = Stage::registered;
        queueText(text({{"hubId", named}, {"registered", 1}}));
        relay_->onRegistered(shared_from_this());
    }

    // Beast allows one write at a time on a stream, so all sends pass through one writer. The flag
    // is set before the coroutine is spawned, so a second call made before it runs only appends.
    void queue(Outgoing frame) {
        outgoing_.push_back(std::move(frame));
        if (writing_) return;
        writing_ = true;
        asio::co_spawn(relay_->io, writer(shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> writer(std::shared_ptr<Connection> self) {
        while (!self->outgoing_.empty()) {
            // Moved out of the queue before the write, since other frames may be appended while it
            // is suspended.
            const Outgoing next = std::move(self->outgoing_.front());
            self->outgoing_.pop_front();
            bool written = false;
            if (next.kind == Outgoing::Kind::flood) {
                written = co_await self->flood(next);
            } else {
                written = co_await self->write(next);
            }
            if (!written) {
                // After a failed write or a sent close nothing more can go out, so the rest is
                // discarded.
                self->outgoing_.clear();
                break;
            }
        }
        // Nothing suspends between the last look at the empty queue and this line, so no frame can
        // slip in and be left without a writer.
        self->writing_ = false;
    }

    // The frames are made one at a time, so a long flood costs the stand-in nothing.
    asio::awaitable<bool> flood(const Outgoing& pattern) {
        // With the pattern "a{n}b{n}" and count 2 the frames are "a0b0" and "a1b1". The search
        // goes on behind each inserted number. Count 0 sends nothing and still logs "flooded".
        static constexpr std::string_view marker = "{n}";
        std::uint64_t sent = 0;
        bool written = true;
        while (written && sent < pattern.count) {
            std::string frame = pattern.data;
            const std::string number = std::to_string(sent);
            for (auto at = frame.find(marker); at != std::string::npos;
                 at = frame.find(marker, at + number.size()))
                frame.replace(at, marker.size(), number);
            // Named: GCC 12 can destroy a temporary of a co_await expression twice.
            const Outgoing next{Outgoing::Kind::text, std::move(frame), 0};
            written = co_await write(next);
            if (written) {
                ++sent;
                // Counted per frame, so /state shows the progress of a flood still running.
                ++flooded_;
            }
        }
        // Tells how many frames were really written, which is fewer than asked when the connection
        // broke midway.
        event({{"type", "flooded"}, {"count", sent}});
        co_return written;
    }

    const int id_;
    Stage stage_ = Stage::hello;
    bool registered_ = false;
    std::string hubId_;
    std::string hubPub_;
    // Empty until a challenge step has run.
    std::optional<PrivateKey> relayKey_;
    Bytes nonce_;
    std::string proof_;
    std::deque<Outgoing> outgoing_;
    bool writing_ = false;
    std::uint64_t flooded_ = 0;
};

template <class Stream>
class WebSocketConnection final : public Connection {
  public:
    template <class... Arguments>
    WebSocketConnection(std::shared_ptr<Relay::Impl> relay, int id, Arguments&&... arguments)
        : Connection(std::move(relay), id), ws_(std::forward<Arguments>(arguments)...) {}

    void start() override {
        asio::co_spawn(relay_->io,
                       serve(std::static_pointer_cast<WebSocketConnection>(shared_from_this())),
                       asio::detached);
    }

    // Errors are ignored, since the peer may be gone already. A read or write still pending fails
    // through the close, which is how serve() notices a drop from outside and does the clean-up.
    // Serve() then calls this a second time.
    void drop() override {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
    }

  private:
    // Chooses at compile time whether accept() contains the TLS handshake, as a plain TCP stream
    // has no such call.
    static constexpr bool secure = !std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>;

    // Covers the life of a connection from the first byte to its removal from the relay. After the
    // upgrade it is the only reader, so messages are handled strictly one after the other.
    static asio::awaitable<void> serve(std::shared_ptr<WebSocketConnection> self) {
        const Accepted accepted = co_await self->accept();
        if (accepted == Accepted::phone) {
            self->drop();
            // Goes to the relay directly and not through ended(), so a phone's connection leaves
            // no "end" event in the log.
            self->relay_->ended(self->id());
            co_return;
        }
        if (accepted == Accepted::failed) {
            self->drop();
            self->ended(std::nullopt);
            co_return;
        }
        self->event({{"type", "open"}});
        for (;;) {
            // Looked at between messages only. While the timer runs nothing is read, TCP's window
            // fills and the hub's sends come to a stop; queued frames still go out.
            if (std::chrono::steady_clock::now() < self->pausedUntil_) {
                asio::steady_timer pause(self->relay_->io, self->pausedUntil_);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            std::string data;
            auto buffer = asio::dynamic_buffer(data);
            auto [error, count] =
                co_await self->ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            (void)count;
            if (error) {
                std::optional<std::uint16_t> code;
                // Only a close frame from the hub carries a code. A connection that just broke
                // leaves it empty, and the log then has "end" without "closed".
                if (error == websocket::error::closed) code = self->ws_.reason().code;
                self->drop();
                self->ended(code);
                co_return;
            }
            self->received(!self->ws_.got_text(), std::move(data));
        }
    }

    enum class Accepted { websocket, phone, failed };

    // Hubs and phones share the port, so the request has to be read as plain HTTP before it is
    // known who is calling. A phone's request is served completely in here; a hub's goes on to the
    // WebSocket handshake.
    asio::awaitable<Accepted> accept() {
        if constexpr (secure) {
            auto [error] = co_await ws_.next_layer().async_handshake(
                ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
            if (error) {
                event({{"type", "tls-failed"}, {"error", error.message()}});
                co_return Accepted::failed;
            }
        }
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        // Beast's default limit for a request body is 1 MB, too little for large sealed requests.
        parser.body_limit(maxMessage);
        auto [readError, count] = co_await http::async_read(ws_.next_layer(), buffer, parser,
                                                            asio::as_tuple(asio::use_awaitable));
        (void)count;
        if (readError) co_return Accepted::failed;
        http::request<http::string_body> request = parser.release();
        // A POST whose target is no phone address falls through to the refusal below.
        if (!websocket::is_upgrade(request) && request.method() == http::verb::post) {
            if (const auto phone = PhoneTarget::parse(request.target())) {
                co_await servePhone(*phone, request.body());
                co_return Accepted::phone;
            }
        }
        // Besides a script that refuses upgrades, this catches every ordinary HTTP request that is
        // not a phone's. Both get a 403, and the connection ends.
        if (!websocket::is_upgrade(request) || relay_->script.refuseUpgrade) {
            event({{"type", "upgrade-refused"}, {"target", std::string(request.target())}});
            http::response<http::string_body> response{http::status::forbidden, 11};
            response.set(http::field::content_type, "text/plain");
            response.body() = "refused\n";
            response.prepare_payload();
            co_await http::async_write(ws_.next_layer(), response,
                                       asio::as_tuple(asio::use_awaitable));
            co_return Accepted::failed;
        }
        // Limits the opening and closing handshakes to 30 seconds, but sets no idle timeout and
        // sends no pings of its own: a silent or paused hub stays connected.
        ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                       websocket::stream_base::none(), false});
        ws_.read_message_max(maxMessage);
        // The upgrade request was read above, so it is handed over; without it Beast would wait
        // for another one from the socket.
        auto [acceptError] =
            co_await ws_.async_accept(request, asio::as_tuple(asio::use_awaitable));
        co_return acceptError ? Accepted::failed : Accepted::websocket;
    }

    // Takes the bytes by value so that they live in the coroutine until the write is done; the
    // buffer merely points to them.
    asio::awaitable<bool> writeRaw(std::string bytes) override {
        auto [error, count] = co_await asio::async_write(ws_.next_layer(), asio::buffer(bytes),
                                                         asio::as_tuple(asio::use_awaitable));
        (void)count;
        co_return !error;
    }

    // What the phone still sends is thrown away; only an error, which includes the orderly end of
    // the connection, finishes the wait.
    asio::awaitable<void> readUntilEnd() override {
        char scrap[512];
        for (;;) {
            auto [error, count] = co_await ws_.next_layer().async_read_some(
                asio::buffer(scrap), asio::as_tuple(asio::use_awaitable));
            (void)count;
            if (error) co_return;
        }
    }

    asio::awaitable<bool> write(const Outgoing& frame) override {
        error_code error;
        switch (frame.kind) {
            case Outgoing::Kind::text:
            case Outgoing::Kind::binary: {
                // The kind is a setting of the stream, not an argument of the write, so it is set
                // anew for each frame.
                ws_.text(frame.kind == Outgoing::Kind::text);
                auto [e, count] = co_await ws_.async_write(asio::buffer(frame.data),
                                                           asio::as_tuple(asio::use_awaitable));
                (void)count;
                error = e;
                break;
            }
            case Outgoing::Kind::close: {
                const websocket::close_reason reason(
                    static_cast<websocket::close_code>(frame.code));
                auto [e] = co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
                error = e;
                if (!error) co_return false;  // nothing goes out after a close
                break;
            }
            case Outgoing::Kind::flood:
                co_return false;  // made into text frames by the writer
        }
        co_return !error;
    }

    // Before the upgrade HTTP runs directly on its next layer; afterwards all traffic goes through
    // the WebSocket stream.
    Stream ws_;
};

using PlainConnection = WebSocketConnection<websocket::stream<beast::tcp_stream>>;
using SecureConnection =
    WebSocketConnection<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>;

}  // namespace

// Everything here that fails throws, out of the constructor of Relay and into main(). Certificate
// and key are loaded first, so a bad file is found before the port is opened.
void Relay::Impl::listen() {
    if (options.certificate) {
        tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        tls->use_certificate_chain_file(options.certificate->string());
        tls->use_private_key_file(options.key->string(), ssl::context::pem);
    }
    // Takes an IP address in text form only; a host name such as "localhost" throws.
    const tcp::endpoint endpoint(asio::ip::make_address(options.host), options.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    asio::co_spawn(io, acceptLoop(shared_from_this()), asio::detached);
}

asio::awaitable<void> Relay::Impl::acceptLoop(std::shared_ptr<Impl> self) {
    for (;;) {
        auto [error, socket] =
            co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (error) {
            // Closing the acceptor ends the loop this way and releases its hold on Impl. Other
            // errors concern a single attempt, so accepting goes on.
            if (error == asio::error::operation_aborted) co_return;
            continue;
        }
        const int id = self->nextId++;
        ++self->accepted;
        std::shared_ptr<Connection> connection;
        if (self->tls) {
            connection =
                std::make_shared<SecureConnection>(self, id, std::move(socket), *self->tls);
        } else {
            connection = std::make_shared<PlainConnection>(self, id, std::move(socket));
        }
        // Entered before it starts, so control commands can address it by number and ended() finds
        // something to remove.
        self->connections[id] = connection;
        connection->start();
    }
}

// With a number any open connection is found, registered or not, which lets a test act on a hub in
// the middle of its handshake. Without one, only registered connections count.
std::shared_ptr<Connection> Relay::Impl::find(std::optional<int> conn) const {
    if (conn) {
        const auto found = connections.find(*conn);
        return found == connections.end() ? nullptr : found->second;
    }
    // The newest registered connection.
    for (auto it = connections.rbegin(); it != connections.rend(); ++it)
        if (it->second->registered()) return it->second;
    return nullptr;
}

void Relay::Impl::onRegistered(const std::shared_ptr<Connection>& connection) {
    ++registrations;
    log.add({{"type", "registered"}, {"conn", connection->id()}, {"hubId", connection->hubId()}});
    // With take-over switched off, several connections of one hub stay open side by side.
    if (!script.takeOver) return;
    // As a relay does: the newer connection of a hub replaces the older one.
    for (const auto& [id, other] : connections) {
        if (other != connection && other->registered() && other->hubId() == connection->hubId()) {
            other->queueText(R"({"error":"replaced"})");
            // The older connection stays in the map until its reading ends. Meanwhile hub()
            // already prefers the newer one, so phones are not sent to the connection being
            // closed.
            other->queueClose(4409);
        }
    }
}

// With connections 3 and 7 both registered for the same hub, 7 is returned.
std::shared_ptr<Connection> Relay::Impl::hub(const std::string& hubId) const {
    for (auto it = connections.rbegin(); it != connections.rend(); ++it)
        if (it->second->registered() && it->second->hubId() == hubId) return it->second;
    return nullptr;
}

// Removal comes first, so a phone calling from now on gets a 404, while phones already waiting are
// woken and told that the hub is gone. For a phone's own connection the second call finds nothing,
// as exchanges carry the number of the hub's connection.
void Relay::Impl::ended(int id) {
    connections.erase(id);
    phones.hubEnded(id);
}

bool Relay::Impl::verify(const std::string& proof, const PrivateKey& relayKey,
                         const std::string& hubPub, const Bytes& nonce) const {
    PublicKey hubKey;
    try {
        // A key from the script takes the place of the one the hub announced, so a test can make a
        // proof fail or pin the expected key. The temporary string lives until the end of this
        // statement, long enough for the view. A key that cannot be read fails the proof.
        hubKey = E2EKeys::publicKey(std::string_view(script.hubKey.value_or(hubPub)));
    } catch (const std::exception&) {
        return false;
    }
    if (options.salt && *options.salt != RelayProof::proofKeySalt) {
        return verifyWithSalt(proof, relayKey, hubKey, nonce, *options.salt);
    }
    return RelayProof::verify(proof, relayKey, hubKey, nonce);
}

Relay::Relay(asio::io_context& io, const Options& options, EventLog& log)
    : impl_(std::make_shared<Impl>(io, options, log)) {
    // Kept out of Impl's constructor because the accept loop needs shared_from_this(), which works
    // only once a shared_ptr owns the object.
    impl_->listen();
}

// Only accepting is stopped; open connections are not closed here and keep Impl alive through
// their own pointers.
Relay::~Relay() {
    error_code ignored;
    impl_->acceptor.close(ignored);
}

std::uint16_t Relay::port() const {
    // Asked from the socket, because the port in the options may be 0.
    return impl_->acceptor.local_endpoint().port();
}

std::string Relay::url() const {
    const auto address = impl_->acceptor.local_endpoint().address();
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return std::string(impl_->tls ? "wss://" : "ws://") + host + ":" + std::to_string(port()) +
           "/hub";
}

void Relay::setScript(Script script) {
    impl_->script = std::move(script);
}

// As with the other commands below, the result tells whether a connection was found, not whether
// the frame was written.
bool Relay::sendText(std::optional<int> conn, std::string data) {
    const auto connection = impl_->find(conn);
    if (connection) connection->queueText(std::move(data));
    return connection != nullptr;
}

bool Relay::sendBinary(std::optional<int> conn, std::string data) {
    const auto connection = impl_->find(conn);
    if (connection) connection->queueBinary(std::move(data));
    return connection != nullptr;
}

bool Relay::flood(std::optional<int> conn, std::string pattern, std::uint64_t count) {
    const auto connection = impl_->find(conn);
    if (connection) connection->queueFlood(std::move(pattern), count);
    return connection != nullptr;
}

bool Relay::close(std::optional<int> conn, std::uint16_t code) {
    const auto connection = impl_->find(conn);
    if (connection) connection->queueClose(code);
    return connection != nullptr;
}

bool Relay::pause(std::optional<int> conn, std::chrono::milliseconds duration) {
    const auto connection = impl_->find(conn);
    // Does not pass through the queue, so it takes effect even while earlier frames still wait to
    // be written.
    if (connection) connection->pause(duration);
    return connection != nullptr;
}

bool Relay::drop(std::optional<int> conn) {
    const auto connection = impl_->find(conn);
    if (connection) connection->drop();
    return connection != nullptr;
}

// Lists open connections only, phones included; hubId is empty before a valid hello. Ended ones
// vanish from the list but remain in the two counters.
Json Relay::state() const {
    Json connections = Json::array();
    for (const auto& [id, connection] : impl_->connections) {
        connections.push_back({{"conn", id},
                               {"registered", connection->registered()},
                               {"hubId", connection->hubId()},
                               {"flooded", connection->flooded()}});
    }
    return {{"accepted", impl_->accepted},
            {"registrations", impl_->registrations},
            {"connections", std::move(connections)}};
}

}  // namespace veltrimora::standin
