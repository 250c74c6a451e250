#include "kit/api/hub_http_upstream.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/support/tests/foreign_listener.hpp"
#include "upstream_test_support.hpp"

namespace veltrimora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::PythonPeer;
using testing_support::RawHub;
using testing_support::runCoroutine;
using testing_support::StandInHub;
using Json = nlohmann::json;

UpstreamRequest request(std::string method, std::string path,
                        std::optional<std::string> query = std::nullopt) {
    return {std::move(method), std::move(path), std::move(query), std::nullopt, std::nullopt, {}};
}

HubHTTPUpstream::Options fastOptions() {
    HubHTTPUpstream::Options o;
    o.requestIdle = 5s;  // generous: only the time-out tests expect one to fire
    o.requestTotal = 10s;
    o.streamIdle = 5s;
    o.streamTotal = 30s;
    return o;
}

// The two places a request may run: in a task of its own on the client's loop, or within the
// task of a caller on one of its caller loops.
constexpr bool placements[] = {false, true};
const char* placementName(bool inCallersTask) {
    return inCallersTask ? "in the caller's task" : "on the client's loop";
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Collects every event until the stream ends; a failure is returned, not thrown.
struct Collected {
    std::vector<SSEEvent> events;
    std::optional<UpstreamError> error;
};

asio::awaitable<Collected> collect(SSEEventStream& s) {
    Collected c;
    try {
        while (auto ev = co_await s.next())
            c.events.push_back(std::move(*ev));
    } catch (const UpstreamError& e) {
        c.error = e;
    }
    co_return c;
}

// ---- against a scripted peer, byte for byte ------------------------------------------------

class UpstreamRaw : public ::testing::Test {
  protected:
    // `inCallersTask`: the test's loop (run by the test's thread alone) is a caller loop, so
    // that requests run within the caller's task instead of a task of their own.
    std::unique_ptr<HubHTTPUpstream> client(const RawHub& hub,
                                            HubHTTPUpstream::Options o = fastOptions(),
                                            bool inCallersTask = false) {
        if (inCallersTask) o.callerLoops = {io.get_executor()};
        return std::make_unique<HubHTTPUpstream>(
            io.get_executor(), [b = hub.base()] { return b; },
            [] { return std::optional<std::string>("tok"); }, o);
    }
    // Runs the loop for up to two seconds until the hub sees the client close its connection.
    bool clientClosesSoon(const RawHub& hub) {
        runCoroutine(io, [&]() -> asio::awaitable<int> {
            for (int wait = 0; wait < 400 && !hub.clientClosed(); ++wait)
                co_await sleepFor(5ms);
            co_return 0;
        }());
        return hub.clientClosed();
    }
    asio::io_context io;
};

const std::string kEmpty200 = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

TEST_F(UpstreamRaw, SendsExactlyTheseBytes) {
    RawHub hub([](auto& s, const std::string&) { RawHub::write(s, kEmpty200); });
    auto up = client(hub);
    UpstreamRequest get = request("GET", "/api/v1/a", "q=1");
    get.body = toBytes("dropped");
    get.headers = {{"x-language", "ja"}, {"Cookie", "c=1"}, {"X-Machine", "1"}, {"X-Machine", "2"}};
    UpstreamRequest post = request("POST", "/api/v1/devices");
    post.body = toBytes("{\"token\":\"t\"}");
    post.contentType = "application/json";
    UpstreamRequest lowerGet = request("get", "/api/v1/b");
    lowerGet.body = toBytes("kept");
    for (const auto& r : {get, post, lowerGet})
        runCoroutine(io, up->send(r));

    const std::string host = "Host: 127.0.0.1:" + std::to_string(hub.port()) + "\r\n";
    const auto seen = hub.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "GET /api/v1/a?q=1 HTTP/1.1\r\n" + host +
                           "x-language: ja\r\nX-Machine: 2\r\nAuthorization: Bearer tok\r\n"
                           "Accept-Encoding: identity\r\n\r\n");
    EXPECT_EQ(seen[1], "POST /api/v1/devices HTTP/1.1\r\n" + host +
                           "Authorization: Bearer tok\r\nAccept-Encoding: identity\r\n"
                           "Content-Type: application/json\r\nContent-Length: 13\r\n\r\n"
                           "{\"token\":\"t\"}");
    EXPECT_EQ(seen[2], "get /api/v1/b HTTP/1.1\r\n" + host +
                           "Authorization: Bearer tok\r\nAccept-Encoding: identity\r\n"
                           "Content-Length: 4\r\n\r\nkept");
}

// How a hub may end its answers, and what that leaves of the connection for the next request.
struct EndingCase {
    const char* name;
    std::string answer;  // the bytes of each answer; its body is "ok"
    bool closeAfter;     // the hub closes the connection after answering
    int connections;     // that three requests in turn take
};

class UpstreamRawEnding : public UpstreamRaw, public ::testing::WithParamInterface<EndingCase> {
  protected:
    // Three requests in turn, each answered as the case says.
    void expectEndings(const EndingCase& c, const RawHub& hub, HubHTTPUpstream& up);
};

TEST_P(UpstreamRawEnding, KeepsOnlyConnectionsTheHubKeepsOpen) {
    const EndingCase c = GetParam();
    for (const bool inCallersTask : placements) {
        SCOPED_TRACE(placementName(inCallersTask));
        RawHub hub([c](auto& s, const std::string&) {
            RawHub::write(s, c.answer);
            if (c.closeAfter) s.close();
        });
        auto up = client(hub, fastOptions(), inCallersTask);
        expectEndings(c, hub, *up);
    }
}

void UpstreamRawEnding::expectEndings(const EndingCase& c, const RawHub& hub, HubHTTPUpstream& up) {
    for (int i = 0; i < 3; ++i) {
        // Each request, POST included, must succeed: a closed connection is never used again.
        UpstreamRequest r = request(i == 1 ? "POST" : "GET", "/api/v1/x");
        r.body = toBytes("b");
        const auto res = runCoroutine(io, up.send(r));
        EXPECT_EQ(res.status, 200) << i;
        EXPECT_EQ(res.body, toBytes("ok")) << i;
        // A hub that closes has done so before the next request starts.
        runCoroutine(io, [&]() -> asio::awaitable<int> {
            for (int wait = 0; wait < 400 && c.closeAfter && hub.ended() <= i; ++wait)
                co_await sleepFor(5ms);
            co_return 0;
        }());
    }
    EXPECT_EQ(hub.connections(), c.connections);
    EXPECT_EQ(hub.requests().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpstreamRawEnding,
    ::testing::Values(
        EndingCase{"keptOpen", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 1},
        EndingCase{"connectionClose",
                   "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", true, 3},
        EndingCase{"closedWithoutSaying", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true,
                   3},
        EndingCase{"http10", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 3},
        EndingCase{"bodyUntilClose", "HTTP/1.1 200 OK\r\n\r\nok", true, 3},
        EndingCase{"chunkedKeptOpen",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
                   false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The hub takes the request on a kept connection and closes it without an answer: it may have
// acted on it, so the request is not sent again, whatever its method.
class UpstreamRawDropped : public UpstreamRaw, public ::testing::WithParamInterface<const char*> {};

TEST_P(UpstreamRawDropped, RequestTheHubMayHaveReadIsNotSentAgain) {
    for (const bool inCallersTask : placements) {
        SCOPED_TRACE(placementName(inCallersTask));
        std::atomic<int> answered{0};
        RawHub hub([&](auto& s, const std::string&) {
            if (answered++ == 1) {
                s.close();
                return;
            }
            RawHub::write(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        });
        auto up = client(hub, fastOptions(), inCallersTask);
        EXPECT_EQ(runCoroutine(io, up->send(request("GET", "/api/v1/a"))).status, 200);
        try {
            runCoroutine(io, up->send(request(GetParam(), "/api/v1/b")));
            FAIL() << "expected unreachable";
        } catch (const UpstreamError& e) {
            EXPECT_EQ(e.kind(), UpstreamError::Case::unreachable);
        }
        EXPECT_EQ(hub.requests().size(), 2u);
        // The next request goes on a new connection.
        EXPECT_EQ(runCoroutine(io, up->send(request("GET", "/api/v1/c"))).status, 200);
        EXPECT_EQ(hub.connections(), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, UpstreamRawDropped, ::testing::Values("GET", "POST"));

TEST_F(UpstreamRaw, AChangedBaseGetsNoConnectionOfTheOldOne) {
    auto answer = [](const char* body) {
        return [body](auto& s, const std::string&) {
            RawHub::write(s, std::string("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n") + body);
        };
    };
    RawHub first(answer("1"));
    RawHub second(answer("2"));
    std::mutex baseLock;
    std::string base = first.base();
    HubHTTPUpstream up(
        io.get_executor(),
        [&] {
            std::lock_guard guard(baseLock);
            return base;
        },
        [] { return std::optional<std::string>("tok"); }, fastOptions());
    auto bodyOfNext = [&] {
        return toString(runCoroutine(io, up.send(request("GET", "/api/v1/x"))).body);
    };
    auto moveTo = [&](const RawHub& hub) {
        std::lock_guard guard(baseLock);
        base = hub.base();
    };
    EXPECT_EQ(bodyOfNext(), "1");
    EXPECT_EQ(bodyOfNext(), "1");
    moveTo(second);
    EXPECT_EQ(bodyOfNext(), "2");
    // The connection to the old origin is given up, not kept aside.
    runCoroutine(io, [&]() -> asio::awaitable<int> {
        for (int wait = 0; wait < 400 && first.ended() == 0; ++wait)
            co_await sleepFor(5ms);
        co_return 0;
    }());
    EXPECT_EQ(first.ended(), 1);
    moveTo(first);
    EXPECT_EQ(bodyOfNext(), "1");
    EXPECT_EQ(first.connections(), 2);
    EXPECT_EQ(second.connections(), 1);
    EXPECT_EQ(first.requests().size(), 3u);
    EXPECT_EQ(second.requests().size(), 1u);
}

TEST_F(UpstreamRaw, AConnectionIdleForLongerThanThePoolKeepsThemIsNotUsed) {
    RawHub hub([](auto& s, const std::string&) {
        RawHub::write(s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    auto o = fastOptions();
    o.poolIdle = 20ms;
    auto up = client(hub, o);
    runCoroutine(io, up->send(request("GET", "/api/v1/a")));
    runCoroutine(io, [&]() -> asio::awaitable<int> {
        co_await sleepFor(60ms);
        co_return 0;
    }());
    runCoroutine(io, up->send(request("GET", "/api/v1/b")));
    EXPECT_EQ(hub.connections(), 2);
}

// Closed for its owner's stop, the client leaves its loop nothing to wait for: the connection it
// kept goes at once, not when its idle time would have ended, so that a stop which lets the
// loop finish its work does not wait that long. Later requests still run, each on its own.
TEST_F(UpstreamRaw, ClosingLetsGoOfTheKeptConnectionAtOnce) {
    for (const bool inCallersTask : placements) {
        SCOPED_TRACE(placementName(inCallersTask));
        RawHub hub([](auto& s, const std::string&) { RawHub::write(s, kEmpty200); });
        auto o = fastOptions();
        o.requestIdle = 60s;
        o.requestTotal = 120s;
        o.poolIdle = 60s;
        auto up = client(hub, o, inCallersTask);
        runCoroutine(io, up->send(request("GET", "/api/v1/a")));
        up->close();
        io.restart();
        io.run_for(30s);  // returns as soon as nothing is left to wait for
        EXPECT_TRUE(io.stopped());
        for (int wait = 0; wait < 400 && hub.ended() == 0; ++wait)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(hub.ended(), 1);
        runCoroutine(io, up->send(request("GET", "/api/v1/b")));
        runCoroutine(io, up->send(request("GET", "/api/v1/c")));
        EXPECT_EQ(hub.connections(), 3);
        EXPECT_EQ(hub.requests().size(), 3u);
    }
}

TEST_F(UpstreamRaw, AnswersEveryStatusAsAValue) {
    RawHub hub([](auto& s, const std::string&) {
        RawHub::write(s,
                      "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
                      "Content-Length: 21\r\n\r\n{\"error\":\"not_found\"}");
    });
    const auto res = runCoroutine(io, client(hub)->send(request("GET", "/api/v1/x")));
    EXPECT_EQ(res,
              (UpstreamResponse{404, "application/json", toBytes("{\"error\":\"not_found\"}")}));
}

TEST_F(UpstreamRaw, BodyUntilCloseWithoutContentType) {
    RawHub hub([](auto& s, const std::string&) {
        RawHub::write(s, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nraw body");
        s.close();
    });
    const auto res = runCoroutine(io, client(hub)->send(request("GET", "/api/v1/x")));
    EXPECT_EQ(res, (UpstreamResponse{200, std::nullopt, toBytes("raw body")}));
}

// The stream body's bytes and what the consumer gets from them.
struct StreamCase {
    const char* name;
    std::string body;  // sent after the head, then the connection closes
    std::vector<SSEEvent> events;
};

class UpstreamRawStream : public UpstreamRaw, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(UpstreamRawStream, YieldsTheseEventsAndFinishesWithoutError) {
    RawHub hub([](auto& s, const std::string&) {
        RawHub::write(s,
                      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                      "Connection: close\r\n\r\n" +
                          GetParam().body);
        s.close();
    });
    auto up = client(hub);
    auto stream = up->stream(request("GET", "/api/v1/stream", "delta=1"));
    const auto got = runCoroutine(io, collect(*stream));
    EXPECT_EQ(got.events, GetParam().events);
    EXPECT_FALSE(got.error.has_value()) << got.error->what();
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_NE(hub.requests()[0].find("GET /api/v1/stream?delta=1 HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(hub.requests()[0].find("\r\nAccept: text/event-stream\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpstreamRawStream,
    ::testing::Values(StreamCase{"data_and_blank_line", "data: x\n\n", {{"message", "x"}}},
                      StreamCase{"no_blank_line", "data: x\n", {}},
                      StreamCase{"unterminated_line", "data: x\n\ndata: y", {{"message", "x"}}},
                      StreamCase{
                          "pings_pass_through", "event: ping\ndata: {}\n\n", {{"ping", "{}"}}},
                      StreamCase{"empty_body", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpstreamRaw, ChunkedStreamSplitInsideALine) {
    RawHub hub([](auto& s, const std::string&) {
        RawHub::write(s,
                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "4\r\ndata\r\n6\r\n: a\nda\r\n7\r\nta: b\n\n\r\n0\r\n\r\n");
    });
    auto up = client(hub);
    auto stream = up->stream(request("GET", "/api/v1/stream"));
    const auto got = runCoroutine(io, collect(*stream));
    EXPECT_EQ(got.events, (std::vector<SSEEvent>{{"message", "a\nb"}}));
    EXPECT_FALSE(got.error.has_value());
}

TEST_F(UpstreamRaw, StreamLineOverTheLimitIsUnreachable) {
    RawHub hub([](auto& s, const std::string&) {
        RawHub::write(s, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\ndata: 123456789");
        s.close();
    });
    auto o = fastOptions();
    o.maxLineBytes = 8;
    auto up = client(hub, o);
    auto stream = up->stream(request("GET", "/api/v1/stream"));
    const auto got = runCoroutine(io, collect(*stream));
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->kind(), UpstreamError::Case::unreachable);
}

TEST_F(UpstreamRaw, ConsumerCancelWhileHubIsSilentEndsWithoutErrorAndClosesTheConnection) {
    std::atomic<bool> headSent{false};
    RawHub* self = nullptr;
    RawHub hub([&](auto& s, const std::string&) {
        RawHub::write(s,
                      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n");
        headSent = true;
        self->waitForClose(s);
    });
    self = &hub;
    auto up = client(hub);
    auto stream = up->stream(request("GET", "/api/v1/stream"));
    // The consumer races next() against a timer; the timer wins, which cancels next().
    using namespace asio::experimental::awaitable_operators;
    auto outcome = runCoroutine(io, [&]() -> asio::awaitable<int> {
        while (!headSent)
            co_await sleepFor(5ms);
        auto r = co_await (stream->next() || sleepFor(50ms));
        co_return static_cast<int>(r.index());
    }());
    EXPECT_EQ(outcome, 1);
    // The stream now reports its end, and the hub sees the connection close.
    EXPECT_EQ(runCoroutine(io, stream->next()), std::nullopt);
    runCoroutine(io, [&]() -> asio::awaitable<int> {
        while (!hub.clientClosed())
            co_await sleepFor(5ms);
        co_return 0;
    }());
    EXPECT_TRUE(hub.clientClosed());
}

// A consumer that fell a full buffer of events behind and then gave up leaves nothing behind: the
// producer waiting to hand over its next event ends too, and with it the last of the client's
// work on the loop.
TEST_F(UpstreamRaw, AConsumerThatGivesUpFarBehindLeavesNoProducerWaiting) {
    RawHub* self = nullptr;
    RawHub hub([&](auto& s, const std::string&) {
        std::string events;
        for (int i = 0; i < 3000; ++i)
            events += "data: " + std::to_string(i) + "\n\n";
        RawHub::write(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + events);
        self->waitForClose(s);
    });
    self = &hub;
    auto up = client(hub);
    auto stream = up->stream(request("GET", "/api/v1/stream"));
    io.restart();
    io.run_for(300ms);  // the events fill the buffer between producer and consumer
    stream.reset();
    io.restart();
    for (int wait = 0; wait < 200 && !io.stopped(); ++wait)
        io.run_for(10ms);
    EXPECT_TRUE(io.stopped());  // nothing of the stream keeps the loop busy
    for (int wait = 0; wait < 400 && !hub.clientClosed(); ++wait)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(hub.clientClosed());
}

// A caller that gives up (a phone gone, a relay's cancel) ends its request at once: the
// connection closes, the request is not sent again on another one, and the next request is
// served on a new connection. Whether the request runs in a task of its own or in the caller's.
class UpstreamRawGivingUp : public UpstreamRaw, public ::testing::WithParamInterface<bool> {};

TEST_P(UpstreamRawGivingUp, ACallerThatGivesUpEndsItsRequestWithoutSendingItAgain) {
    std::atomic<int> seen{0};
    RawHub* self = nullptr;
    RawHub hub([&](auto& s, const std::string&) {
        if (seen++ == 1) {
            self->waitForClose(s);
            return;
        }
        RawHub::write(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    self = &hub;
    // Far beyond the waits below: only the caller's cancellation can end the silent request.
    auto o = fastOptions();
    o.requestIdle = 60s;
    o.requestTotal = 120s;
    auto up = client(hub, o, GetParam());
    EXPECT_EQ(runCoroutine(io, up->send(request("GET", "/api/v1/a"))).status, 200);

    using namespace asio::experimental::awaitable_operators;
    const auto outcome = runCoroutine(io, [&]() -> asio::awaitable<int> {
        auto r = co_await (up->send(request("POST", "/api/v1/b")) || sleepFor(100ms));
        co_return static_cast<int>(r.index());
    }());
    EXPECT_EQ(outcome, 1);
    EXPECT_TRUE(clientClosesSoon(hub));
    EXPECT_EQ(hub.requests().size(), 2u);
    EXPECT_EQ(hub.connections(), 1);

    EXPECT_EQ(runCoroutine(io, up->send(request("GET", "/api/v1/c"))).status, 200);
    EXPECT_EQ(hub.connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(Placement, UpstreamRawGivingUp, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "inTheCallersTask" : "onTheClientsLoop");
});

// The room a caller takes for the hub's answer: asked once the head is in, with the length the
// head names (the most the client reads when it names none) and its content type; an answer of
// unknown length keeps no more than it holds, and an empty one asks for none.
struct RoomCase {
    const char* name;
    std::string answer;
    std::optional<std::size_t> told;  // nothing: not asked
    std::optional<std::string> contentType;
    std::string body;
};

class UpstreamRawRoom : public UpstreamRaw, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(UpstreamRawRoom, IsAskedForOnceTheHeadIsIn) {
    const RoomCase& c = GetParam();
    RawHub hub([&](auto& s, const std::string&) { RawHub::write(s, c.answer); });
    std::vector<std::pair<std::size_t, std::optional<std::string>>> asked;
    AnswerRoom room{[&](std::size_t bytes, const std::optional<std::string>& contentType) {
                        asked.emplace_back(bytes, contentType);
                        return std::optional<bool>(true);
                    },
                    [](std::size_t, const std::optional<std::string>&) -> asio::awaitable<bool> {
                        ADD_FAILURE() << "waited for room that was there";
                        co_return true;
                    }};
    const auto res = runCoroutine(io, client(hub)->sendCounted(request("GET", "/api/v1/x"), room));
    EXPECT_EQ(toString(res.body), c.body);
    EXPECT_EQ(res.body.capacity(), res.body.size());
    if (c.told) {
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].first, *c.told);
        EXPECT_EQ(asked[0].second, c.contentType);
    } else {
        EXPECT_TRUE(asked.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpstreamRawRoom,
    ::testing::Values(
        RoomCase{"namedLength",
                 "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello", 5,
                 "text/plain", "hello"},
        RoomCase{"chunked",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
                 HubHTTPUpstream::maxResponseBytes, std::nullopt, "ok"},
        RoomCase{"empty", kEmpty200, std::nullopt, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An answer that waits for room: the wait is not the hub's time to answer in (the request's
// whole time is shorter than the wait here), and a caller that gives up meanwhile ends the
// request and its connection. Whether the request runs in a task of its own or in the caller's.
class UpstreamRawRoomWait : public UpstreamRaw, public ::testing::WithParamInterface<bool> {};

AnswerRoom roomAfter(std::chrono::milliseconds wait) {
    return AnswerRoom{
        [](std::size_t, const std::optional<std::string>&) { return std::optional<bool>(); },
        [wait](std::size_t, const std::optional<std::string>&) -> asio::awaitable<bool> {
            co_await sleepFor(wait);
            co_return true;
        }};
}

TEST_P(UpstreamRawRoomWait, TheWaitIsNotTheHubsTime) {
    RawHub hub([](auto& s, const std::string&) {
        RawHub::write(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    auto o = fastOptions();
    o.requestIdle = 300ms;
    o.requestTotal = 300ms;
    auto up = client(hub, o, GetParam());
    const auto res =
        runCoroutine(io, up->sendCounted(request("GET", "/api/v1/x"), roomAfter(600ms)));
    EXPECT_EQ(res, (UpstreamResponse{200, std::nullopt, toBytes("ok")}));
}

TEST_P(UpstreamRawRoomWait, ACallerThatGivesUpEndsTheWait) {
    RawHub* self = nullptr;
    RawHub hub([&](auto& s, const std::string&) {
        RawHub::write(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        self->waitForClose(s);
    });
    self = &hub;
    auto up = client(hub, fastOptions(), GetParam());
    using namespace asio::experimental::awaitable_operators;
    const auto outcome = runCoroutine(io, [&]() -> asio::awaitable<int> {
        auto r = co_await (up->sendCounted(request("GET", "/api/v1/x"), roomAfter(60s)) ||
                           sleepFor(100ms));
        co_return static_cast<int>(r.index());
    }());
    EXPECT_EQ(outcome, 1);
    EXPECT_TRUE(clientClosesSoon(hub));
}

INSTANTIATE_TEST_SUITE_P(Placement, UpstreamRawRoomWait, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "inTheCallersTask" : "onTheClientsLoop");
});

TEST_F(UpstreamRaw, SilentHubTimesOutAsUnreachable) {
    for (const bool inCallersTask : placements) {
        SCOPED_TRACE(placementName(inCallersTask));
        RawHub* self = nullptr;
        RawHub hub([&](auto& s, const std::string&) { self->waitForClose(s); });
        self = &hub;
        auto o = fastOptions();
        o.requestIdle = 100ms;
        auto up = client(hub, o, inCallersTask);
        try {
            runCoroutine(io, up->send(request("GET", "/api/v1/slow")));
            FAIL() << "expected unreachable";
        } catch (const UpstreamError& e) {
            EXPECT_EQ(e.kind(), UpstreamError::Case::unreachable);
        }
    }
}

TEST(Upstream, NothingListeningIsUnreachable) {
    asio::io_context io;
    const int port = testing_support::freeLoopbackPort();
    HubHTTPUpstream up(
        io.get_executor(), [port] { return "http://127.0.0.1:" + std::to_string(port); },
        [] { return std::optional<std::string>("tok"); }, fastOptions());
    try {
        runCoroutine(io, up.send(request("GET", "/api/v1/status")));
        FAIL() << "expected unreachable";
    } catch (const UpstreamError& e) {
        EXPECT_EQ(e.kind(), UpstreamError::Case::unreachable);
        EXPECT_FALSE(e.description().empty());
    }
}

TEST(Upstream, StreamWithoutTokenFailsFromNext) {
    asio::io_context io;
    HubHTTPUpstream up(
        io.get_executor(), [] { return std::string("http://127.0.0.1:1"); },
        [] { return std::optional<std::string>(); }, fastOptions());
    auto stream = up.stream(request("GET", "/api/v1/stream"));
    const auto got = runCoroutine(io, collect(*stream));
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(*got.error, UpstreamError::noToken());
}

// ---- who holds the hub's port ----------------------------------------------------------------

// Names one user as the owner of every connection and counts how often it is asked.
class CountingSocketOwner final : public SocketOwners {
  public:
    explicit CountingSocketOwner(uid_t uid) : uid_(uid) {}
    std::optional<uid_t> peerOwner(const TCPConnection&) const override {
        ++asked;
        return uid_;
    }
    mutable std::atomic<int> asked{0};

  private:
    uid_t uid_;
};

// A request that fails as unreachable, with what it was told.
std::optional<UpstreamError> sendFailure(asio::io_context& io, HubHTTPUpstream& up) {
    UpstreamRequest r = request("POST", "/api/v1/devices");
    r.body = toBytes("opened request body");
    try {
        runCoroutine(io, up.send(r));
    } catch (const UpstreamError& e) {
        return e;
    }
    return std::nullopt;
}

TEST_F(UpstreamRaw, AHubOfThisUserIsAskedOncePerConnection) {
    RawHub hub([](auto& s, const std::string&) { RawHub::write(s, kEmpty200); });
    auto owners = std::make_shared<CountingSocketOwner>(::geteuid());
    auto o = fastOptions();
    o.socketOwners = owners;
    auto up = client(hub, o);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(runCoroutine(io, up->send(request("GET", "/api/v1/x"))).status, 200);
    EXPECT_EQ(hub.connections(), 1);
    EXPECT_EQ(owners->asked, 1);
}

// A program of another user on the hub's port gets nothing, not even the token: requests and
// streams fail as unreachable before a byte is written.
TEST_F(UpstreamRaw, APortHeldByAnotherUserGetsNothing) {
    RawHub hub([](auto& s, const std::string&) { RawHub::write(s, kEmpty200); });
    auto o = fastOptions();
    o.socketOwners = std::make_shared<CountingSocketOwner>(::geteuid() + 1);
    auto up = client(hub, o);
    const auto failure = sendFailure(io, *up);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), UpstreamError::Case::unreachable);
    auto stream = up->stream(request("GET", "/api/v1/stream"));
    const auto got = runCoroutine(io, collect(*stream));
    EXPECT_TRUE(got.events.empty());
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->kind(), UpstreamError::Case::unreachable);
    EXPECT_TRUE(hub.requests().empty());
}

// Names whoever the test sets as the owner of every connection; none: the kernel cannot tell.
class SettableSocketOwner final : public SocketOwners {
  public:
    std::optional<uid_t> peerOwner(const TCPConnection&) const override {
        std::lock_guard guard(lock_);
        return uid_;
    }
    void set(std::optional<uid_t> uid) {
        std::lock_guard guard(lock_);
        uid_ = uid;
    }

  private:
    mutable std::mutex lock_;
    std::optional<uid_t> uid_;
};

struct RefusedOwnerCase {
    const char* name;
    std::optional<uid_t> owner;
    const char* text;
};

class UpstreamRawRefusedOwner : public UpstreamRaw,
                                public ::testing::WithParamInterface<RefusedOwnerCase> {};

// The failure says why nothing was sent: another user's program, or no owner to be found.
TEST_P(UpstreamRawRefusedOwner, SaysWhyNothingWasSent) {
    RawHub hub([](auto& s, const std::string&) { RawHub::write(s, kEmpty200); });
    auto owners = std::make_shared<SettableSocketOwner>();
    owners->set(GetParam().owner);
    auto o = fastOptions();
    o.socketOwners = owners;
    auto up = client(hub, o);
    const auto failure = sendFailure(io, *up);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, UpstreamError::unreachable(GetParam().text));
    auto stream = up->stream(request("GET", "/api/v1/stream"));
    const auto got = runCoroutine(io, collect(*stream));
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(*got.error, UpstreamError::unreachable(GetParam().text));
    EXPECT_TRUE(hub.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, UpstreamRawRefusedOwner,
                         ::testing::Values(RefusedOwnerCase{"another_user", ::geteuid() + 1,
                                                            HubHTTPUpstream::otherUserText},
                                           RefusedOwnerCase{"cannot_be_told", std::nullopt,
                                                            HubHTTPUpstream::ownerUncheckedText}),
                         [](const auto& info) { return std::string(info.param.name); });

// What new connections find on the hub's port is told once per change, for requests and
// streams alike; a connection whose owner cannot be told changes nothing.
TEST_F(UpstreamRaw, TellsWhatNewConnectionsFindOncePerChange) {
    RawHub hub([](auto& s, const std::string&) { RawHub::write(s, kEmpty200); });
    auto owners = std::make_shared<SettableSocketOwner>();
    auto o = fastOptions();
    o.socketOwners = owners;
    auto up = client(hub, o);
    std::vector<std::pair<int, bool>> told;
    up->setOnPortOwner([&](int port, bool otherUser) { told.emplace_back(port, otherUser); });
    auto stream = [&] {
        auto s = up->stream(request("GET", "/api/v1/stream"));
        return runCoroutine(io, collect(*s)).error;
    };

    owners->set(::geteuid() + 1);
    EXPECT_TRUE(sendFailure(io, *up));
    EXPECT_TRUE(stream());
    owners->set(std::nullopt);
    EXPECT_TRUE(sendFailure(io, *up));
    EXPECT_EQ(told, (std::vector<std::pair<int, bool>>{{hub.port(), true}}));

    owners->set(::geteuid());
    EXPECT_EQ(runCoroutine(io, up->send(request("GET", "/api/v1/x"))).status, 200);
    EXPECT_EQ(runCoroutine(io, up->send(request("GET", "/api/v1/x"))).status, 200);
    owners->set(::geteuid() + 1);
    EXPECT_TRUE(stream());
    EXPECT_EQ(told, (std::vector<std::pair<int, bool>>{
                        {hub.port(), true}, {hub.port(), false}, {hub.port(), true}}));
}

TEST(UpstreamPortOwner, APortWhereNothingListensIsToldAsFree) {
    asio::io_context io;
    const int port = testing_support::freeLoopbackPort();
    auto o = fastOptions();
    o.socketOwners = std::make_shared<SettableSocketOwner>();
    HubHTTPUpstream up(
        io.get_executor(), [port] { return "http://127.0.0.1:" + std::to_string(port); },
        [] { return std::optional<std::string>("tok"); }, o);
    std::vector<std::pair<int, bool>> told;
    up.setOnPortOwner([&](int p, bool otherUser) { told.emplace_back(p, otherUser); });
    EXPECT_TRUE(sendFailure(io, up));
    EXPECT_EQ(told, (std::vector<std::pair<int, bool>>{{port, false}}));
}

// Whether a program can listen on the loopback port now, without SO_REUSEADDR: a connection of
// ours left closing on the port (TIME_WAIT) keeps it from binding.
bool canListenOn(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool listening =
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd, 1) == 0;
    ::close(fd);
    return listening;
}

// While the hub is down, a new connection may leave from the hub's own port and meet itself;
// with or without the owner check, that is nobody listening, and it leaves the port free.
class UpstreamMeetingItself : public ::testing::TestWithParam<bool> {};

TEST_P(UpstreamMeetingItself, IsRefusedAndLeavesThePortToTheHub) {
    asio::io_context io;
    const int port = testing_support::freeLoopbackPort();
    auto o = fastOptions();
    o.sourcePort = static_cast<std::uint16_t>(port);
    if (!GetParam()) o.socketOwners = nullptr;
    HubHTTPUpstream up(
        io.get_executor(), [port] { return "http://127.0.0.1:" + std::to_string(port); },
        [] { return std::optional<std::string>("tok"); }, o);
    std::vector<std::pair<int, bool>> told;
    up.setOnPortOwner([&](int p, bool otherUser) { told.emplace_back(p, otherUser); });
    const auto failure = sendFailure(io, up);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), UpstreamError::Case::unreachable);
    EXPECT_EQ(failure->description(),
              boost::system::error_code(asio::error::connection_refused).message());
    EXPECT_EQ(told, (std::vector<std::pair<int, bool>>{{port, false}}));
    EXPECT_TRUE(canListenOn(port));
}

INSTANTIATE_TEST_SUITE_P(Table, UpstreamMeetingItself, ::testing::Bool(), [](const auto& info) {
    return info.param ? "owner_checked" : "owner_not_checked";
});

// Names this user as the owner of every connection, and runs `onAsk` as the given ask comes:
// a moment after a new connection was made and before anything is written to it.
class HookedSocketOwner final : public SocketOwners {
  public:
    HookedSocketOwner(int at, std::function<void()> onAsk) : at_(at), onAsk_(std::move(onAsk)) {}
    std::optional<uid_t> peerOwner(const TCPConnection&) const override {
        if (++asked_ == at_) onAsk_();
        return ::geteuid();
    }

  private:
    int at_;
    std::function<void()> onAsk_;
    mutable std::atomic<int> asked_{0};
};

// The hub closed the kept connection, so the request goes on a new one; the caller gives up
// while that one is made. Nothing of the request reaches the hub, and the next request is
// served.
TEST_F(UpstreamRaw, ACallerThatGaveUpBeforeTheWriteSendsNothingOnTheNewConnection) {
    for (const bool inCallersTask : placements) {
        SCOPED_TRACE(placementName(inCallersTask));
        RawHub hub([](auto& s, const std::string&) {
            RawHub::write(s, kEmpty200);
            s.close();
        });
        asio::cancellation_signal giveUp;
        auto o = fastOptions();
        o.socketOwners = std::make_shared<HookedSocketOwner>(
            2, [&] { giveUp.emit(asio::cancellation_type::terminal); });
        auto up = client(hub, o, inCallersTask);
        EXPECT_EQ(runCoroutine(io, up->send(request("GET", "/api/v1/a"))).status, 200);
        for (int wait = 0; wait < 400 && hub.ended() == 0; ++wait)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(hub.ended(), 1);

        std::optional<UpstreamError> failure;
        bool done = false;
        asio::co_spawn(io, up->send(request("POST", "/api/v1/b")),
                       asio::bind_cancellation_slot(giveUp.slot(),
                                                    [&](std::exception_ptr e, UpstreamResponse) {
                                                        try {
                                                            if (e) std::rethrow_exception(e);
                                                        } catch (const UpstreamError& error) {
                                                            failure = error;
                                                        }
                                                        done = true;
                                                    }));
        io.restart();
        while (!done && io.run_one() > 0) {
        }
        ASSERT_TRUE(done);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->kind(), UpstreamError::Case::unreachable);

        // The hub serves one connection after another: once the next request is answered, the
        // new connection has come and gone, with whatever was written to it.
        EXPECT_EQ(runCoroutine(io, up->send(request("GET", "/api/v1/c"))).status, 200);
        EXPECT_EQ(hub.connections(), 3);
        const auto seen = hub.requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].rfind("GET /api/v1/c ", 0), 0u);
    }
}

TEST(UpstreamForeignListener, AListenerOfUserNobodyGetsNothingWhileTheHubIsServed) {
    if (!test_ports::ForeignListener::canRun()) {
        GTEST_SKIP() << "only root can run a listener as another user";
    }
    const int port = testing_support::freeLoopbackPort();
    test_ports::ForeignListener foreign(static_cast<std::uint16_t>(port), true);
    RawHub hub([](auto& s, const std::string&) { RawHub::write(s, kEmpty200); });
    asio::io_context io;
    HubHTTPUpstream taken(
        io.get_executor(), [port] { return "http://127.0.0.1:" + std::to_string(port); },
        [] { return std::optional<std::string>("secret-token"); }, fastOptions());
    HubHTTPUpstream ours(
        io.get_executor(), [b = hub.base()] { return b; },
        [] { return std::optional<std::string>("secret-token"); }, fastOptions());

    for (int i = 0; i < 2; ++i) {
        const auto failure = sendFailure(io, taken);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->kind(), UpstreamError::Case::unreachable);
        auto stream = taken.stream(request("GET", "/api/v1/stream"));
        const auto got = runCoroutine(io, collect(*stream));
        ASSERT_TRUE(got.error.has_value());
        EXPECT_EQ(got.error->kind(), UpstreamError::Case::unreachable);
        // The hub of this user is served in between.
        EXPECT_EQ(runCoroutine(io, ours.send(request("GET", "/api/v1/x"))).status, 200);
    }
    EXPECT_EQ(foreign.received(), "");
    EXPECT_EQ(hub.requests().size(), 2u);
}

// ---- against a hostile hub program -----------------------------------------------------------

// A hub that sends data lines and never ends the event: the event's limit ends that stream as a
// broken one, while another stream of the same client is served before, during and after.
TEST(UpstreamHostileHub, AnEventThatNeverEndsEndsItsStreamAndTheOtherStreamGoesOn) {
    PythonPeer hub("kit/api/tests/endless_event_hub.py");
    asio::io_context io;
    auto o = fastOptions();
    o.maxEventBytes = 256 * 1024;
    HubHTTPUpstream up(
        io.get_executor(), [b = hub.base()] { return b; },
        [] { return std::optional<std::string>("tok"); }, o);

    auto calm = up.stream(request("GET", "/api/v1/stream", "calm"));
    EXPECT_EQ(runCoroutine(io, calm->next()), (std::optional<SSEEvent>{{"message", "before"}}));

    auto endless = up.stream(request("GET", "/api/v1/stream", "endless"));
    const auto got = runCoroutine(io, collect(*endless));
    EXPECT_TRUE(got.events.empty());
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->kind(), UpstreamError::Case::unreachable);

    // The hub marks the calm stream's events once it has seen the endless one cut off.
    const bool servedAfter = runCoroutine(io, [&]() -> asio::awaitable<bool> {
        while (auto ev = co_await calm->next()) {
            if (ev->data == "after") co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(servedAfter);
}

// ---- against the stand-in hub program ------------------------------------------------------

class UpstreamStandIn : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        hub = new StandInHub(std::map<std::string, std::string>{{"VORNO_HUB_PING_MS", "0"}});
    }
    static void TearDownTestSuite() {
        delete hub;
        hub = nullptr;
    }

    std::unique_ptr<HubHTTPUpstream> client(std::string token,
                                            HubHTTPUpstream::Options o = fastOptions()) {
        return std::make_unique<HubHTTPUpstream>(
            io.get_executor(), [b = hub->base()] { return b + "/"; },
            [token] { return std::optional<std::string>(token); }, o);
    }
    std::unique_ptr<HubHTTPUpstream> client() { return client(hub->token()); }

    Json control(const std::string& path, const Json& args = Json::object()) {
        UpstreamRequest r = request("POST", path);
        r.body = toBytes(args.dump());
        r.contentType = "application/json";
        const auto res = runCoroutine(io, client()->send(r));
        EXPECT_EQ(res.status, 200) << path;
        return Json::parse(res.body.begin(), res.body.end());
    }

    void TearDown() override {
        control("/_test/behave", {{"delay_ms", 0}, {"fail_status", 0}, {"ping_ms", 0}});
        // Once a test's clients are gone, none of its streams may be left open at the hub; a
        // stream left over would also throw off the next test's count.
        EXPECT_TRUE(runCoroutine(io, closedAtTheHub())) << "a stream was left open at the hub";
    }

    // The streams the stand-in hub counts as open.
    asio::awaitable<int> openStreams() {
        auto state = co_await client()->send(request("GET", "/_test/state"));
        co_return Json::parse(state.body.begin(), state.body.end())["streams"].get<int>();
    }

    // Whether the hub counts `count` open streams within a generous limit (waits that cannot
    // end would hang the whole test program).
    asio::awaitable<bool> hubHasStreams(int count) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (co_await openStreams() != count) {
            if (std::chrono::steady_clock::now() > until) co_return false;
            co_await sleepFor(10ms);
        }
        co_return true;
    }

    // Whether every stream is closed at the hub within the limit. The stand-in notices a
    // connection that its client closed only when it next writes to it, so each round gives it
    // an event to write.
    asio::awaitable<bool> closedAtTheHub() {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (co_await openStreams() != 0) {
            if (std::chrono::steady_clock::now() > until) co_return false;
            UpstreamRequest ev = request("POST", "/_test/event");
            ev.body = toBytes(R"({"data":"after"})");
            co_await client()->send(ev);
            co_await sleepFor(10ms);
        }
        co_return true;
    }

    static StandInHub* hub;
    asio::io_context io;
};
StandInHub* UpstreamStandIn::hub = nullptr;

TEST_F(UpstreamStandIn, PlainRequestsAndStatusesComeBackAsValues) {
    auto up = client();
    const auto status = runCoroutine(io, up->send(request("GET", "/api/v1/status")));
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.contentType, "application/json");
    EXPECT_EQ(Json::parse(status.body.begin(), status.body.end())["label"], "test hub");

    EXPECT_EQ(runCoroutine(io, up->send(request("GET", "/api/v1/nothing-here"))).status, 404);
    EXPECT_EQ(runCoroutine(io, client("wrong")->send(request("GET", "/api/v1/status"))).status,
              401);

    UpstreamRequest reg = request("POST", "/api/v1/devices");
    reg.body = toBytes(R"({"token":"abc","platform":"apns"})");
    reg.contentType = "application/json";
    EXPECT_EQ(runCoroutine(io, up->send(reg)).status, 200);
    const auto devices = runCoroutine(io, up->send(request("GET", "/api/v1/devices")));
    EXPECT_EQ(Json::parse(devices.body.begin(), devices.body.end())["devices"][0]["token"], "abc");
}

TEST_F(UpstreamStandIn, RequestsInTurnShareOneConnection) {
    auto up = client();
    auto connections = [&] {
        const auto state = runCoroutine(io, up->send(request("GET", "/_test/state")));
        return Json::parse(state.body.begin(), state.body.end())["connections"].get<int>();
    };
    const int before = connections();
    for (int i = 0; i < 5; ++i) {
        UpstreamRequest r = request(i % 2 ? "POST" : "GET", "/api/v1/devices");
        r.body = toBytes(R"({"token":"t","platform":"apns"})");
        r.contentType = "application/json";
        EXPECT_EQ(runCoroutine(io, up->send(r)).status, 200);
    }
    EXPECT_EQ(runCoroutine(io, up->send(request("GET", "/api/v1/nothing-here"))).status, 404);
    EXPECT_EQ(connections(), before);
}

TEST_F(UpstreamStandIn, AChangedBaseMovesToTheNewHubAndBack) {
    RawHub other([](auto& s, const std::string&) {
        RawHub::write(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nother");
    });
    std::mutex baseLock;
    std::string base = hub->base();
    HubHTTPUpstream up(
        io.get_executor(),
        [&] {
            std::lock_guard guard(baseLock);
            return base;
        },
        [] { return std::optional<std::string>(hub->token()); }, fastOptions());
    auto send = [&](const std::string& path) {
        return runCoroutine(io, up.send(request("GET", path)));
    };
    auto moveTo = [&](std::string to) {
        std::lock_guard guard(baseLock);
        base = std::move(to);
    };
    EXPECT_EQ(send("/api/v1/status").status, 200);
    moveTo(other.base());
    EXPECT_EQ(toString(send("/api/v1/status").body), "other");
    EXPECT_EQ(other.requests().size(), 1u);
    moveTo(hub->base());
    const auto status = send("/api/v1/status");
    EXPECT_EQ(Json::parse(status.body.begin(), status.body.end())["label"], "test hub");
    EXPECT_EQ(other.requests().size(), 1u);
}

TEST_F(UpstreamStandIn, OnlyForwardableHeadersReachTheHub) {
    UpstreamRequest r = request("GET", "/api/v1/echo");
    r.headers = {{"x-language", "ja"}, {"Cookie", "a=1"}, {"X-Machine", "1"}, {"X-Machine", "2"}};
    r.body = toBytes("not sent with GET");
    const auto res = runCoroutine(io, client()->send(r));
    const auto echo = Json::parse(res.body.begin(), res.body.end());
    EXPECT_EQ(echo["bodyLength"], 0);
    Json names = Json::array();
    for (const auto& h : echo["headers"])
        names.push_back(h[0]);
    EXPECT_EQ(names, Json({"Host", "x-language", "X-Machine", "Accept-Encoding"}));
    EXPECT_EQ(echo["headers"][2][1], "2");
}

TEST_F(UpstreamStandIn, ResponseOfExactlyTheLimitPassesOneByteMoreIsTooLarge) {
    // 48 MiB from a Python process can take a while on a loaded machine under the sanitizers.
    auto o = fastOptions();
    o.requestIdle = 60s;
    o.requestTotal = 120s;
    auto up = client(hub->token(), o);
    const std::string limit = std::to_string(HubHTTPUpstream::maxResponseBytes);
    const auto res = runCoroutine(io, up->send(request("GET", "/api/v1/blob", "bytes=" + limit)));
    EXPECT_EQ(res.body.size(), HubHTTPUpstream::maxResponseBytes);
    const std::string over = std::to_string(HubHTTPUpstream::maxResponseBytes + 1);
    try {
        runCoroutine(io, up->send(request("GET", "/api/v1/blob", "bytes=" + over)));
        FAIL() << "expected tooLarge";
    } catch (const UpstreamError& e) {
        EXPECT_EQ(e, UpstreamError::tooLarge());
    }
}

TEST_F(UpstreamStandIn, SlowHubTimesOut) {
    control("/_test/behave", {{"delay_ms", 300}});
    auto o = fastOptions();
    o.requestIdle = 50ms;
    try {
        runCoroutine(io, client(hub->token(), o)->send(request("GET", "/api/v1/status")));
        FAIL() << "expected unreachable";
    } catch (const UpstreamError& e) {
        EXPECT_EQ(e.kind(), UpstreamError::Case::unreachable);
    }
}

TEST_F(UpstreamStandIn, StreamDeliversEventsAndEndsWhenTheHubCloses) {
    auto up = client();
    auto stream = up->stream(request("GET", "/api/v1/stream", "delta=1"));
    auto got = runCoroutine(io, [&]() -> asio::awaitable<Collected> {
        // Wait until the hub has the stream open, then have it send and close.
        if (!co_await hubHasStreams(1)) co_return Collected{};
        for (const Json& ev : {Json{{"event", "update"}, {"data", "one\ntwo"}},
                               Json{{"raw", ": comment\nid: 1\ndata: three\n\n"}}}) {
            UpstreamRequest r = request("POST", "/_test/event");
            r.body = toBytes(ev.dump());
            co_await client()->send(r);
        }
        co_await client()->send(request("POST", "/_test/close-streams"));
        co_return co_await collect(*stream);
    }());
    EXPECT_EQ(got.events, (std::vector<SSEEvent>{{"update", "one\ntwo"}, {"message", "three"}}));
    EXPECT_FALSE(got.error.has_value());
}

TEST_F(UpstreamStandIn, StreamPingsKeepAnIdleStreamAlive) {
    control("/_test/behave", {{"ping_ms", 20}});
    auto o = fastOptions();
    o.streamIdle = 2s;
    auto up = client(hub->token(), o);
    auto stream = up->stream(request("GET", "/api/v1/stream", "delta=1"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(runCoroutine(io, stream->next()), (std::optional<SSEEvent>{{"ping", "{}"}}));
    }
}

TEST_F(UpstreamStandIn, SilentStreamFailsAtTheIdleLimit) {
    auto o = fastOptions();
    o.streamIdle = 100ms;
    auto up = client(hub->token(), o);
    auto stream = up->stream(request("GET", "/api/v1/stream", "delta=1"));
    const auto got = runCoroutine(io, collect(*stream));
    EXPECT_TRUE(got.events.empty());
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->kind(), UpstreamError::Case::unreachable);
}

TEST_F(UpstreamStandIn, StreamRefusedWithAStatusYieldsNothing) {
    auto wrong = client("wrong");
    auto refused = wrong->stream(request("GET", "/api/v1/stream"));
    const auto got = runCoroutine(io, collect(*refused));
    EXPECT_TRUE(got.events.empty());
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(*got.error, UpstreamError::badStatus(401));

    control("/_test/behave", {{"fail_status", 503}});
    auto up = client();
    auto failing = up->stream(request("GET", "/api/v1/stream"));
    EXPECT_EQ(runCoroutine(io, collect(*failing)).error, UpstreamError::badStatus(503));
}

TEST_F(UpstreamStandIn, DroppingTheStreamClosesItAtTheHub) {
    auto up = client();
    auto stream = up->stream(request("GET", "/api/v1/stream", "delta=1"));
    ASSERT_TRUE(runCoroutine(io, hubHasStreams(1)));
    stream.reset();  // the consumer stops
    EXPECT_TRUE(runCoroutine(io, closedAtTheHub()));
}

}  // namespace
}  // namespace veltrimora
