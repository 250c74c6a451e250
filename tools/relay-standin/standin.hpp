#pragma once

// The relay stand-in's parts: the handshake script, the log of what happened, the WebSocket side
// (relay.cpp, the only Beast code), the phones' requests that it carries to hubs and the control
// port. Everything runs on one thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrimora::standin {

using Json = nlohmann::json;

struct ScriptError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// One thing the relay does in the handshake.
struct Step {
    enum class Kind {
        text,        // sends `text` as a text frame
        binary,      // sends `text` as a binary frame
        challenge,   // sends a challenge with a fresh key and nonce; the proof is awaited next
        verdict,     // checks the proof: registers the hub, or refuses it and closes with 1008
        registered,  // registers without checking, naming `hubId` (the hello's when absent)
        close,       // closes with `code`
        drop,        // ends the TCP connection without a close frame
        pause,       // reads nothing from the hub for `code` milliseconds
    };
    Kind kind = Kind::text;
    std::string text;
    std::optional<std::string> hubId;
    std::uint32_t code = 1000;  // the close code, or the pause in milliseconds
};

// How the stand-in answers hubs; changed at run time through the control port.
struct Script {
    bool refuseUpgrade = false;  // answer the upgrade with 403
    std::vector<Step> onHello{Step{Step::Kind::challenge, {}, {}, 1000}};  // after a hello
    std::vector<Step> onProof{Step{Step::Kind::verdict, {}, {}, 1000}};    // after the proof
    bool pongs = true;                  // answer {"ping":n} with {"pong":n}
    bool takeOver = true;               // a new registration of a hub replaces its older connection
    std::optional<std::string> hubKey;  // check proofs against this key, not the hello's

    // ScriptError names what is wrong.
    static Script fromJSON(const Json& json);
};

// Everything that happened, numbered from 0; readers may wait for what comes next.
class EventLog {
  public:
    void add(Json event);
    std::size_t size() const { return events_.size(); }
    // {"events": [...from `from` on], "next": n}, waiting up to `wait` while there is none.
    boost::asio::awaitable<Json> read(std::size_t from, std::chrono::milliseconds wait);

  private:
    std::vector<Json> events_;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

// Where a phone sends a sealed request on the relay's web address: POST "/h/HUBID/e2e" (one reply)
// or "/h/HUBID/e2e/stream" (one line per event).
struct PhoneTarget {
    std::string hubId;
    bool stream = false;

    static std::optional<PhoneTarget> parse(std::string_view target);
};

// One phone request carried to a hub as a "req" or "stream" frame, and the frames the hub
// answers it with, in order of arrival.
struct PhoneExchange {
    PhoneExchange(boost::asio::any_io_executor executor, std::string id, int hubConn)
        : id(std::move(id)), hubConn(hubConn), wake(executor) {}

    // Until a frame is queued, the hub's or the phone's end, or `deadline`.
    boost::asio::awaitable<void> wait(std::chrono::steady_clock::time_point deadline);
    void notify() { wake.cancel(); }

    const std::string id;
    const int hubConn;
    std::deque<Json> frames;
    bool hubGone = false;
    bool phoneGone = false;
    boost::asio::steady_timer wake;
};

// The phone requests under way, by the id the hub knows them by.
class PhoneExchanges {
  public:
    std::shared_ptr<PhoneExchange> open(boost::asio::any_io_executor executor, int hubConn);
    void close(const std::string& id) { open_.erase(id); }
    bool empty() const { return open_.empty(); }
    // A "res", "chunk" or "end" frame from hub connection `conn`; false when it answers no
    // phone's request of that connection.
    bool deliver(int conn, const Json& frame);
    void hubEnded(int conn);

  private:
    std::map<std::string, std::shared_ptr<PhoneExchange>> open_;
    int next_ = 1;
};

// What the phone gets of a "res" or "chunk" frame's body: a JSON value as its text, a string as
// the string itself, nothing for null.
std::string phoneBody(const Json& body);

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::uint16_t controlPort = 0;
    std::optional<std::filesystem::path> certificate;  // with `key`: wss
    std::optional<std::filesystem::path> key;
    std::optional<std::string> salt;  // the proof salt; the build's when absent
};

// The WebSocket side: accepts hubs, runs the script and serves registered hubs.
class Relay {
  public:
    // Listens at once; throws std::exception when it cannot.
    Relay(boost::asio::io_context& io, const Options& options, EventLog& log);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    std::uint16_t port() const;
    std::string url() const;
    void setScript(Script script);

    // Actions on one hub connection: the one numbered `conn`, or the newest registered one.
    // False when there is no such connection.
    bool sendText(std::optional<int> conn, std::string text);
    bool sendBinary(std::optional<int> conn, std::string data);
    // `count` text frames made from `pattern`, each with "{n}" replaced by its number from 0, as
    // fast as the hub takes them; logs "flooded" with the number sent when done or cut off.
    bool flood(std::optional<int> conn, std::string pattern, std::uint64_t count);
    bool close(std::optional<int> conn, std::uint16_t code);
    bool drop(std::optional<int> conn);
    // Stops reading from the hub for `duration` after the message being read now.
    bool pause(std::optional<int> conn, std::chrono::milliseconds duration);

    // {"accepted": n, "registrations": n, "connections": [{"conn", "registered", "hubId",
    // "flooded"}]}
    Json state() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// The control port: a small HTTP API on 127.0.0.1 (see --help).
class Control {
  public:
    Control(boost::asio::io_context& io, std::uint16_t port, Relay& relay, EventLog& log);
    ~Control();
    // Calls `done` on the loop once listening, with the bound port or the error.
    void start(std::function<void(std::exception_ptr, std::uint16_t)> done);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace veltrimora::standin
