/*
 * Turns HTTP requests on the loopback control port into calls on the relay and the event log.
 * Reads are answered straight from those two; a POST must carry a JSON object and goes to act(),
 * which picks one relay call by path. The call's result decides between 200 and 409, and a
 * ScriptError thrown on the way becomes a 400. Both the relay and the log are held by reference,
 * so they have to outlive the control object.
 */
#include <boost/asio/io_context.hpp>

#include <charconv>

#include "e2e/url_components.hpp"
#include "kit/http/http_server.hpp"
#include "tools/relay-standin/standin.hpp"

namespace veltrimora::standin {
namespace asio = boost::asio;
namespace {

// Control bodies can carry a whole frame for the hub: large requests included.
constexpr HTTPServerLimits controlLimits{{16384, 128 * 1024 * 1024}};
// Upper bound for the "wait" of /events: wait=600000 is cut to 300000 ms.
constexpr std::chrono::minutes maxWait{5};

HTTPResponse reply(int status, const Json& body) {
    return HTTPResponse::json(status, toBytes(body.dump()));
}

HTTPResponse refusal(int status, const std::string& code, const std::string& detail = {}) {
    Json body{{"error", code}, {"ok", false}};
    if (!detail.empty()) body["detail"] = detail;
    return reply(status, body);
}

// The whole text has to be a decimal number: "12" gives 12, while "12x", "-1", an empty text and a
// value too large for size_t all give the fallback.
std::size_t number(const std::optional<std::string>& text, std::size_t fallback) {
    if (!text) return fallback;
    std::size_t value = fallback;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size()) return fallback;
    return value;
}

// The first item of that name wins, so "from=1&from=2" gives "1".
std::optional<std::string> queryValue(const HTTPRequest& request, const std::string& name) {
    const auto query = request.query();
    if (!query) return std::nullopt;
    for (const auto& item : urlQueryItems(*query))
        if (item.name == name) return item.value;
    return std::nullopt;
}

// Without "conn" the relay picks the newest registered connection itself. A present "conn" that is
// no integer, null included, throws and so ends as a 400 instead of falling back to that choice.
std::optional<int> connection(const Json& body) {
    if (!body.contains("conn")) return std::nullopt;
    if (!body["conn"].is_number_integer()) throw ScriptError("\"conn\" needs a number");
    return body["conn"].get<int>();
}

}  // namespace

// The server's handler captures `this`, so an Impl must not move once built. `server` is the last
// member: it is built after the references its handler uses and destroyed before them.
struct Control::Impl {
    Impl(asio::io_context& io, std::uint16_t port, Relay& relay, EventLog& log)
        : relay(relay),
          log(log),
          server(io.get_executor(), port, HTTPServer::Bind::loopback, controlLimits,
                 std::chrono::seconds(600), 64, std::nullopt,
                 [this](HTTPRequest request) { return handle(std::move(request)); }) {}

    asio::awaitable<HTTPReply> handle(HTTPRequest request) {
        const std::string path = request.path();
        if (request.method == "GET" && path == "/state") co_return reply(200, relay.state());
        if (request.method == "GET" && path == "/events") {
            const std::size_t from = number(queryValue(request, "from"), 0);
            const auto wait = std::min<std::chrono::milliseconds>(
                std::chrono::milliseconds(number(queryValue(request, "wait"), 0)), maxWait);
            // Suspends only this request; the loop goes on serving others, among them the one
            // whose event ends the wait.
            const Json events = co_await log.read(from, wait);
            co_return reply(200, events);
        }
        if (request.method != "POST") co_return refusal(404, "not_found");
        // With exceptions off, broken JSON gives a discarded value, which is not an object. The
        // check below therefore catches both bad syntax and valid JSON of another type.
        const Json body = Json::parse(request.body.begin(), request.body.end(), nullptr, false);
        if (!body.is_object()) co_return refusal(400, "bad_json");
        try {
            co_return act(path, body);
        } catch (const ScriptError& error) {
            co_return refusal(400, "bad_request", error.what());
        }
    }

    // `done` says that a connection was found, not that anything reached the hub: frames and
    // closes are only queued when the reply goes out.
    HTTPResponse act(const std::string& path, const Json& body) {
        bool done = false;
        if (path == "/script") {
            // The new script is built completely before the call, so a body that makes fromJSON
            // throw leaves the old script in force.
            relay.setScript(Script::fromJSON(body));
            done = true;
        } else if (path == "/send") {
            // When a body has both keys as strings, "text" wins.
            if (body.contains("text") && body["text"].is_string()) {
                done = relay.sendText(connection(body), body["text"].get<std::string>());
            } else if (body.contains("binary") && body["binary"].is_string()) {
                done = relay.sendBinary(connection(body), body["binary"].get<std::string>());
            } else {
                throw ScriptError("\"text\" or \"binary\" needs a string");
            }
        } else if (path == "/flood") {
            if (!body.contains("text") || !body["text"].is_string())
                throw ScriptError("\"text\" needs a string");
            if (!body.contains("count") || !body["count"].is_number_unsigned())
                throw ScriptError("\"count\" needs a number of frames");
            done = relay.flood(connection(body), body["text"].get<std::string>(),
                               body["count"].get<std::uint64_t>());
        } else if (path == "/close") {
            // The bound keeps the cast to 16 bits below lossless: 4999 passes, 5000 is refused.
            if (!body.contains("code") || !body["code"].is_number_unsigned() ||
                body["code"].get<unsigned>() > 4999) {
                throw ScriptError("\"code\" needs a close code");
            }
            done = relay.close(connection(body),
                               static_cast<std::uint16_t>(body["code"].get<unsigned>()));
        } else if (path == "/pause") {
            if (!body.contains("ms") || !body["ms"].is_number_unsigned())
                throw ScriptError("\"ms\" needs milliseconds");
            done = relay.pause(connection(body),
                               std::chrono::milliseconds(body["ms"].get<unsigned>()));
        } else if (path == "/drop") {
            done = relay.drop(connection(body));
        } else {
            // Returns before the check of `done`, so an unknown path is a 404 and not a missing
            // connection.
            return refusal(404, "not_found");
        }
        if (!done) return refusal(409, "no_connection");
        return reply(200, Json{{"ok", true}});
    }

    Relay& relay;
    EventLog& log;
    HTTPServer server;
};

Control::Control(asio::io_context& io, std::uint16_t port, Relay& relay, EventLog& log)
    : impl_(std::make_unique<Impl>(io, port, relay, log)) {}

Control::~Control() = default;

void Control::start(std::function<void(std::exception_ptr, std::uint16_t)> done) {
    impl_->server.start(std::move(done));
}

}  // namespace veltrimora::standin
