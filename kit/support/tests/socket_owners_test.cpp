#include "kit/support/socket_owners.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "kit/support/tests/foreign_listener.hpp"
#include "kit/support/tests/loopback_port.hpp"

namespace veltrimora {
namespace {

using test_ports::ForeignListener;
using test_ports::freeLoopbackPort;
using Entry = KernelSocketTable::Entry;

TCPEnd end(const char* address, std::uint16_t port) {
    TCPEnd e;
    e.port = port;
    in6_addr v6{};
    in_addr v4{};
    if (::inet_pton(AF_INET6, address, &v6) == 1) {
        std::memcpy(e.address.data(), &v6, 16);
    } else if (::inet_pton(AF_INET, address, &v4) == 1) {
        e.address[10] = e.address[11] = 0xff;
        std::memcpy(e.address.data() + 12, &v4, 4);
    }
    return e;
}

// ---- the lines of the kernel's table -----------------------------------------------------

struct LineCase {
    const char* name;
    const char* line;
    std::optional<Entry> expected;
};

class KernelSocketTableLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(KernelSocketTableLine, ReadsTheEndsStateUserAndInode) {
    // The kernel prints each 32-bit word of an address in the machine's own byte order.
    if (std::endian::native != std::endian::little) GTEST_SKIP() << "lines written on x86";
    EXPECT_EQ(KernelSocketTable::parseLine(GetParam().line), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KernelSocketTableLine,
    ::testing::Values(
        LineCase{"ipv4_established",
                 "   3: 0100007F:1F90 0100007F:A2B4 01 00000000:00000000 00:00000000 00000000  "
                 "1000        0 4242 1 0000000000000000 20 4 30 10 -1",
                 Entry{end("127.0.0.1", 8080), end("127.0.0.1", 41652), 1, 1000, 4242}},
        LineCase{"ipv4_listener_of_nobody",
                 "   0: 00000000:BAC2 00000000:0000 0A 00000000:00000000 00:00000000 00000000 "
                 "65534        0 77 1 0000000000000000 100 0 0 10 0",
                 Entry{end("0.0.0.0", 47810), end("0.0.0.0", 0), 10, 65534, 77}},
        LineCase{"ipv6_loopback_not_accepted",
                 "   1: 00000000000000000000000001000000:BAC2 "
                 "00000000000000000000000001000000:A2B4 01 00000000:00000000 00:00000000 "
                 "00000000     0        0 0 1 0000000000000000 20 4 30 10 -1",
                 Entry{end("::1", 47810), end("::1", 41652), 1, 0, 0}},
        LineCase{"ipv6_mapped_ipv4",
                 "   2: 0000000000000000FFFF00000100007F:BAC2 "
                 "0000000000000000FFFF00000100007F:A2B4 01 00000000:00000000 00:00000000 "
                 "00000000  1000        0 9 1 0000000000000000 20 4 30 10 -1",
                 Entry{end("127.0.0.1", 47810), end("127.0.0.1", 41652), 1, 1000, 9}},
        LineCase{"heading",
                 "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   "
                 "uid  timeout inode",
                 std::nullopt},
        LineCase{"cut_short", "   0: 0100007F:1F90 0100007F:A2B4 01", std::nullopt},
        LineCase{"odd_address", "   0: 7F:1F90 0100007F:A2B4 01 0:0 0:0 0 1000 0 1 1",
                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- who took a connection, from the table ------------------------------------------------

struct PeerCase {
    const char* name;
    std::vector<Entry> entries;
    std::optional<uid_t> expected;
};

class KernelSocketTablePeer : public ::testing::TestWithParam<PeerCase> {};

// The connection 127.0.0.1:40000 -> 127.0.0.1:47810 as this side sees it.
const TCPConnection ours{end("127.0.0.1", 40000), end("127.0.0.1", 47810)};
const Entry accepted{end("127.0.0.1", 47810), end("127.0.0.1", 40000), 1, 7, 100};
const Entry queued{end("127.0.0.1", 47810), end("127.0.0.1", 40000), 1, 0, 0};
const Entry boundListener{end("127.0.0.1", 47810), end("0.0.0.0", 0), 10, 7, 101};
const Entry wildcardListener{end("0.0.0.0", 47810), end("0.0.0.0", 0), 10, 8, 102};
const Entry wildcardIPv6Listener{end("::", 47810), end("::", 0), 10, 8, 103};
const Entry otherPortListener{end("127.0.0.1", 47811), end("0.0.0.0", 0), 10, 9, 104};
const Entry ourOwnEnd{end("127.0.0.1", 40000), end("127.0.0.1", 47810), 1, 5, 105};

TEST_P(KernelSocketTablePeer, NamesTheUserThatTookTheConnection) {
    EXPECT_EQ(KernelSocketTable::peerOwner(ours, GetParam().entries), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KernelSocketTablePeer,
    ::testing::Values(
        PeerCase{"accepted_end_names_it", {ourOwnEnd, wildcardListener, accepted}, 7},
        PeerCase{
            "queued_end_asks_the_bound_listener", {queued, wildcardListener, boundListener}, 7},
        PeerCase{"queued_end_with_only_a_wildcard_listener", {queued, wildcardIPv6Listener}, 8},
        PeerCase{"two_users_on_the_wildcard_cannot_tell",
                 {queued, wildcardListener, Entry{end("::", 47810), end("::", 0), 10, 9, 106}},
                 std::nullopt},
        PeerCase{"another_port_does_not_count", {queued, otherPortListener}, std::nullopt},
        PeerCase{"nothing_known", {ourOwnEnd}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the real table, with real sockets ----------------------------------------------------

struct Socket {
    int fd;
    explicit Socket(int family) : fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// The loopback address of the family at the port.
struct Loopback {
    sockaddr_storage storage{};
    socklen_t length = 0;
    Loopback(int family, std::uint16_t port) {
        if (family == AF_INET) {
            auto& a = reinterpret_cast<sockaddr_in&>(storage);
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in6&>(storage);
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_loopback;
            length = sizeof a;
        }
    }
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// A listener of this process on the loopback address of the family; -1 when the machine has
// no such address.
int listenOn(Socket& s, int family, std::uint16_t port) {
    const Loopback at(family, port);
    if (s.fd < 0 || ::bind(s.fd, at.address(), at.length) != 0 || ::listen(s.fd, 8) != 0) {
        return -1;
    }
    return 0;
}

int connectTo(Socket& s, int family, std::uint16_t port) {
    const Loopback at(family, port);
    return ::connect(s.fd, at.address(), at.length);
}

struct RealCase {
    const char* name;
    int family;
    bool accept;
};

class KernelSocketTableReal : public ::testing::TestWithParam<RealCase> {};

TEST_P(KernelSocketTableReal, AListenerOfThisProcessIsThisUsers) {
    const auto port = static_cast<std::uint16_t>(freeLoopbackPort());
    Socket listener(GetParam().family);
    if (listenOn(listener, GetParam().family, port) != 0) GTEST_SKIP() << "no such loopback";
    Socket client(GetParam().family);
    ASSERT_EQ(connectTo(client, GetParam().family, port), 0);
    Socket accepted(AF_UNSPEC);
    if (GetParam().accept) {
        accepted.fd = ::accept(listener.fd, nullptr, nullptr);
        ASSERT_GE(accepted.fd, 0);
    }
    const auto owners = SocketOwners::kernel();
    EXPECT_EQ(peerOwner(client.fd, *owners, ::geteuid()), PeerOwner::user);
    // Any other user would be told that the program is not theirs.
    EXPECT_EQ(peerOwner(client.fd, *owners, ::geteuid() + 1), PeerOwner::otherUser);
}

INSTANTIATE_TEST_SUITE_P(Table, KernelSocketTableReal,
                         ::testing::Values(RealCase{"ipv4_accepted", AF_INET, true},
                                           RealCase{"ipv4_queued", AF_INET, false},
                                           RealCase{"ipv6_accepted", AF_INET6, true},
                                           RealCase{"ipv6_queued", AF_INET6, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KernelSocketTableReal, AnUnconnectedSocketIsUnknown) {
    Socket s(AF_INET);
    EXPECT_EQ(peerOwner(s.fd, *SocketOwners::kernel(), ::geteuid()), PeerOwner::unknown);
    EXPECT_EQ(listenerOwner(static_cast<std::uint16_t>(freeLoopbackPort()), *SocketOwners::kernel(),
                            ::geteuid()),
              PeerOwner::unknown);
}

TEST(KernelSocketTableReal, AListenerOfAnotherUserIsTheirsAcceptedOrNot) {
    if (!ForeignListener::canRun()) GTEST_SKIP() << "only root can run a listener as another user";
    for (const bool accepting : {true, false}) {
        const auto port = static_cast<std::uint16_t>(freeLoopbackPort());
        ForeignListener foreign(port, accepting);
        EXPECT_EQ(listenerOwner(port, *SocketOwners::kernel(), ::geteuid()), PeerOwner::otherUser)
            << (accepting ? "accepting" : "never accepting");
        EXPECT_EQ(listenerOwner(port, *SocketOwners::kernel(), ForeignListener::nobody),
                  PeerOwner::user)
            << (accepting ? "accepting" : "never accepting");
        if (accepting) {
            EXPECT_EQ(foreign.received(), "");
        }
    }
}

}  // namespace
}  // namespace veltrimora
