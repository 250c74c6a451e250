#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "kit/http/byte_stream_await.hpp"
#include "kit/http/http_server.hpp"
#include "kit/http/thread_loops.hpp"
#include "loopback.hpp"

namespace veltrimora {
namespace http_server_test {

using namespace std::chrono_literals;
using testing::eventually;
using testing::parseResponses;
using testing::RawClient;

// A door a handler waits at until the test opens it.
struct Gate {
    Gate() {
        auto [w, r] = ByteStream::make(1);
        writer = w;
        reader = r;
    }
    void open() { writer.finish(); }
    boost::asio::awaitable<void> wait() { co_await nextBlock(reader); }
    ByteStream::Writer writer = ByteStream::make(1).first;
    ByteStream::Reader reader = ByteStream::make(1).second;
};

class ServerTest : public ::testing::Test {
  protected:
    void startWith(HTTPHandler handler, HTTPServerLimits limits = {{1024, 4096}},
                   std::chrono::milliseconds idle = 20s, std::size_t maxConnections = 16,
                   HTTPServer::Bind bind = HTTPServer::Bind::loopback) {
        server = std::make_unique<HTTPServer>(io.executor(), 0, bind, limits, idle, maxConnections,
                                              std::nullopt, std::move(handler));
        if (loops) server->setConnectionLoops(loops->executors());
        port = testing::startAndWait(*server);
    }
    void TearDown() override {
        if (server) server->stop();
    }
    // The bodies being received share one budget, and those from one address a part of it,
    // both counted in announced bytes from the head on: a body that finds no room is answered
    // 503 "busy" at its head (one over the size limit 413), and the room comes back when a body
    // is whole or its connection ends.
    void bodiesShareOneBudget();
    void pipelinedRequestsAnsweredAtOnce();
    // Waits until every connection loop has finished the work it was doing when called.
    void settleLoops() const {
        if (!loops) return;
        for (const auto& loop : loops->executors()) {
            std::promise<void> done;
            boost::asio::post(loop, [&done] { done.set_value(); });
            done.get_future().wait();
        }
    }

    testing::IOThread io;
    // Loops of their own for the connections, when the test gives them; outlive the server.
    std::unique_ptr<ThreadLoops> loops;
    std::shared_ptr<testing::Recorder> recorder = std::make_shared<testing::Recorder>();
    std::unique_ptr<HTTPServer> server;
    std::uint16_t port = 0;
};

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrderOneAtATime) {
    auto gate = std::make_shared<Gate>();
    auto firstDone = std::make_shared<std::atomic<bool>>(false);
    auto secondSawFirstDone = std::make_shared<std::atomic<bool>>(false);
    startWith([=, this](HTTPRequest request) -> boost::asio::awaitable<HTTPReply> {
        recorder->add(request);
        if (request.target == "/one") {
            co_await gate->wait();
            firstDone->store(true);
        } else if (request.target == "/two") {
            secondSawFirstDone->store(firstDone->load());
        }
        co_return HTTPResponse{200, {}, toBytes(request.target)};
    });

    RawClient client(port);
    client.send("GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return recorder->count() >= 1; }));
    std::this_thread::sleep_for(50ms);  // room for a wrong second handler to start early
    EXPECT_EQ(recorder->count(), 1u);
    gate->open();

    auto responses = parseResponses(client.readUntil("/two"));
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].body, "/one");
    EXPECT_EQ(responses[0].header("Connection"), "keep-alive");
    EXPECT_EQ(responses[0].header("Cache-Control"), "no-store");
    EXPECT_EQ(responses[1].body, "/two");
    EXPECT_TRUE(secondSawFirstDone->load());

    client.send("GET /three HTTP/1.1\r\nConnection: close\r\n\r\n");
    auto last = parseResponses(client.readToEnd());
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].header("Connection"), "close");
}

// A handler that answers without waiting runs inside the read that brought its request; the
// requests behind it in the same read must still be answered one at a time, in order.
void ServerTest::pipelinedRequestsAnsweredAtOnce() {
    startWith([](HTTPRequest request) -> boost::asio::awaitable<HTTPReply> {
        co_return HTTPResponse{200, {}, toBytes(request.target)};
    });
    RawClient client(port);
    std::string wire;
    for (int i = 1; i <= 6; ++i)
        wire += "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
    client.send(wire);
    const auto responses = parseResponses(client.readUntil("/6"));
    ASSERT_EQ(responses.size(), 6u);
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(responses[static_cast<std::size_t>(i - 1)].body, "/" + std::to_string(i));
}

TEST_F(ServerTest, PipelinedRequestsAnsweredAtOnceComeBackInOrder) {
    pipelinedRequestsAnsweredAtOnce();
}

TEST_F(ServerTest, RequestSplitAcrossManyReads) {
    startWith([](HTTPRequest request) -> boost::asio::awaitable<HTTPReply> {
        co_return HTTPResponse{200, {}, request.body};
    });
    RawClient client(port);
    const std::string wire = "POST /e2e HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789";
    for (char c : wire)
        client.send(std::string(1, c));
    auto responses = parseResponses(client.readUntil("0123456789"));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].body, "0123456789");
}

// Replies far larger than the socket's buffer go out partly at once and partly later, while the
// reader lags behind; every byte must arrive, in order, and the connection carry on.
TEST_F(ServerTest, LargeRepliesArriveWholeToALaggingReader) {
    auto pattern = [](std::size_t size) {
        std::string body(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
        return body;
    };
    const std::string big = pattern(6 * 1024 * 1024 + 5);
    startWith([&](HTTPRequest request) -> boost::asio::awaitable<HTTPReply> {
        co_return HTTPResponse{200, {}, toBytes(request.target == "/big" ? big : "small")};
    });
    RawClient client(port);
    client.send("GET /big HTTP/1.1\r\n\r\nGET /small HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(200ms);  // the socket's buffers fill up meanwhile
    auto responses = parseResponses(client.readUntil("small"));
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_TRUE(responses[0].body == big) << "the large body arrived changed";
    EXPECT_EQ(responses[1].body, "small");
    client.send("GET /small HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(parseResponses(client.readToEnd()).size(), 1u);
}

// A handler still at work is cancelled when its client goes away or the server stops.
class HandlerCancelled : public ServerTest, public ::testing::WithParamInterface<bool> {};
TEST_P(HandlerCancelled, WhenThePeerLeavesOrTheServerStops) {
    const bool serverStops = GetParam();
    auto gate = std::make_shared<Gate>();
    auto started = std::make_shared<std::atomic<int>>(0);
    auto sawCancellation = std::make_shared<std::atomic<bool>>(false);
    startWith([=](HTTPRequest) -> boost::asio::awaitable<HTTPReply> {
        ++*started;
        co_await gate->wait();  // only a cancellation ends this wait
        auto state = co_await boost::asio::this_coro::cancellation_state;
        sawCancellation->store(state.cancelled() != boost::asio::cancellation_type::none);
        co_return HTTPResponse{200, {}, {}};
    });
    RawClient client(port);
    client.send("GET /wait HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return started->load() == 1; }));
    if (serverStops) {
        server->stop();
    } else {
        client.shutdownWrite();
    }
    EXPECT_TRUE(eventually([&] { return sawCancellation->load(); }));
    EXPECT_EQ(started->load(), 1);
}
INSTANTIATE_TEST_SUITE_P(PeerGoneOrServerStopped, HandlerCancelled, ::testing::Bool());

// A cancelled handler that waits once more is ended there, as a task of its own would be: the
// client that left gets no reply written after it.
TEST_F(ServerTest, ACancelledHandlerIsEndedAtItsNextWait) {
    auto gate = std::make_shared<Gate>();
    auto started = std::make_shared<std::atomic<int>>(0);
    startWith([=](HTTPRequest) -> boost::asio::awaitable<HTTPReply> {
        ++*started;
        co_await gate->wait();  // only a cancellation ends this wait
        co_await gate->wait();
        co_return HTTPResponse{200, {}, toBytes("late")};
    });
    RawClient client(port);
    client.send("GET /wait HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return started->load() == 1; }));
    client.shutdownWrite();
    EXPECT_EQ(client.readToEnd(), "");
}

struct KeepAliveCase {
    const char* name;
    const char* request;
    const char* connection;
    bool closes;
};
void PrintTo(const KeepAliveCase& c, std::ostream* os) {
    *os << c.name;
}

class ServerKeepAlive : public ServerTest, public ::testing::WithParamInterface<KeepAliveCase> {};
TEST_P(ServerKeepAlive, FollowsTheRequest) {
    startWith(testing::echoHandler(recorder));
    RawClient client(port);
    client.send(GetParam().request);
    auto wire = GetParam().closes ? client.readToEnd() : client.readUntil("/k");
    auto responses = parseResponses(wire);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].header("Connection"), GetParam().connection);
    if (!GetParam().closes) {
        client.send("GET /again HTTP/1.1\r\n\r\n");
        EXPECT_EQ(parseResponses(client.readUntil("/again")).size(), 1u);
    }
}
INSTANTIATE_TEST_SUITE_P(
    Table, ServerKeepAlive,
    ::testing::Values(
        KeepAliveCase{"Http11", "GET /k HTTP/1.1\r\n\r\n", "keep-alive", false},
        KeepAliveCase{"Http10", "GET /k HTTP/1.0\r\n\r\n", "close", true},
        KeepAliveCase{"Http10KeepAlive", "GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                      "keep-alive", false},
        KeepAliveCase{"Close", "GET /k HTTP/1.1\r\nConnection: close\r\n\r\n", "close", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    std::string request;
    int status;
    const char* code;
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class ServerRefuses : public ServerTest, public ::testing::WithParamInterface<RefusalCase> {};
TEST_P(ServerRefuses, WithErrorReplyAndClose) {
    startWith(testing::echoHandler(recorder));
    RawClient client(port);
    // A valid request behind the bad one must never be answered.
    client.send(GetParam().request + "GET /after HTTP/1.1\r\n\r\n");
    auto wire = client.readToEnd();
    auto responses = parseResponses(wire);
    ASSERT_EQ(responses.size(), 1u) << wire;
    EXPECT_EQ(responses[0].status, GetParam().status);
    EXPECT_EQ(responses[0].body,
              std::string(R"({"error":")") + GetParam().code + R"(","ok":false})");
    EXPECT_EQ(responses[0].header("Connection"), "close");
    EXPECT_EQ(responses[0].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(recorder->count(), 0u);
}
INSTANTIATE_TEST_SUITE_P(
    Table, ServerRefuses,
    ::testing::Values(
        RefusalCase{"BadMethod", "get / HTTP/1.1\r\n\r\n", 400, "bad_request"},
        RefusalCase{"BadTarget", "GET * HTTP/1.1\r\n\r\n", 400, "bad_request"},
        RefusalCase{"ObsFold", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400, "bad_request"},
        RefusalCase{"HeadTooLarge", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a'), 431,
                    "header_too_large"},
        RefusalCase{"BodyTooLarge", "POST / HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", 413,
                    "too_large"},
        RefusalCase{"LengthRequired", "POST / HTTP/1.1\r\n\r\n", 411, "length_required"},
        RefusalCase{"Chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501,
                    "not_implemented"},
        RefusalCase{"Version", "GET / HTTP/2.0\r\n\r\n", 505, "http_version"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, BufferBeyondAnyRequestIsCutOffWithoutReply) {
    auto gate = std::make_shared<Gate>();
    startWith(
        [=, this](HTTPRequest request) -> boost::asio::awaitable<HTTPReply> {
            recorder->add(request);
            co_await gate->wait();
            co_return HTTPResponse{200, {}, {}};
        },
        HTTPServerLimits{{64, 100}});
    RawClient client(port);
    client.send("GET /slow HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return recorder->count() == 1; }));
    // While the first request waits, more than maxHeader + maxBody + 4 bytes pile up.
    client.send(std::string(169, 'x'));
    EXPECT_TRUE(client.closedByPeer());
}

TEST_F(ServerTest, IdleClientIsClosedButABusyOneIsNot) {
    auto gate = std::make_shared<Gate>();
    startWith(
        [=, this](HTTPRequest request) -> boost::asio::awaitable<HTTPReply> {
            recorder->add(request);
            co_await gate->wait();
            co_return HTTPResponse{200, {}, toBytes("late")};
        },
        {{1024, 4096}}, 150ms);

    RawClient silent(port);
    EXPECT_TRUE(silent.closedByPeer());

    RawClient busy(port);
    busy.send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return recorder->count() == 1; }));
    std::this_thread::sleep_for(450ms);  // the idle time passes while the handler works
    gate->open();
    auto responses = parseResponses(busy.readUntil("late"));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].header("Connection"), "keep-alive");
    EXPECT_TRUE(busy.closedByPeer());  // idle again after the reply
}

// A body may arrive slowly, far beyond the idle time in all, while it keeps to the floor rate
// (here 10 bytes a second: 3.5 s for this body).
TEST_F(ServerTest, SlowBodyWithinItsTimeAtTheFloorRateIsServed) {
    startWith(
        [](HTTPRequest request) -> boost::asio::awaitable<HTTPReply> {
            co_return HTTPResponse{200, {}, request.body};
        },
        {{1024, 4096}, 10}, 600ms);
    RawClient client(port);
    const std::string body = "slowly-but-surely-and-steadily-sent";
    client.send("POST /e2e HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n");
    for (char c : body) {
        client.send(std::string(1, c));
        std::this_thread::sleep_for(40ms);  // about 1.4 s in all, far beyond the idle time
    }
    auto responses = parseResponses(client.readUntil("sent"));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].body, body);
}

// On a server with room the floor rate does not apply: a body far slower than it is served as
// long as each byte comes within the idle time. One that falls silent for the idle time is
// answered 408 "timeout", not closed without a word; another client is served meanwhile.
TEST_F(ServerTest, SlowBodyIsServedWithRoomAndASilentOneIsAnswered408) {
    // 40 bytes at 50 a second against a floor of 1000: 0.8 s, where the old floor gave 0.34 s.
    startWith(testing::echoHandler(recorder), {{1024, 4096}, 1000}, 300ms);
    RawClient slow(port);
    slow.send("POST /slow HTTP/1.1\r\nContent-Length: 40\r\n\r\n");
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(slow.trySend("x")) << i;
    }
    auto served = parseResponses(slow.readUntil("/slow"));
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].status, 200);

    RawClient silent(port);
    silent.send("POST /silent HTTP/1.1\r\nContent-Length: 200\r\n\r\nxxxxxxxxxx");
    RawClient other(port);
    other.send("GET /other HTTP/1.1\r\nConnection: close\r\n\r\n");
    auto others = parseResponses(other.readToEnd());
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].body, "/other");
    auto answered = parseResponses(silent.readToEnd());
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].status, 408);
    EXPECT_EQ(answered[0].body, R"({"error":"timeout","ok":false})");
    EXPECT_EQ(recorder->count(), 2u);
}

// The connections on two loops of their own, as the application's LAN server has them.
class ServerOnLoopsTest : public ServerTest {
  protected:
    ServerOnLoopsTest() { loops = std::make_unique<ThreadLoops>(2); }

    // The threads of the loops.
    std::set<std::thread::id> loopThreads() const {
        std::set<std::thread::id> threads;
        for (const auto& loop : loops->executors()) {
            std::promise<std::thread::id> id;
            boost::asio::post(loop, [&id] { id.set_value(std::this_thread::get_id()); });
            threads.insert(id.get_future().get());
        }
        return threads;
    }
};

TEST_F(ServerOnLoopsTest, PipelinedRequestsAnsweredAtOnceComeBackInOrder) {
    pipelinedRequestsAnsweredAtOnce();
}

TEST_F(ServerOnLoopsTest, ConnectionsTakeTheLoopsInTurnAndStayOnTheirOwn) {
    struct Seen {
        std::mutex lock;
        std::map<std::string, std::set<std::thread::id>> threads;  // by the target's first letter
    };
    auto seen = std::make_shared<Seen>();
    startWith([seen](HTTPRequest request) -> boost::asio::awaitable<HTTPReply> {
        {
            std::lock_guard guard(seen->lock);
            seen->threads[request.target.substr(1, 1)].insert(std::this_thread::get_id());
        }
        co_return HTTPResponse{200, {}, toBytes(request.target)};
    });
    RawClient a(port);
    RawClient b(port);
    for (int i = 0; i < 3; ++i) {
        for (auto* client : {&a, &b}) {
            const std::string target = std::string(client == &a ? "/a" : "/b") + std::to_string(i);
            client->send("GET " + target + " HTTP/1.1\r\n\r\n");
            ASSERT_EQ(parseResponses(client->readUntil(target)).size(), 1u);
        }
    }
    std::lock_guard guard(seen->lock);
    ASSERT_EQ(seen->threads["a"].size(), 1u);
    ASSERT_EQ(seen->threads["b"].size(), 1u);
    const std::set<std::thread::id> used{*seen->threads["a"].begin(), *seen->threads["b"].begin()};
    EXPECT_EQ(used, loopThreads());
}

TEST_F(ServerOnLoopsTest, SurplusConnectionIsClosedAtOnceAndTheSlotComesBack) {
    startWith(testing::echoHandler(recorder), {{1024, 4096}}, 20s, 2);
    auto first = std::make_unique<RawClient>(port);
    RawClient second(port);
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 2; }));
    RawClient surplus(port);
    // Told that the server is busy, not down, and closed.
    const std::string refusal = surplus.readToEnd();
    EXPECT_EQ(refusal.rfind("HTTP/1.1 503 ", 0), 0u) << refusal;
    EXPECT_NE(refusal.find("\r\nRetry-After: 2\r\n"), std::string::npos) << refusal;

    first.reset();
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 1; }));
    RawClient third(port);
    third.send("GET /third HTTP/1.1\r\n\r\n");
    EXPECT_EQ(parseResponses(third.readUntil("/third")).size(), 1u);
}

TEST_F(ServerOnLoopsTest, StopClosesTheConnectionsOnTheirLoops) {
    auto gate = std::make_shared<Gate>();
    startWith([gate](HTTPRequest) -> boost::asio::awaitable<HTTPReply> {
        co_await gate->wait();
        co_return HTTPResponse{200, {}, toBytes("late")};
    });
    RawClient idle(port);
    RawClient waiting(port);
    waiting.send("GET /wait HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 2; }));
    server->stop();
    EXPECT_EQ(server->connectionCount(), 0u);
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_TRUE(parseResponses(waiting.readToEnd()).empty());
    gate->open();
}

void ServerTest::bodiesShareOneBudget() {
    HTTPServerLimits limits{{1024, 4096}, 65536, 6000};
    limits.addressBodyBudget = 4500;
    limits.rateWindow = std::chrono::hours(1);  // every body here keeps up: none is cut
    startWith(testing::echoHandler(recorder), limits);
    const auto post = [](std::size_t length) {
        return "POST /body HTTP/1.1\r\nContent-Length: " + std::to_string(length) +
               "\r\nConnection: close\r\n\r\n";
    };
    // Sends the head and `sent` bytes of a body after a request that is answered first: the
    // body's head is taken in the turn that writes that reply, on the server's strand before
    // any other connection's turn, on a loop of its own once that loop has finished it. Answers
    // what was read, which may hold a refusal after that reply.
    const auto begin = [&](RawClient& client, std::size_t length, std::size_t sent) {
        client.send("GET /ready HTTP/1.1\r\n\r\n" + post(length) + std::string(sent, 'b'));
        std::string wire = client.readUntil("/ready");
        settleLoops();
        return wire;
    };
    // Refused at the head: the client learns it before it sends any of the body.
    const auto refusedBusy = [](RawClient& client, const std::string& before) {
        auto responses = parseResponses(before + client.readToEnd());
        if (responses.size() != 2) return false;
        EXPECT_EQ(responses[1].body, R"({"error":"busy","ok":false})");
        EXPECT_EQ(responses[1].header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(responses[1].header("Retry-After"), "2");
        EXPECT_EQ(responses[1].header("Connection"), "close");
        return responses[1].status == 503;
    };
    const auto finishes = [](RawClient& client, std::size_t rest) {
        if (!client.trySend(std::string(rest, 'r'))) return false;
        auto responses = parseResponses(client.readToEnd());
        return responses.size() == 1 && responses[0].status == 200 && responses[0].body == "/body";
    };

    // 4000 announced from 127.0.0.1 take 4000, however little of them came.
    RawClient holder(port, "127.0.0.1", "127.0.0.1");
    begin(holder, 4000, 10);
    {
        RawClient fits(port, "127.0.0.1", "127.0.0.3");
        begin(fits, 2000, 1500);
        EXPECT_TRUE(finishes(fits, 500));
    }
    // Over the address's part, then over the budget: no room for now.
    {
        RawClient sameAddress(port, "127.0.0.1", "127.0.0.1");
        EXPECT_TRUE(refusedBusy(sameAddress, begin(sameAddress, 1000, 0)));
        RawClient overAll(port, "127.0.0.1", "127.0.0.4");
        EXPECT_TRUE(refusedBusy(overAll, begin(overAll, 2001, 0)));
    }
    // A body over the size limit is refused at its head, whatever room there is.
    {
        RawClient tooLarge(port, "127.0.0.1", "127.0.0.4");
        tooLarge.send(post(4097));
        auto responses = parseResponses(tooLarge.readToEnd());
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].status, 413);
        EXPECT_EQ(responses[0].body, R"({"error":"too_large","ok":false})");
    }

    // The held body completes: its room is free again, for its address as well.
    EXPECT_TRUE(finishes(holder, 3990));
    {
        RawClient again(port, "127.0.0.1", "127.0.0.1");
        begin(again, 4000, 3500);
        EXPECT_TRUE(finishes(again, 500));
    }

    // A client that leaves half-way gives its room back too.
    {
        RawClient leaver(port, "127.0.0.1", "127.0.0.1");
        begin(leaver, 4000, 4000 - 1);
    }
    EXPECT_TRUE(eventually([&] {
        RawClient client(port, "127.0.0.1", "127.0.0.1");
        begin(client, 4000, 3000);
        return finishes(client, 1000);
    }));
}

// While the room is short, a body that fell behind the floor rate gives its room to a newcomer
// and is told so (408 "timeout"); the newcomer's body is read and answered.
TEST_F(ServerTest, ABodyBehindTheFloorGivesItsRoomAndIsAnswered408) {
    HTTPServerLimits limits{{1024, 4096}, 65536, 6000};
    limits.rateWindow = 0ms;  // no body keeps up here
    startWith(testing::echoHandler(recorder), limits);
    RawClient laggard(port, "127.0.0.1", "127.0.0.2");
    // Its head is read in the turn that writes the first reply.
    laggard.send(
        "GET /ready HTTP/1.1\r\n\r\nPOST /laggard HTTP/1.1\r\nContent-Length: 4000\r\n\r\nxx");
    const std::string before = laggard.readUntil("/ready");
    RawClient newcomer(port, "127.0.0.1", "127.0.0.3");
    newcomer.send("POST /newcomer HTTP/1.1\r\nContent-Length: 4000\r\nConnection: close\r\n\r\n" +
                  std::string(4000, 'n'));
    auto served = parseResponses(newcomer.readToEnd());
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].status, 200);
    auto cut = parseResponses(before + laggard.readToEnd());
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[1].status, 408);
    EXPECT_EQ(cut[1].body, R"({"error":"timeout","ok":false})");
}

TEST_F(ServerTest, BodiesBeingReceivedShareOneBudget) {
    bodiesShareOneBudget();
}

TEST_F(ServerOnLoopsTest, BodiesBeingReceivedShareOneBudget) {
    bodiesShareOneBudget();
}

// Bytes that a client sends ahead while its request is handled take no body room: another
// client's body finds all of it, past one read's worth they wait in the client's socket, and once
// the request is answered they are all read and answered in turn, each body taking its room then.
TEST_F(ServerTest, BytesSentAheadOfAHandledRequestWaitAndTakeNoRoom) {
    auto gate = std::make_shared<Gate>();
    startWith(
        [=, this](HTTPRequest request) -> boost::asio::awaitable<HTTPReply> {
            recorder->add(request);
            if (request.target == "/held") co_await gate->wait();
            co_return HTTPResponse{200, {}, toBytes(request.target)};
        },
        {{1024, 200000}, 65536, 200000});
    const auto post = [](const std::string& target, std::size_t length) {
        return "POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(length) +
               "\r\n\r\n" + std::string(length, 'a');
    };

    RawClient ahead(port, "127.0.0.1", "127.0.0.1");
    ahead.send("GET /held HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return recorder->count() == 1; }));
    // Far more than one read: the rest stays in the socket.
    std::thread sender([&] { ahead.send(post("/ahead-1", 150000) + post("/ahead-2", 150000)); });
    {
        RawClient other(port, "127.0.0.1", "127.0.0.2");
        other.send(post("/other", 199000) + "");
        auto responses = parseResponses(other.readUntil("/other"));
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].status, 200);
    }
    gate->open();
    auto responses = parseResponses(ahead.readUntil("/ahead-2"));
    sender.join();
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_EQ(responses[1].body, "/ahead-1");
    EXPECT_EQ(responses[2].body, "/ahead-2");
    std::lock_guard guard(recorder->lock);
    ASSERT_EQ(recorder->requests.size(), 4u);
    EXPECT_EQ(recorder->requests[3].body, Bytes(150000, 'a'));
}

TEST_F(ServerTest, HeadMustBeCompleteWithinTheIdleTimeOfItsFirstByte) {
    startWith(testing::echoHandler(recorder), {{1024, 4096}}, 600ms);
    RawClient client(port);
    // The first request, and the first bytes of the next, come at once; the rest of that head
    // then trickles in, each byte well within the idle time.
    client.send("GET /first HTTP/1.1\r\n\r\nGET /sec");
    EXPECT_EQ(parseResponses(client.readUntil("/first")).size(), 1u);
    bool cut = false;
    for (int i = 0; i < 200 && !cut; ++i) {
        std::this_thread::sleep_for(40ms);
        cut = client.closedNow() || !client.trySend("o");
    }
    EXPECT_TRUE(cut);
    EXPECT_EQ(recorder->count(), 1u);
}

// A stream reply fed by the test through the writer it hands out.
struct StreamFixture {
    explicit StreamFixture(std::size_t limit = 8, bool chunked = true) : chunked(chunked) {
        auto [w, r] = ByteStream::make(limit);
        writer = std::make_shared<ByteStream::Writer>(w);
        reader = std::make_shared<ByteStream::Reader>(r);
    }
    HTTPHandler handler() {
        return [this](HTTPRequest) -> boost::asio::awaitable<HTTPReply> {
            auto body = std::move(*reader);
            co_return HTTPStreamReply{
                200, {{"Content-Type", "application/x-ndjson"}}, chunked, std::move(body), [this] {
                    ++onEndCalls;
                }};
        };
    }
    bool chunked;
    std::shared_ptr<ByteStream::Writer> writer;
    std::shared_ptr<ByteStream::Reader> reader;
    std::atomic<int> onEndCalls{0};
};

constexpr const char* kStreamRequest = "POST /e2e/stream HTTP/1.1\r\nContent-Length: 0\r\n\r\n";

class StreamFraming : public ServerTest, public ::testing::WithParamInterface<bool> {};
TEST_P(StreamFraming, SkipsEmptyBlocksAndEndsOnce) {
    const bool chunked = GetParam();
    StreamFixture stream(8, chunked);
    for (const char* block : {"ab", "", "cde"})
        stream.writer->yield(toBytes(block));
    stream.writer->finish();
    startWith(stream.handler());
    RawClient client(port);
    client.send(kStreamRequest);
    auto wire = client.readToEnd();
    auto headEnd = wire.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    auto head = wire.substr(0, headEnd + 4);
    EXPECT_EQ(head.find("Content-Length"), std::string::npos);
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Transfer-Encoding: chunked") != std::string::npos, chunked);
    EXPECT_EQ(wire.substr(headEnd + 4), chunked ? "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n" : "abcde");
    EXPECT_TRUE(eventually([&] { return stream.onEndCalls == 1; }));
}
INSTANTIATE_TEST_SUITE_P(ChunkedAndRaw, StreamFraming, ::testing::Bool());

TEST_F(ServerTest, StreamProducerIsPacedByTheReader) {
    constexpr int kBlocks = 32;
    constexpr std::size_t kBlockSize = 1 << 20;
    StreamFixture stream(2);
    startWith(stream.handler());
    std::atomic<int> produced{0};
    std::thread producer([&] {
        for (int i = 0; i < kBlocks; ++i) {
            std::promise<bool> room;
            stream.writer->whenRoom([&](bool ok) { room.set_value(ok); });
            if (!room.get_future().get()) return;
            stream.writer->yield(Bytes(kBlockSize, static_cast<std::uint8_t>('a' + i % 26)));
            ++produced;
        }
        stream.writer->finish();
    });

    RawClient client(port);
    client.send(kStreamRequest);
    ASSERT_TRUE(eventually([&] { return produced >= 3; }));
    std::this_thread::sleep_for(300ms);
    // 32 MiB cannot all be taken while nobody reads: socket buffers and the stream's two
    // blocks hold far less.
    EXPECT_LT(produced.load(), kBlocks);

    auto wire = client.readToEnd();
    producer.join();
    EXPECT_EQ(produced.load(), kBlocks);
    auto at = wire.find("\r\n\r\n") + 4;
    for (int i = 0; i < kBlocks; ++i) {
        ASSERT_EQ(wire.substr(at, 8), "100000\r\n") << "block " << i;
        at += 8;
        ASSERT_EQ(wire.substr(at, kBlockSize), std::string(kBlockSize, 'a' + i % 26));
        at += kBlockSize + 2;
    }
    EXPECT_EQ(wire.substr(at), "0\r\n\r\n");
}

// The stream ends without its terminator when the peer goes away or the server stops.
class StreamCutOff : public ServerTest, public ::testing::WithParamInterface<bool> {};
TEST_P(StreamCutOff, EndsWithoutTerminatorAndCallsOnEndOnce) {
    const bool serverStops = GetParam();
    StreamFixture stream;
    std::atomic<int> terminations{0};
    stream.writer->setOnTermination([&] { ++terminations; });
    startWith(stream.handler());
    RawClient client(port);
    client.send(kStreamRequest);
    stream.writer->yield(toBytes("a"));
    client.readUntil("1\r\na\r\n");

    if (serverStops) {
        server->stop();
    } else {
        client.shutdownWrite();
    }
    EXPECT_EQ(client.readToEnd(), "");
    EXPECT_TRUE(eventually([&] { return stream.onEndCalls == 1; }));
    EXPECT_TRUE(eventually([&] { return terminations == 1; }));
    EXPECT_EQ(stream.writer->yield(toBytes("b")), ByteStream::YieldResult::terminated);
}
INSTANTIATE_TEST_SUITE_P(PeerGoneOrServerStopped, StreamCutOff, ::testing::Bool());

// A client that never reads its reply, whole or streamed: once the socket takes nothing for the
// idle time its connection ends, the reply's memory with it (a stream's producer learns that
// its reader is gone), while another client is served meanwhile.
class NeverReadingClient : public ServerTest, public ::testing::WithParamInterface<bool> {};
TEST_P(NeverReadingClient, IsCutOffWhileOthersAreServed) {
    const bool streamed = GetParam();
    const std::string big(16 << 20, 'z');  // far beyond what the sockets' buffers take
    StreamFixture stream(2);
    const HTTPHandler streamHandler = stream.handler();
    startWith(
        [&](HTTPRequest request) -> boost::asio::awaitable<HTTPReply> {
            if (request.target == "/stream") co_return co_await streamHandler(std::move(request));
            if (request.target == "/big") co_return HTTPResponse{200, {}, toBytes(big)};
            co_return HTTPResponse{200, {}, toBytes(request.target)};
        },
        {{1024, 4096}}, 500ms);
    std::thread producer;
    if (streamed) {
        producer = std::thread([&] {
            for (;;) {
                std::promise<bool> room;
                stream.writer->whenRoom([&](bool ok) { room.set_value(ok); });
                if (!room.get_future().get()) return;
                stream.writer->yield(Bytes(1 << 20, 'e'));
            }
        });
    }

    RawClient stalled(port);
    stalled.send(streamed ? "GET /stream HTTP/1.1\r\n\r\n" : "GET /big HTTP/1.1\r\n\r\n");
    {
        RawClient other(port);
        other.send("GET /other HTTP/1.1\r\nConnection: close\r\n\r\n");
        auto responses = parseResponses(other.readToEnd());
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].body, "/other");
    }

    EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
    if (streamed) {
        EXPECT_TRUE(eventually([&] { return stream.onEndCalls == 1; }));
        EXPECT_TRUE(stream.writer->isTerminated());
        server->stop();  // ends the producer also where the stream was never cut
        producer.join();
    }
    // What the sockets held arrives, then the end, far short of the whole reply.
    EXPECT_LT(stalled.readToEnd().size(), big.size());
}
INSTANTIATE_TEST_SUITE_P(ReplyAndStream, NeverReadingClient, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Stream" : "Reply"; });

// A stream whose bytes the peer acknowledges none of, though they fit the socket's buffer and
// no write waits (a phone gone from the network; here a peer whose small receive window stays
// full): once the idle time passes without progress the stream ends, and its place with it. A
// peer that takes its bytes keeps its stream however long it is quiet.
class StreamPeerAcknowledges : public ServerTest, public ::testing::WithParamInterface<bool> {};
TEST_P(StreamPeerAcknowledges, OrItsStreamEnds) {
    const bool reads = GetParam();
    StreamFixture stream(8);
    startWith(stream.handler(), {{1024, 4096}}, 300ms);
    const std::string block(8192, 'p');  // beyond the small window, within the server's buffer

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    if (!reads) {
        const int smallest = 1;  // the system rounds it up to its least
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = kStreamRequest;
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    stream.writer->yield(toBytes(block));

    if (reads) {
        std::string wire;
        char buffer[4096];
        while (wire.find(block) == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0);
            wire.append(buffer, static_cast<std::size_t>(n));
        }
        std::this_thread::sleep_for(1500ms);  // five idle times without a line
        EXPECT_EQ(stream.onEndCalls, 0);
        EXPECT_EQ(server->connectionCount(), 1u);
    } else {
        EXPECT_TRUE(eventually([&] { return stream.onEndCalls == 1; }));
        EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
        EXPECT_TRUE(stream.writer->isTerminated());
    }
    ::close(fd);
}
INSTANTIATE_TEST_SUITE_P(ReadingAndSilent, StreamPeerAcknowledges, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Reading" : "Silent"; });

}  // namespace http_server_test
}  // namespace veltrimora
