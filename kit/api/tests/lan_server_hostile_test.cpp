// The LAN server as an attacker on the network meets it: the runtime's limits and connection
// slots, with the idle time scaled down. Idle and trickling clients, pipelined floods, bodies
// that stop half-way, and JSON bodies made to nest or spread without end.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/api/http_server.hpp"
#include "kit/api/tests/e2e_service_fixture.hpp"
#include "kit/support/tests/address_sanitizer.hpp"
#include "loopback.hpp"
#include "peak_memory.hpp"

namespace veltrimora {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::parseResponses;
using testing::RawClient;
using testing::repeated;

// The runtime's LAN server settings, but for the idle time.
constexpr HTTPLimits kLanLimits{16384, 33554432};
constexpr std::size_t kLanConnections = 64;
constexpr std::size_t kBufferCap = kLanLimits.maxHeaderBytes + kLanLimits.maxBodyBytes + 4;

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
    void start(std::chrono::milliseconds idle, HTTPLimits limits = kLanLimits) {
        server = std::make_unique<HTTPServer>(io.executor(), 0, HTTPServer::Bind::any, limits, idle,
                                              kLanConnections, std::nullopt,
                                              testing::echoHandler(recorder));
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

    testing::IOThread io;
    std::shared_ptr<testing::Recorder> recorder = std::make_shared<testing::Recorder>();
    std::unique_ptr<HTTPServer> server;
    std::uint16_t port = 0;
};

TEST_F(LanLoadTest, SlotsAreSharedBetweenAddressesAndFreedAgain) {
    start(20s);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 32; ++i)
        clients.push_back(connect("127.0.0.1"));
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 32; }));

    // One address holds at most half of the slots; another still gets in.
    EXPECT_TRUE(connect("127.0.0.1")->closedByPeer());
    for (int i = 0; i < 32; ++i)
        clients.push_back(connect("127.0.0.2"));
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == kLanConnections; }));

    // Every slot taken: a third address is turned away at once, and the 64 keep working.
    EXPECT_TRUE(connect("127.0.0.3")->closedByPeer());
    for (std::size_t i = 0; i < clients.size(); ++i)
        EXPECT_TRUE(answers(*clients[i], "/slot" + std::to_string(i))) << i;

    // Once one closes, its address gets a slot again.
    clients.front().reset();
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == kLanConnections - 1; }));
    EXPECT_TRUE(answers(*connect("127.0.0.1"), "/again"));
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
    for (auto& client : stalled)
        EXPECT_TRUE(client->closedByPeer());
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
    EXPECT_EQ(recorder->count(), 0u);
    EXPECT_TRUE(answers(*connect("127.0.0.1"), "/after"));
}

// Two hosts each open every slot they may have, announce the largest body on each and send it
// a byte at a time. Only as many bodies as the budget holds are read at all, the others are
// refused at their heads; those read are cut once their time at the floor rate is up, however
// near their end; a phone from a third address is served throughout.
TEST_F(LanLoadTest, SlowLargeBodiesHoldNeitherTheSlotsNorTheMemory) {
    // The test is timed: the refusals must come well within the held bodies' time. Under the
    // address sanitizer the room that each announced body reserves costs megabytes of shadow
    // memory to set up and tear down, so refusing 128 connections takes seconds and outlasts it;
    // the optimised build runs it, and the budget's rules are checked under the sanitizers by
    // the server's own tests.
    if (VELTRIMORA_ADDRESS_SANITIZER) GTEST_SKIP() << "timed; not meaningful under ASan";
    HTTPLimits limits = kLanLimits;
    limits.minBodyRate = 8 << 20;  // the largest body has 4 s beyond the idle time
    limits.bodyBudget = 2 * kLanLimits.maxBodyBytes;
    start(300ms, limits);
    const std::string head =
        "POST /e2e HTTP/1.1\r\nContent-Length: " + std::to_string(kLanLimits.maxBodyBytes) +
        "\r\n\r\n";
    const std::string body(kLanLimits.maxBodyBytes - 1024, 'b');

    testing::PeakMemory meter;
    std::vector<std::unique_ptr<RawClient>> attackers;
    for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
        for (std::size_t i = 0; i < kLanConnections; ++i) {
            attackers.push_back(connect(source));
            attackers.back()->trySend(head + "b");
        }
    }
    // Refusals come at once: over the address's share without a reply, over the budget with
    // the reply for a body too large.
    ASSERT_TRUE(eventually([&] {
        std::size_t waiting = 0;
        for (auto& attacker : attackers)
            waiting += attacker->arrivedNow() ? 0 : 1;
        return waiting <= 2;
    }));
    std::vector<RawClient*> held;
    std::size_t tooLarge = 0;
    for (auto& attacker : attackers) {
        if (!attacker->arrivedNow()) {
            held.push_back(attacker.get());
            continue;
        }
        auto responses = parseResponses(attacker->readToEnd());
        if (responses.empty()) continue;
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].status, 413);
        EXPECT_EQ(responses[0].body, R"({"error":"too_large","ok":false})");
        ++tooLarge;
    }
    EXPECT_EQ(held.size(), 2u);
    // Every slot an address may have was taken at first, and refused there but for the two.
    EXPECT_GE(tooLarge, kLanConnections - held.size());
    EXPECT_TRUE(answers(*connect("127.0.0.3"), "/phone"));

    // The bodies read are sent up to their last kilobyte: the memory they take stays within
    // the budget.
    for (auto* attacker : held)
        attacker->trySend(body);
    if (auto growth = meter.growth()) {
        std::cout << "[ NOTE ] peak growth " << *growth / 1024 << " KiB\n";
        // The budget, and a little for the read buffers of the connections refused.
        EXPECT_LE(*growth, static_cast<long>(limits.bodyBudget + (16 << 20)));
    }
    EXPECT_TRUE(answers(*connect("127.0.0.3"), "/phone-again"));

    // Their last bytes come one at a time, each well within the idle time: never finished,
    // they are cut at their deadline, without a reply.
    for (auto* attacker : held) {
        bool cut = false;
        for (int i = 0; i < 1000 && !cut; ++i) {
            std::this_thread::sleep_for(10ms);
            cut = attacker->closedNow() || !attacker->trySend("b");
        }
        EXPECT_TRUE(cut);
        EXPECT_TRUE(attacker->closedByPeer());
    }
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
    EXPECT_TRUE(answers(*connect("127.0.0.3"), "/after"));
    EXPECT_EQ(recorder->count(), 3u);  // the phone's, and none of the others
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
    ASSERT_LE(body.size(), kLanLimits.maxBodyBytes);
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
        BombCase{"OpenBrackets", [] { return std::string(kLanLimits.maxBodyBytes, '['); }},
        BombCase{"OpenObjects", [] { return repeated(R"({"a":)", kLanLimits.maxBodyBytes / 5); }},
        BombCase{"EmptyArrays",
                 [] { return "[" + repeated("[],", kLanLimits.maxBodyBytes / 3 - 1) + "0]"; }},
        BombCase{"EmptyStrings",
                 [] { return "[" + repeated(R"("",)", kLanLimits.maxBodyBytes / 3 - 1) + "0]"; }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace veltrimora
