// The LAN server as an attacker on the network meets it: the runtime's limits and connection
// slots, with the idle time scaled down. Idle and trickling clients, pipelined floods, bodies
// that stop half-way, and JSON bodies made to nest or spread without end.

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/api/tests/e2e_service_fixture.hpp"
#include "kit/http/http_server.hpp"
#include "kit/http/tests/loopback.hpp"
#include "kit/support/tests/address_sanitizer.hpp"
#include "peak_memory.hpp"

namespace veltrimora {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::parseResponses;
using testing::RawClient;
using testing::repeated;

// The runtime's LAN server settings, but for the idle time.
constexpr HTTPServerLimits kLanLimits{{16384, 33554432}};
constexpr std::size_t kLanConnections = 64;
constexpr std::size_t kBufferCap =
    kLanLimits.request.maxHeaderBytes + kLanLimits.request.maxBodyBytes + 4;
// The slots alone: connections that send nothing yet hold slots, not newcomers' places.
constexpr HTTPServerLimits kSlotsOnly = [] {
    HTTPServerLimits limits = kLanLimits;
    limits.freshConnections = 0;
    return limits;
}();

// `times` what was sent, and a little for the rest of the process: the server's buffer, the
// request and its reply, but never a tree many times the body's size.
void expectBoundedGrowth(const testing::PeakMemory& meter, std::size_t sent, std::size_t times) {
    auto growth = meter.growth();
    if (!growth) {
        std::cout << "[ NOTE ] peak memory not measurable here\n";
        return;
    }
    std::cout << "[ NOTE ] peak growth " << *growth / 1024 << " KiB for " << sent / 1024
              << " KiB sent\n";
    EXPECT_LE(*growth, static_cast<long>(times * sent + (4 << 20)));
}

class LanLoadTest : public ::testing::Test {
  protected:
    void start(std::chrono::milliseconds idle, HTTPServerLimits limits = kLanLimits,
               std::size_t connections = kLanConnections,
               std::optional<HTTPHandler> handler = std::nullopt) {
        server = std::make_unique<HTTPServer>(
            io.executor(), 0, HTTPServer::Bind::any, limits, idle, connections, std::nullopt,
            handler ? std::move(*handler) : testing::echoHandler(recorder));
        port = testing::startAndWait(*server);
    }
    void TearDown() override {
        if (server) server->stop();
    }

    // A client from `source`, one of this machine's loopback addresses.
    std::unique_ptr<RawClient> connect(const std::string& source) {
        return std::make_unique<RawClient>(port, "127.0.0.1", source);
    }
    static bool answers(RawClient& client, const std::string& target) {
        client.send("GET " + target + " HTTP/1.1\r\n\r\n");
        auto responses = parseResponses(client.readUntil(target));
        return responses.size() == 1 && responses[0].body == target;
    }
    // A well-behaved phone's upload from `source`, sent as fast as the server takes it: whether
    // it arrived whole.
    bool uploads(const std::string& source, std::size_t size) {
        const std::string target = "/upload-" + std::to_string(size);
        RawClient client(port, "127.0.0.1", source);
        if (!client.trySend("POST " + target +
                            " HTTP/1.1\r\nContent-Length: " + std::to_string(size) +
                            "\r\nConnection: close\r\n\r\n" + std::string(size, 'u'))) {
            return false;
        }
        auto responses = parseResponses(client.readToEnd());
        if (responses.size() != 1 || responses[0].body != target) return false;
        std::lock_guard guard(recorder->lock);
        for (const auto& request : recorder->requests)
            if (request.target == target) return request.body == Bytes(size, 'u');
        return false;
    }

    testing::IOThread io;
    std::shared_ptr<testing::Recorder> recorder = std::make_shared<testing::Recorder>();
    std::unique_ptr<HTTPServer> server;
    std::uint16_t port = 0;
};

TEST_F(LanLoadTest, SlotsAreSharedBetweenAddressesAndFreedAgain) {
    // The handler proves the client of "/prove", as the end-to-end service does once a sealed
    // request passed its checks.
    start(20s, kSlotsOnly, kLanConnections,
          [recorder = recorder](HTTPRequest request) -> boost::asio::awaitable<HTTPReply> {
              if (request.target == "/prove") request.peer.proven("test device");
              recorder->add(request);
              co_return HTTPResponse{200, {}, toBytes(request.target)};
          });
    EXPECT_TRUE(answers(*connect("127.0.0.9"), "/prove"));
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 0; }));

    std::vector<std::unique_ptr<RawClient>> clients;
    // One address holds at most a quarter of the slots: its next connection takes the slot of
    // its own that moved least lately. Unproven addresses hold three quarters in all.
    for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        for (int i = 0; i < 16; ++i)
            clients.push_back(connect(source));
        ASSERT_TRUE(eventually([&] { return server->connectionCount() == clients.size(); }));
    }
    auto sameAddress = connect("127.0.0.3");
    EXPECT_TRUE(answers(*sameAddress, "/same-address"));
    EXPECT_TRUE(clients[32]->closedByPeer());
    clients[32] = std::move(sameAddress);

    // A fourth unproven address takes the slot of the one that moved least lately, and the
    // 47 others keep working.
    auto newcomer = connect("127.0.0.5");
    EXPECT_TRUE(answers(*newcomer, "/newcomer"));
    EXPECT_TRUE(clients.front()->closedByPeer());
    for (std::size_t i = 1; i < clients.size(); ++i)
        EXPECT_TRUE(answers(*clients[i], "/slot" + std::to_string(i))) << i;
    EXPECT_EQ(server->connectionCount(), 48u);

    // The proven address finds the slots kept for it: nobody gives way.
    std::vector<std::unique_ptr<RawClient>> phone;
    for (int i = 0; i < 16; ++i) {
        phone.push_back(connect("127.0.0.9"));
        EXPECT_TRUE(answers(*phone.back(), "/phone" + std::to_string(i))) << i;
    }
    EXPECT_EQ(server->connectionCount(), kLanConnections);
    for (std::size_t i = 1; i < clients.size(); ++i)
        EXPECT_FALSE(clients[i]->closedNow()) << i;

    // Once one closes, its address gets a slot again without taking anyone's.
    clients[1].reset();
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == kLanConnections - 1; }));
    EXPECT_TRUE(answers(*connect("127.0.0.1"), "/again"));
    EXPECT_FALSE(newcomer->closedNow());
}

// A door that any number of held handlers wait at until the test opens it.
struct HeldGate {
    std::atomic<bool> opened{false};
    void open() { opened = true; }
    boost::asio::awaitable<void> wait() {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (!opened) {
            timer.expires_after(5ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    }
};

// With every slot taken, only a connection waiting for a request head gives its slot up: one
// whose request is handled, or whose body is on its way at a real rate, is kept, and without any
// waiting connection the newcomer is turned away.
TEST_F(LanLoadTest, ANewcomerNeverTakesTheSlotOfARequestUnderWay) {
    auto gate = std::make_shared<HeldGate>();
    HTTPServerLimits limits = kSlotsOnly;
    limits.connectionsPerAddress = 2;
    limits.provenConnections = 0;               // nobody proves itself here
    limits.rateWindow = std::chrono::hours(1);  // the body on its way keeps up
    start(20s, limits, 4,
          [recorder = recorder, gate](HTTPRequest request) -> boost::asio::awaitable<HTTPReply> {
              recorder->add(request);
              if (request.target.starts_with("/held")) co_await gate->wait();
              co_return HTTPResponse{200, {}, toBytes(request.target)};
          });

    auto handled = connect("127.0.0.1");
    handled->send("GET /held HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return recorder->count() == 1; }));
    auto receiving = connect("127.0.0.2");
    receiving->send("POST /body HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(10, 'b'));
    auto waitingLonger = connect("127.0.0.3");
    waitingLonger->send("GET /wai");
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 3; }));
    auto waiting = connect("127.0.0.3");
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 4; }));

    // Each newcomer takes the slot of the one that moved least lately.
    auto first = connect("127.0.0.4");
    EXPECT_TRUE(answers(*first, "/first"));
    EXPECT_TRUE(waitingLonger->closedByPeer());
    auto second = connect("127.0.0.4");
    EXPECT_TRUE(answers(*second, "/second"));
    EXPECT_TRUE(waiting->closedByPeer());

    // Nobody waits for a head: the newcomer is turned away.
    first->send("GET /held-first HTTP/1.1\r\n\r\n");
    second->send("GET /held-second HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return recorder->count() == 5; }));
    // It is told that the server is busy.
    EXPECT_EQ(connect("127.0.0.5")->readToEnd().rfind("HTTP/1.1 503 ", 0), 0u);

    gate->open();
    EXPECT_EQ(parseResponses(handled->readUntil("/held")).size(), 1u);
    EXPECT_EQ(parseResponses(first->readUntil("/held-first")).size(), 1u);
    EXPECT_EQ(parseResponses(second->readUntil("/held-second")).size(), 1u);
    receiving->send(std::string(90, 'b'));
    EXPECT_EQ(parseResponses(receiving->readUntil("/body")).size(), 1u);
}

// Hosts that fill every slot with heads trickled a byte at a time, and open a new connection
// as soon as one ends: each new connection of a phone takes the slot of the least moved,
// so the phone is served every time, and a phone's large upload arrives whole meanwhile.
TEST_F(LanLoadTest, HeadTricklersOnEverySlotCannotKeepAPhoneOut) {
    HTTPServerLimits limits = kLanLimits;
    limits.connectionsPerAddress = 4;
    limits.provenConnections = 0;  // nobody proves itself here: every slot is theirs to take
    limits.headTimeout = 400ms;
    start(2s, limits, 16);

    std::atomic<bool> stop{false};
    std::atomic<int> reconnects{0};
    std::vector<std::thread> attackers;
    for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        attackers.emplace_back([&, source = std::string(source)] {
            std::vector<std::unique_ptr<RawClient>> held(4);
            while (!stop) {
                for (auto& client : held) {
                    if (client && !client->closedNow() && client->trySend("a")) continue;
                    client.reset();
                    try {
                        client = connect(source);
                        if (!client->trySend("GET / HTTP/1.1\r\nX-Pad: ")) client.reset();
                        ++reconnects;
                    } catch (const std::exception&) {
                    }
                }
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 16; }));

    int served = 0;
    for (int i = 0; i < 20; ++i) {
        auto phone = connect("127.0.0.5");
        served += answers(*phone, "/phone" + std::to_string(i)) ? 1 : 0;
    }
    EXPECT_EQ(served, 20);
    EXPECT_TRUE(uploads("127.0.0.6", 3 << 20));
    // The hosts come back for the slots they lost.
    EXPECT_TRUE(eventually([&] { return reconnects > 16; }));
    stop = true;
    for (auto& attacker : attackers)
        attacker.join();
    EXPECT_EQ(recorder->count(), 21u);  // the phones' requests, none of the attackers'
}

// The kernel's keep-alive timer of the server's end of an open connection to `port`, in clock
// ticks to its expiry, as the kernel lists its sockets; none when that end has no such timer.
std::optional<long> keepAliveTimer(std::uint16_t port) {
    for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer;
            fields >> slot >> local >> remote >> state >> queues >> timer;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || state != "01") continue;  // established only
            if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
            // "tr:when": timer kind 2 is the keep-alive timer.
            if (timer.substr(0, 2) != "02") return std::nullopt;
            return std::stol(timer.substr(3), nullptr, 16);
        }
    }
    return std::nullopt;
}

// A connection that goes quiet is probed after the limits' keep-alive idle time (the kernel's
// own default would be two hours), so that a phone gone from the network without a word is found.
TEST_F(LanLoadTest, QuietConnectionsAreProbedByKeepAlive) {
    HTTPServerLimits limits = kLanLimits;
    limits.keepAliveIdle = 7s;
    start(20s, limits);
    auto client = connect("127.0.0.1");
    ASSERT_TRUE(answers(*client, "/quiet"));
    const auto timer = keepAliveTimer(port);
    ASSERT_TRUE(timer.has_value());
    EXPECT_GT(*timer, 0);
    EXPECT_LE(*timer, 7 * sysconf(_SC_CLK_TCK));
}

// Bytes that never complete a head: each comes well within the idle time, but the head as a
// whole must be complete within the idle time of its first byte.
struct TrickleCase {
    std::string name;
    std::string start;
    std::string piece;
};
void PrintTo(const TrickleCase& c, std::ostream* os) {
    *os << c.name;
}

class HeadTrickle : public LanLoadTest, public ::testing::WithParamInterface<TrickleCase> {};
TEST_P(HeadTrickle, IsCutAfterTheIdleTime) {
    start(300ms);
    RawClient client(port);
    client.send(GetParam().start);
    // Far longer than the idle time in all, far within the head limit.
    bool cut = false;
    for (int i = 0; i < 1000 && !cut; ++i) {
        std::this_thread::sleep_for(10ms);
        cut = client.closedNow() || !client.trySend(GetParam().piece);
    }
    EXPECT_TRUE(cut);
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_EQ(recorder->count(), 0u);
}
INSTANTIATE_TEST_SUITE_P(
    Table, HeadTrickle,
    ::testing::Values(TrickleCase{"ByteByByte", "GET / HTTP/1.1\r\nX-Pad: ", "a"},
                      TrickleCase{"HeaderLineByLine", "GET / HTTP/1.1\r\n", "X: y\r\n"},
                      TrickleCase{"BlankLines", "", "\r\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LanLoadTest, PipelinedFloodIsCutAtTheBufferCap) {
    start(20s);
    const std::string burst = repeated("GET /flood HTTP/1.1\r\n\r\n", 1 << 15);
    testing::PeakMemory meter;
    std::size_t sent = 0;
    {
        // Never reads its replies: once they fill the socket, requests pile up in the server.
        RawClient flood(port);
        while (sent < 8 * kBufferCap && flood.trySend(burst))
            sent += burst.size();
        EXPECT_LT(sent, 8 * kBufferCap) << "never cut off";
    }
    // The buffer grows to the cap by doubling; the old copies may linger (a sanitizer's
    // quarantine keeps them), but nothing near the eight caps sent.
    expectBoundedGrowth(meter, kBufferCap, 4);
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
    EXPECT_TRUE(answers(*connect("127.0.0.1"), "/after"));
}

// Bodies that stop half-way are answered 408 "timeout" after the idle time, and their slots
// come back.
TEST_F(LanLoadTest, BodiesThatStopHalfWayFreeTheirSlotsAfterTheIdleTime) {
    start(300ms);
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
        for (int i = 0; i < 32; ++i) {
            stalled.push_back(connect(source));
            stalled.back()->send("POST /e2e HTTP/1.1\r\nContent-Length: 100\r\n\r\n" +
                                 std::string(50, 'x'));
        }
    }
    // Turned away at once past their address's slots, or answered 408 once silent.
    std::size_t answered = 0;
    for (auto& client : stalled) {
        auto responses = parseResponses(client->readToEnd());
        ASSERT_LE(responses.size(), 1u);
        if (responses.empty()) continue;
        EXPECT_EQ(responses[0].status, 408);
        EXPECT_EQ(responses[0].body, R"({"error":"timeout","ok":false})");
        ++answered;
    }
    EXPECT_GE(answered, 32u);
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
    EXPECT_EQ(recorder->count(), 0u);
    EXPECT_TRUE(answers(*connect("127.0.0.1"), "/after"));
}

// The slowest bodies' rules at a scale a test can wait for: 1 MiB a second over 300 ms, a
// budget of 8 MiB for the bodies being received, 4 MiB of it for one address, and as nobody
// proves itself here, 4 MiB for all of them.
HTTPServerLimits scaledBodyLimits() {
    HTTPServerLimits limits = kLanLimits;
    limits.minBodyRate = 1 << 20;
    limits.bodyBudget = 8 << 20;
    limits.addressBodyBudget = 4 << 20;
    limits.rateWindow = 300ms;
    return limits;
}

// Whether the client was answered `status` with `code` and then closed.
bool answeredAndClosed(RawClient& client, int status, const std::string& code) {
    auto responses = parseResponses(client.readToEnd());
    return responses.size() == 1 && responses[0].status == status &&
           responses[0].body == R"({"error":")" + code + R"(","ok":false})";
}

// Connections from one host that each announce a body and send a byte now and then: their
// address's part of the room goes to the first four, the others are refused at their heads, and
// once those four fall behind the floor rate a phone's upload from another address cuts them,
// each answered 408, and arrives whole.
TEST_F(LanLoadTest, AnnouncedBodiesSentAByteAtATimeGiveTheirRoomAway) {
    start(2s, scaledBodyLimits());
    const std::string head =
        "POST /e2e HTTP/1.1\r\nContent-Length: " + std::to_string(1 << 20) + "\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> attackers;
    for (int i = 0; i < 8; ++i) {
        attackers.push_back(connect("127.0.0.1"));
        attackers.back()->send(head + "b");
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            for (auto& attacker : attackers)
                attacker->trySend("b");
            std::this_thread::sleep_for(50ms);
        }
    });
    ASSERT_TRUE(eventually([&] {
        std::size_t arrived = 0;
        for (auto& attacker : attackers)
            arrived += attacker->arrivedNow() ? 1 : 0;
        return arrived >= 4;
    }));
    std::this_thread::sleep_for(400ms);  // past the window: the four held fell behind
    EXPECT_TRUE(uploads("127.0.0.2", 2600000));
    stop = true;
    trickle.join();
    std::size_t busy = 0, cut = 0;
    for (auto& attacker : attackers) {
        auto responses = parseResponses(attacker->readToEnd());
        ASSERT_EQ(responses.size(), 1u);
        busy += responses[0].status == 503 ? 1 : 0;
        cut += responses[0].status == 408 ? 1 : 0;
    }
    EXPECT_EQ(busy, 4u);
    EXPECT_EQ(cut, 4u);
    EXPECT_EQ(recorder->count(), 1u);  // the phone's upload alone
}

// Bodies from one host sent as fast as the server takes them: together they hold no more than
// the address's part of the budget, and those that find no room are answered 503 "busy" at their
// heads. Once the body held stalls, a phone's upload from another address takes its room (the
// body is answered 408) and arrives whole.
TEST_F(LanLoadTest, LargeBodiesFromOneHostHoldOnlyItsPartOfTheBudget) {
    start(2s, scaledBodyLimits());
    const std::size_t length = 3 << 20;
    const std::string head =
        "POST /e2e HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    const std::string mostOfIt(length - 1024, 'b');

    testing::PeakMemory meter;
    std::vector<std::unique_ptr<RawClient>> attackers;
    for (int i = 0; i < 8; ++i) {
        attackers.push_back(connect("127.0.0.1"));
        attackers.back()->trySend(head + mostOfIt);
    }
    // Refusals come at once; the body held waits.
    ASSERT_TRUE(eventually([&] {
        std::size_t arrived = 0;
        for (auto& attacker : attackers)
            arrived += attacker->arrivedNow() ? 1 : 0;
        return arrived == attackers.size() - 1;
    }));
    RawClient* held = nullptr;
    for (auto& attacker : attackers) {
        if (!attacker->arrivedNow()) {
            held = attacker.get();
            continue;
        }
        auto responses = parseResponses(attacker->readToEnd());
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].status, 503);
        EXPECT_EQ(responses[0].body, R"({"error":"busy","ok":false})");
        EXPECT_EQ(responses[0].header("Retry-After"), "2");
    }
    ASSERT_NE(held, nullptr);
    std::this_thread::sleep_for(400ms);  // past the window: the body held stalled
    EXPECT_TRUE(uploads("127.0.0.2", 2600000));
    // A sanitizer's quarantine keeps what was freed: the peak says nothing there.
    if (auto growth = meter.growth(); growth && !VELTRIMORA_ADDRESS_SANITIZER) {
        std::cout << "[ NOTE ] peak growth " << *growth / 1024 << " KiB\n";
        // The budget and the phone's request, and a little for the read buffers.
        EXPECT_LE(*growth, static_cast<long>((8 << 20) + 2 * 2600000 + (16 << 20)));
    }
    EXPECT_TRUE(answeredAndClosed(*held, 408, "timeout"));
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
    EXPECT_EQ(recorder->count(), 1u);  // the phone's upload alone
}

// ---- JSON bodies on "/e2e", from a host that never paired ----

struct BombCase {
    std::string name;
    std::function<std::string()> body;
};
void PrintTo(const BombCase& c, std::ostream* os) {
    *os << c.name;
}

class LanJsonBomb : public testing::E2EServiceFixture,
                    public ::testing::WithParamInterface<BombCase> {
  protected:
    void SetUp() override {
        E2EServiceFixture::SetUp();
        server = std::make_unique<HTTPServer>(
            lanIo.executor(), 0, HTTPServer::Bind::any, kLanLimits, 30s, kLanConnections,
            std::nullopt,
            [service = service.get()](HTTPRequest request) -> boost::asio::awaitable<HTTPReply> {
                co_return co_await service->handle(std::move(request));
            });
        port = testing::startAndWait(*server);
    }
    void TearDown() override {
        server->stop();
        E2EServiceFixture::TearDown();
    }

    testing::ParsedResponse exchange(const std::string& body) {
        RawClient client(port);
        client.send("POST /e2e HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n");
        client.send(body);
        auto responses = parseResponses(client.readToEnd());
        if (responses.size() != 1) throw std::runtime_error("expected one response");
        return responses[0];
    }

    testing::IOThread lanIo;
    std::unique_ptr<HTTPServer> server;
    std::uint16_t port = 0;
};

TEST_P(LanJsonBomb, IsRefusedAsABadEnvelopeWithinASmallMultipleOfItsSize) {
    const std::string body = GetParam().body();
    ASSERT_LE(body.size(), kLanLimits.request.maxBodyBytes);
    testing::PeakMemory meter;
    auto reply = exchange(body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"error":"bad_envelope","ok":false})");
    expectBoundedGrowth(meter, body.size(), 4);

    // A paired phone is served as before.
    E2ERequest r = request("GET", "/api/v1/items");
    auto answer = exchange(toString(paired().seal(r)));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(phone.session.openResponse(E2EEnvelope::decode(toBytes(answer.body)), r.id).status,
              200);
}
INSTANTIATE_TEST_SUITE_P(
    Table, LanJsonBomb,
    ::testing::Values(
        BombCase{"OpenBrackets", [] { return std::string(kLanLimits.request.maxBodyBytes, '['); }},
        BombCase{"OpenObjects",
                 [] { return repeated(R"({"a":)", kLanLimits.request.maxBodyBytes / 5); }},
        BombCase{
            "EmptyArrays",
            [] { return "[" + repeated("[],", kLanLimits.request.maxBodyBytes / 3 - 1) + "0]"; }},
        BombCase{"EmptyStrings",
                 [] {
                     return "[" + repeated(R"("",)", kLanLimits.request.maxBodyBytes / 3 - 1) +
                            "0]";
                 }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace veltrimora
