// The runtime's LAN server against hosts that keep what they hold moving, or leave what they are
// sent unread, rather than laggards that any design may cut: every newcomer's first request (a
// phone whose proof lapsed, the same phone from a new address, a paired phone that never asked,
// a phone pairing now) is answered meanwhile; connections that refuse to read their refusals
// never take the server past its slots; a phone's own slow uploads never cut each other; and one
// phone that proved several addresses holds one phone's share. Long attacks are played out in
// seconds through shorter times and smaller bodies given to the runtime; a proof lapses at once
// where its age matters.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/lan_attackers.hpp"
#include "tests/relay_support.hpp"
#include "tests/system_support.hpp"

namespace veltrimora::system_test {
namespace lan_admission_test {

using namespace std::chrono_literals;
using namespace lan_attackers;

std::string repeated(const std::string& piece, std::size_t times) {
    std::string all;
    all.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        all += piece;
    return all;
}

// The runtime's own limits, but a proof lapses at once: every phone is a newcomer.
HTTPServerLimits lapsingProofs() {
    HTTPServerLimits limits;
    limits.request = {16384, 33554432};
    limits.provenFor = 0s;
    return limits;
}

// What attacking addresses do with the places and slots they may hold.
struct HeldSlots {
    std::string name;
    std::vector<std::string> sources;
    std::size_t perAddress;
    std::string opening;
    std::string piece;
    std::chrono::milliseconds every;
    int receiveBuffer;
    std::size_t held;  // the server's connections once they hold what they may
};

const std::vector<std::string> threeAddresses{"127.0.0.2", "127.0.0.3", "127.0.0.4"};

// Three addresses hold every slot that unproven ones may with bodies of 2 MiB, 64 KiB every
// 1.5 s each: moving within the rate window, so never cut.
HeldSlots bodiesMovingAtARealRate() {
    return {"BodiesMovingAtARealRate",
            threeAddresses,
            16,
            "POST /e2e HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n" + std::string(65536, 'b'),
            std::string(65536, 'b'),
            1500ms,
            0,
            48};
}

// The same with small requests pipelined, their answers never read through a tiny window.
HeldSlots answersNeverRead() {
    return {"AnswersNeverRead",
            threeAddresses,
            16,
            repeated("GET /x HTTP/1.1\r\nHost: a\r\n\r\n", 1500),
            "",
            50ms,
            2048,
            48};
}

// The most addresses that the newcomers' places withstand: of 16 places, one of them always
// holds two, and gives way before a phone's one.
std::vector<std::string> fourteenAddresses() {
    std::vector<std::string> sources;
    for (int i = 20; i < 34; ++i)
        sources.push_back("127.0.0." + std::to_string(i));
    return sources;
}

std::ostream& operator<<(std::ostream& out, const HeldSlots& c) {
    return out << c.name;
}

class LanNewcomers : public ::testing::TestWithParam<HeldSlots> {};

// Attackers hold the slots, never cut, or the newcomers' places, reopened without end: the
// phones' first requests still find a place and are answered, each several times.
TEST_P(LanNewcomers, EveryFirstRequestIsAnswered) {
    const HeldSlots& held = GetParam();
    LanRuntime lan(lapsingProofs());
    // Paired before the attack, it asks nothing until it comes.
    const fs::path quiet = lan.folder / "quiet.json";
    ASSERT_TRUE(lan.pairs(quiet, lan.offer()));
    Attack attack(lan.port, held.sources, held.perAddress, held.opening, held.piece, held.every,
                  held.receiveBuffer);
    ASSERT_TRUE(waitUntil([&] { return lan.runtime->server->connectionCount() >= held.held; }));

    SlowLink movedAddress(lan.port, 1 << 30, "127.0.0.7");
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(lan.served()) << "lapsed proof, try " << i;
        EXPECT_TRUE(lan.servedAs(lan.stateFile, movedAddress.url())) << "new address, try " << i;
        const fs::path pairing = lan.folder / ("pairing" + std::to_string(i) + ".json");
        EXPECT_TRUE(lan.pairs(pairing, lan.offer())) << "pairing, try " << i;
    }
    EXPECT_TRUE(lan.servedAs(quiet)) << "a phone that never asked";
    EXPECT_GE(attack.opened(), held.held);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, LanNewcomers,
    ::testing::Values(bodiesMovingAtARealRate(), answersNeverRead(),
                      // Connections that send nothing, opened again as soon as the server ends one.
                      HeldSlots{"ConnectionsOpenedWithoutEnd", fourteenAddresses(), 4, "", "", 2ms,
                                0, 16}),
    [](const auto& info) { return info.param.name; });

// A port that nothing listens on now.
std::uint16_t freePort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    ::bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length);
    ::close(probe);
    return ntohs(local.sin_port);
}

class LanHubNewcomers : public ::testing::TestWithParam<HeldSlots> {};

// The lan-hub tool as a process with the application's own limits, on every interface, while
// attackers hold the slots that unproven addresses may: a phone pairs with it, then asks from
// another address, each answered.
TEST_P(LanHubNewcomers, APairingAndAPhoneFromANewAddressAreAnswered) {
    const HeldSlots& held = GetParam();
    StandInHub hub;
    TempFolder folder;
    const std::uint16_t port = freePort();
    Child lanHub(VELTRIMORA_LAN_HUB_PROGRAM,
                 {"--listen", "0.0.0.0:" + std::to_string(port), "--hub-base",
                  hub.folder().string(), "--devices", (folder / "devices.json").string()});
    const auto link = lanHub.nextLine();
    ASSERT_TRUE(link) << lanHub.errors();
    Attack attack(port, held.sources, held.perAddress, held.opening, held.piece, held.every,
                  held.receiveBuffer);
    ASSERT_TRUE(waitUntil([&] { return attack.opened() >= held.held; }));

    const fs::path state = folder / "phone.json";
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(runPhone(state, {"pair", *link, "--name", "test phone", "--url", url}).status, 0);
    SlowLink movedAddress(port, 1 << 30, "127.0.0.7");
    for (int i = 0; i < 3; ++i) {
        const auto result =
            runPhone(state, {"request", "GET", "/api/v1/status", "--url", movedAddress.url()});
        EXPECT_EQ(result.out.rfind("status 200\n", 0), 0u) << "try " << i << ": " << result.err;
    }
    lanHub.terminate();
    EXPECT_EQ(lanHub.wait(), 0) << lanHub.errors();
}

INSTANTIATE_TEST_SUITE_P(Attacks, LanHubNewcomers,
                         ::testing::Values(bodiesMovingAtARealRate(), answersNeverRead()),
                         [](const auto& info) { return info.param.name; });

// Connections from one address, opened one after the other as fast as the server takes them,
// each with a receive window of a few bytes and requests pipelined: a different number on each,
// so that on many the answers just fill what the sockets hold and the refusal of the malformed
// request after them waits to be written. None is ever read; 128 are held at a time. A process
// of its own, so that this process's descriptors are the server's.
constexpr const char* refusalFlood = R"(
import socket, sys, time
port, source = int(sys.argv[1]), sys.argv[2]
held = [None] * 128
n = 0
while True:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
    s.bind((source, 0))
    try:
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        s.send(b"GET /x HTTP/1.1\r\nHost: a\r\n\r\n" * (20 + n % 600) + b"NOT HTTP\r\n\r\n")
    except OSError:
        pass
    if held[n % 128]:
        held[n % 128].close()
    held[n % 128] = s
    n += 1
    if n == 256:
        print("flooding", flush=True)
    time.sleep(0.002)
)";

// The descriptors this process holds.
std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// While one address floods the server so, every cut ends its connection at once: the server
// never holds more descriptors than its slots, the newcomers' places and a few, and a paired
// phone is served meanwhile.
TEST(LanAdmission, RefusalsThatCannotBeWrittenStayWithinTheSlots) {
    LanRuntime lan;
    ASSERT_TRUE(lan.served());
    const std::size_t before = openDescriptors();
    Child flood("/usr/bin/python3", {"-c", refusalFlood, std::to_string(lan.port), "127.0.0.2"});
    ASSERT_TRUE(flood.nextLine()) << flood.errors();
    std::size_t most = 0;
    int served = 0;
    for (int i = 0; i < 5; ++i) {
        const auto until = std::chrono::steady_clock::now() + 400ms;
        while (std::chrono::steady_clock::now() < until)
            most = std::max(most, openDescriptors());
        if (lan.served()) ++served;
    }
    flood.terminate();
    std::cout << "[ NOTE ] at most " << most - before << " descriptors more than before\n";
    // The slots, the newcomers' places, the sockets whose cut is on its way to them, the phone
    // tool's pipes and connections to the hub.
    EXPECT_LE(most - before, 64u + 16u + 8u + 16u);
    EXPECT_EQ(served, 5);
}

// A paired phone on a slow link uploads four bodies that fill its room, each far below the
// floor rate but moving, and then a fifth: the fifth is told to come again (503 with
// Retry-After) and the four are all read and answered, none cut. 256 KiB bodies at 80 KiB/s in
// a room of 1 MiB against a floor of 1 MiB/s stand for 32 MB at 7.5 KiB/s in 128 MiB.
TEST(LanAdmission, APhonesFifthSlowUploadNeverCutsItsOwn) {
    HTTPServerLimits limits;
    limits.request = {16384, 1048576};
    limits.minBodyRate = 1048576;
    limits.rateWindow = 500ms;
    limits.bodyBudget = 2097152;
    limits.addressBodyBudget = 1048576;
    limits.provenBodyBudget = 1048576;
    LanRuntime lan(limits);
    ASSERT_TRUE(lan.served());  // the phone's address, 127.0.0.1, is proven

    const std::size_t length = 262144;
    const std::string head =
        "POST /e2e HTTP/1.1\r\nConnection: close\r\nContent-Length: " + std::to_string(length) +
        "\r\n\r\n";
    std::vector<std::unique_ptr<Host>> uploads;
    for (int i = 0; i < 4; ++i) {
        uploads.push_back(std::make_unique<Host>("127.0.0.1", lan.port));
        ASSERT_TRUE(uploads.back()->send(head, true));
    }
    const std::string piece(4096, 'u');
    const auto sendPieces = [&](std::size_t pieces) {
        for (std::size_t i = 0; i < pieces; ++i) {
            for (auto& upload : uploads)
                ASSERT_TRUE(upload->send(piece, true));
            std::this_thread::sleep_for(50ms);
        }
    };
    sendPieces(20);  // a second: every body is behind the floor rate
    Host fifth("127.0.0.1", lan.port);
    ASSERT_TRUE(fifth.send(head, true));
    const std::string refusal = fifth.reply();
    EXPECT_EQ(refusal.rfind("HTTP/1.1 503 ", 0), 0u) << refusal;
    EXPECT_NE(refusal.find("\r\nRetry-After: "), std::string::npos) << refusal;
    sendPieces(length / piece.size() - 20);
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        const std::string answer = uploads[i]->reply(5s);
        // The body is no envelope, and is answered as such: read whole, not cut.
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << "upload " << i << ": " << answer;
    }
}

// The paired phone proves two addresses, its own and one through a link: connections kept open
// from both hold one phone's share of the slots, not one for each address, and an unpaired host
// is still served.
TEST(LanAdmission, OnePhoneWithTwoAddressesHoldsOnePhonesShare) {
    LanRuntime lan;
    SlowLink otherAddress(lan.port, 1 << 30, "127.0.0.6");
    ASSERT_TRUE(lan.served());
    ASSERT_TRUE(lan.servedAs(lan.stateFile, otherAddress.url()));
    ASSERT_TRUE(waitUntil([&] { return lan.runtime->server->connectionCount() == 0; }));

    std::vector<std::unique_ptr<Host>> kept;
    for (const char* source : {"127.0.0.1", "127.0.0.6"}) {
        for (int i = 0; i < 16; ++i) {
            kept.push_back(std::make_unique<Host>(source, lan.port));
            ASSERT_TRUE(kept.back()->send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n", true));
            // Answered, and so holding a slot while it waits for its next request.
            char byte;
            ASSERT_TRUE(waitUntil(
                [&] { return ::recv(kept.back()->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0; }));
        }
    }
    // A cut ends its connection at once: well before any of the server's times could.
    const auto settled = std::chrono::steady_clock::now() + 2s;
    while (lan.runtime->server->connectionCount() > 16 &&
           std::chrono::steady_clock::now() < settled)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(lan.runtime->server->connectionCount(), 16u);
    const auto open =
        std::count_if(kept.begin(), kept.end(), [](const auto& host) { return !host->ended(); });
    EXPECT_EQ(open, 16);
    Host other("127.0.0.9", lan.port);
    ASSERT_TRUE(other.send("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", true));
    EXPECT_EQ(other.reply().rfind("HTTP/1.1 404 ", 0), 0u);
}

// Moves this thread, and the threads and processes it starts from here on, into a network
// namespace of its own with `lo` up and the given IPv6 addresses on it (in one /64, as on a home
// LAN); back to the machine's own on destruction. `ready()` is false where the machine cannot
// host it (not root, no `ip`).
class OwnNetwork {
  public:
    explicit OwnNetwork(const std::vector<std::string>& addresses) {
        const fs::path ip = findIp();
        if (ip.empty()) return;
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
        entered_ = true;
        if (run(ip, {"link", "set", "lo", "up"}).status != 0) return;
        for (const auto& address : addresses) {
            if (run(ip, {"-6", "addr", "add", address + "/64", "dev", "lo", "nodad"}).status != 0)
                return;
        }
        ready_ = true;
    }
    ~OwnNetwork() {
        if (entered_) ::setns(original_, CLONE_NEWNET);
        if (original_ >= 0) ::close(original_);
    }
    OwnNetwork(const OwnNetwork&) = delete;
    OwnNetwork& operator=(const OwnNetwork&) = delete;
    bool ready() const { return ready_; }

  private:
    static fs::path findIp() {
        for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
            if (fs::exists(path)) return path;
        return {};
    }
    int original_ = -1;
    bool entered_ = false;
    bool ready_ = false;
};

// A paired phone and an unpaired host in one IPv6 /64, as every host of a home LAN is. The host
// keeps sixteen bodies moving at a real rate, and then four of its addresses try for every slot:
// the phone, proven at its own address, is served and its uploads read each time, and the host's
// addresses never count as proven, so the phone's IPv4 address is served too and the host holds no
// more than unproven addresses may.
TEST(LanAdmissionIPv6, APhoneAndAHostOfOne64AreCountedApart) {
    OwnNetwork network({"fd00:77::2", "fd00:77::3", "fd00:77::4", "fd00:77::5", "fd00:77::6"});
    if (!network.ready()) GTEST_SKIP() << "needs root and ip(8) for a network namespace";
    LanRuntime lan;
    const std::string phoneURL = "http://[fd00:77::2]:" + std::to_string(lan.port);
    ASSERT_TRUE(lan.servedAs(lan.stateFile, phoneURL));

    const std::string body = "POST /e2e HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n";
    {
        Attack host(lan.port, {"fd00:77::3"}, 16, body + std::string(65536, 'b'),
                    std::string(65536, 'b'), 1000ms);
        ASSERT_TRUE(waitUntil([&] { return host.opened() >= 16; }));
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(lan.servedAs(lan.stateFile, phoneURL)) << "try " << i;
            // An upload needs a slot of the phone's own, beyond what a first request may bring.
            EXPECT_TRUE(lan.uploads(200000, "upload.bin", phoneURL)) << "upload, try " << i;
        }
    }
    Attack hosts(lan.port, {"fd00:77::3", "fd00:77::4", "fd00:77::5", "fd00:77::6"}, 16,
                 body + std::string(65536, 'b'), std::string(65536, 'b'), 1000ms);
    ASSERT_TRUE(waitUntil([&] { return hosts.opened() >= 64; }));
    std::size_t most = 0;
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(lan.served()) << "IPv4, try " << i;
        EXPECT_TRUE(lan.servedAs(lan.stateFile, phoneURL)) << "IPv6, try " << i;
        most = std::max(most, lan.runtime->server->connectionCount());
    }
    // The unproven slots and the newcomers' places, and the phone's own.
    EXPECT_LE(most, 48u + 16u + 2u);
}

}  // namespace lan_admission_test
}  // namespace veltrimora::system_test
