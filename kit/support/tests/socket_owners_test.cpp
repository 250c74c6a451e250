/*
 * Checks who is named as the local user at the far end of a loopback TCP connection, first on
 * plain data and then on live sockets. Lines of the kernel's table are parsed into entries,
 * hand-written entries are searched for the peer of one connection, and finally the kernel is
 * asked about sockets that really exist. The live tests keep one order: a listener is up before
 * the client connects, an accept may follow, and only then is the owner asked for. Tests that need
 * a second user fork a program running as nobody, which takes root, and are skipped without it.
 */
#include "kit/support/socket_owners.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>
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
    // A dotted IPv4 address does not parse as AF_INET6, so trying IPv6 first cannot take an IPv4
    // case by mistake.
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
    // Empty when the line must be refused as a whole.
    std::optional<Entry> expected;
};

class KernelSocketTableLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(KernelSocketTableLine, ReadsTheEndsStateUserAndInode) {
    // The kernel prints each 32-bit word of an address in the machine's own byte order.
    if (std::endian::native != std::endian::little) GTEST_SKIP() << "lines written on x86";
    // Comparing the optionals checks both outcomes at once: a good line must match in every field,
    // and a bad one must give nothing rather than a half-filled entry.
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
    // Empty when the entries do not settle on one user.
    std::optional<uid_t> expected;
};

class KernelSocketTablePeer : public ::testing::TestWithParam<PeerCase> {};

// The connection 127.0.0.1:40000 -> 127.0.0.1:47810 as this side sees it.
const TCPConnection ours{end("127.0.0.1", 40000), end("127.0.0.1", 47810)};
// The far end of the same connection, so its addresses are those of `ours` swapped. Each entry
// below has its own inode, and the users differ where a wrong choice has to show in the result.
const Entry accepted{end("127.0.0.1", 47810), end("127.0.0.1", 40000), 1, 7, 100};
// A connection that no program has accepted yet is listed with user 0 and inode 0. That 0 does not
// mean root owns it, so the owner has to come from the listener.
const Entry queued{end("127.0.0.1", 47810), end("127.0.0.1", 40000), 1, 0, 0};
// State 10 is a listener, which has no remote end: address and port there are zero.
const Entry boundListener{end("127.0.0.1", 47810), end("0.0.0.0", 0), 10, 7, 101};
const Entry wildcardListener{end("0.0.0.0", 47810), end("0.0.0.0", 0), 10, 8, 102};
const Entry wildcardIPv6Listener{end("::", 47810), end("::", 0), 10, 8, 103};
const Entry otherPortListener{end("127.0.0.1", 47811), end("0.0.0.0", 0), 10, 9, 104};
// The client's own entry, not swapped. User 5 would appear in the result if it were mistaken for
// the peer.
const Entry ourOwnEnd{end("127.0.0.1", 40000), end("127.0.0.1", 47810), 1, 5, 105};

TEST_P(KernelSocketTablePeer, NamesTheUserThatTookTheConnection) {
    EXPECT_EQ(KernelSocketTable::peerOwner(ours, GetParam().entries), GetParam().expected);
}

// An accepted entry decides by itself, even when a listener of another user is present. For a
// queued one, the listener bound to the exact address wins over the wildcard: user 7, not 8. An
// IPv6 wildcard counts for an IPv4 connection, since it may take both families. Users 8 and 9 both
// on a wildcard leave the question open, and so the answer is empty rather than a guess.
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
    // With AF_UNSPEC no socket is opened and fd is -1, which gives the tests an empty holder for a
    // descriptor that accept() may supply later.
    explicit Socket(int family) : fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// The loopback address of the family at the port.
struct Loopback {
    // Large enough for either family and zeroed, so fields not set below are 0. ForeignCrowd
    // overwrites the address in here to turn loopback into a wildcard.
    sockaddr_storage storage{};
    // The size of the family's own structure, not of the storage; bind() and connect() are given
    // this.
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
    // Listening is enough for a client's connect() to succeed: the kernel completes the handshake
    // and queues the connection, here up to a backlog of 8. The queued cases depend on this.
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
    // False leaves the connection in the listener's queue, where its entry does not yet carry an
    // owner.
    bool accept;
};

class KernelSocketTableReal : public ::testing::TestWithParam<RealCase> {};

// Both ends belong to this process, so the expected user is known without root. The same
// connection is then judged for a different user id, which shows that the answer depends on the id
// passed in and is not fixed.
TEST_P(KernelSocketTableReal, AListenerOfThisProcessIsThisUsers) {
    const auto port = static_cast<std::uint16_t>(freeLoopbackPort());
    Socket listener(GetParam().family);
    if (listenOn(listener, GetParam().family, port) != 0) GTEST_SKIP() << "no such loopback";
    Socket client(GetParam().family);
    ASSERT_EQ(connectTo(client, GetParam().family, port), 0);
    // Stays at -1 in the queued cases; otherwise it takes over the accepted descriptor and closes
    // it at the end of the test.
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

// Without a peer, or without a listener on the port, there is nobody to name. The answer must then
// be unknown, which is distinct from saying that another user owns it.
TEST(KernelSocketTableReal, AnUnconnectedSocketIsUnknown) {
    Socket s(AF_INET);
    EXPECT_EQ(peerOwner(s.fd, *SocketOwners::kernel(), ::geteuid()), PeerOwner::unknown);
    EXPECT_EQ(listenerOwner(static_cast<std::uint16_t>(freeLoopbackPort()), *SocketOwners::kernel(),
                            ::geteuid()),
              PeerOwner::unknown);
}

// Asks by port alone, with no connection made by the test. The same listener is judged from both
// sides: it is another user's for this process and the user's own for nobody.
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
        // Finding the owner must not deliver any bytes to the foreign program.
        if (accepting) {
            EXPECT_EQ(foreign.received(), "");
        }
    }
}

// ---- the kernel asked for the one socket, among many of another user ----------------------

// A program of user nobody with a crowd of sockets (listeners on other ports of 127.0.0.1 and
// connections it left in TIME_WAIT), and, when asked, a listener on the port under test.
class ForeignCrowd {
  public:
    struct Listener {
        int family = AF_INET;  // on the family's loopback, or its wildcard when `wildcard`
        bool wildcard = false;
        bool accepting = false;  // false: connections stay queued, never accepted
        bool dualStack = false;  // an IPv6 wildcard that takes IPv4 connections too
    };

    // Returns only once the child has all its sockets in place, and throws if the child fails on
    // the way. A test can therefore connect straight after construction.
    ForeignCrowd(std::uint16_t port, std::optional<Listener> listener, int crowd) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            // Only async-signal-safe calls from here: the parent may have threads.
            ::close(ready[0]);
            // The group goes first: once the user id is no longer root, the process may not change
            // its group. The distinct exit codes tell which stage failed.
            if (::setgid(ForeignListener::nobody) != 0 || ::setuid(ForeignListener::nobody) != 0)
                ::_exit(2);
            // The crowd's listeners are never closed, so the child needs one descriptor for each
            // until it is killed. Of 600, the 300 with an odd index also leave a closed connection
            // behind.
            for (int i = 0; i < crowd; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                // Port 0 lets the kernel choose a free port; getsockname() below reads the choice
                // back so that the child can connect to it.
                const Loopback any(AF_INET, 0);
                sockaddr_in bound{};
                socklen_t length = sizeof bound;
                if (fd < 0 || ::bind(fd, any.address(), any.length) != 0 || ::listen(fd, 4) != 0 ||
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
                    ::_exit(3);
                }
                // Every other listener also leaves a connection of its own in TIME_WAIT: the
                // side that closes first keeps it.
                if (i % 2 == 0) continue;
                const int client = ::socket(AF_INET, SOCK_STREAM, 0);
                if (client < 0 ||
                    ::connect(client, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
                    ::_exit(4);
                }
                // One thread can play both sides because connect() has already finished through
                // the listener's queue by the time accept() is called.
                const int served = ::accept(fd, nullptr, nullptr);
                ::close(client);
                ::close(served);
            }
            int fd = -1;
            if (listener) {
                fd = ::socket(listener->family, SOCK_STREAM, 0);
                Loopback at(listener->family, port);
                if (listener->wildcard) {
                    if (listener->family == AF_INET6) {
                        reinterpret_cast<sockaddr_in6&>(at.storage).sin6_addr = in6addr_any;
                        const int only = listener->dualStack ? 0 : 1;
                        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
                    } else {
                        reinterpret_cast<sockaddr_in&>(at.storage).sin_addr.s_addr = INADDR_ANY;
                    }
                }
                if (fd < 0 || ::bind(fd, at.address(), at.length) != 0 || ::listen(fd, 16) != 0)
                    ::_exit(5);
            }
            // Sent after the last listen(), so the parent cannot connect too early.
            const char ok = 1;
            if (::write(ready[1], &ok, 1) != 1) ::_exit(6);
            // The child must never leave this loop: returning would run the rest of the test
            // program a second time in the forked copy. It ends by the signal from stop().
            for (;;) {
                // Accepted connections stay open, held by this user.
                if (fd >= 0 && listener->accepting) {
                    ::accept(fd, nullptr, nullptr);
                } else {
                    ::pause();
                }
            }
        }
        ::close(ready[1]);
        // The parent has closed its own writing end by now, so if the child exits early read()
        // returns 0 instead of waiting forever.
        char ok = 0;
        const bool started = ::read(ready[0], &ok, 1) == 1;
        ::close(ready[0]);
        if (!started) {
            // A constructor that throws gets no destructor call, so the child has to be ended and
            // reaped here.
            stop();
            throw std::runtime_error("the foreign program did not start");
        }
    }
    ~ForeignCrowd() { stop(); }
    ForeignCrowd(const ForeignCrowd&) = delete;
    ForeignCrowd& operator=(const ForeignCrowd&) = delete;

  private:
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            // Makes a second call do nothing, so a reused process id is never signalled.
            pid_ = -1;
        }
    }
    pid_t pid_ = -1;
};

struct CrowdCase {
    const char* name;
    // Empty when nobody has only the crowd and does not listen on the port under test.
    std::optional<ForeignCrowd::Listener> theirs;  // on the port under test
    bool ours;          // this process listens on 127.0.0.1 at the port too
    bool weAccept;      // and accepts the connection
    int connectFamily;  // the loopback the connection goes to
    // True expects the user nobody, false the user running the test.
    bool theirsExpected;
};

class SocketDiagnosisAmongMany : public ::testing::TestWithParam<CrowdCase> {};

// Looks for one connection among several hundred foreign sockets by three routes: netlink alone,
// the table with netlink refused, and the combined lookup the application uses. They must agree,
// so an error in one route is not hidden by another.
TEST_P(SocketDiagnosisAmongMany, NamesTheOwnerOfTheOneSocket) {
    if (!ForeignListener::canRun()) GTEST_SKIP() << "only root can run a program as another user";
    const CrowdCase& c = GetParam();
    const auto port = static_cast<std::uint16_t>(freeLoopbackPort());
    ForeignCrowd crowd(port, c.theirs, 600);
    Socket listener(AF_INET);
    if (c.ours) {
        ASSERT_EQ(listenOn(listener, AF_INET, port), 0);
    }
    Socket client(c.connectFamily);
    // Only IPv6 may be absent on a machine. A failed IPv4 connection is not skipped and goes on to
    // the checks below.
    if (connectTo(client, c.connectFamily, port) != 0 && c.connectFamily == AF_INET6) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    Socket accepted(AF_UNSPEC);
    if (c.weAccept) {
        accepted.fd = ::accept(listener.fd, nullptr, nullptr);
        ASSERT_GE(accepted.fd, 0);
    }
    const auto connection = TCPConnection::of(client.fd);
    ASSERT_TRUE(connection);
    const uid_t expected = c.theirsExpected ? ForeignListener::nobody : ::geteuid();

    // Netlink answers by itself, without the table.
    const SocketDiagnosis::Answer answer = SocketDiagnosis().ask(*connection);
    EXPECT_TRUE(answer.answered);
    EXPECT_EQ(answer.owner, expected);
    // The table, read where netlink is refused, comes to the same owner.
    const SocketDiagnosis refused([] {
        // Fails in the way a refused system call does, with -1 and errno set, so that no netlink
        // socket is opened at all.
        errno = EACCES;
        return -1;
    });
    EXPECT_FALSE(refused.ask(*connection).answered);
    EXPECT_EQ(refused.peerOwner(*connection), expected);
    EXPECT_EQ(peerOwner(client.fd, *SocketOwners::kernel(), ::geteuid()),
              c.theirsExpected ? PeerOwner::otherUser : PeerOwner::user);
}

using Theirs = ForeignCrowd::Listener;

INSTANTIATE_TEST_SUITE_P(
    Table, SocketDiagnosisAmongMany,
    ::testing::Values(CrowdCase{"theirs_ipv4_accepted", Theirs{AF_INET, false, true}, false, false,
                                AF_INET, true},
                      CrowdCase{"theirs_ipv4_queued", Theirs{AF_INET, false, false}, false, false,
                                AF_INET, true},
                      CrowdCase{"theirs_ipv4_wildcard_queued", Theirs{AF_INET, true, false}, false,
                                false, AF_INET, true},
                      CrowdCase{"theirs_dual_stack_wildcard_over_ipv4",
                                Theirs{AF_INET6, true, false, true}, false, false, AF_INET, true},
                      CrowdCase{"theirs_ipv6_accepted", Theirs{AF_INET6, false, true}, false, false,
                                AF_INET6, true},
                      CrowdCase{"ours_accepted", std::nullopt, true, true, AF_INET, false},
                      CrowdCase{"ours_queued", std::nullopt, true, false, AF_INET, false},
                      // One port, two owners: which one took the connection depends on the address.
                      CrowdCase{"ours_on_ipv4_beside_their_ipv6_wildcard",
                                Theirs{AF_INET6, true, false}, true, false, AF_INET, false},
                      CrowdCase{"theirs_on_the_ipv6_wildcard_beside_ours_on_ipv4",
                                Theirs{AF_INET6, true, false}, true, false, AF_INET6, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrimora
