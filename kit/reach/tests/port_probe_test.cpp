#include "kit/reach/port_probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kit/support/tests/loopback_port.hpp"

namespace veltrimora {
namespace {

// A socket of the test's own, closed at the end of the case.
struct Socket {
    explicit Socket(int family) : fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd < 0) throw std::runtime_error("socket");
    }
    ~Socket() { close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fd;
};

sockaddr_in v4(const char* host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &address.sin_addr);
    return address;
}

bool bindTo(int fd, const sockaddr_in& address) {
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool ipv6Available() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// What holds the port while the probes run.
struct Holder {
    std::vector<std::unique_ptr<Socket>> sockets;
    std::uint16_t port = 0;
};

// Every holder takes a port below the ephemeral range that no other test is handed: a port the
// system handed out once may be taken again at any moment as the source port of another test's
// connection, on either family.
std::uint16_t unusedPort() {
    return static_cast<std::uint16_t>(test_ports::freeLoopbackPort());
}

// A port nobody uses.
Holder nothing() {
    return Holder{{}, unusedPort()};
}

Holder listenerOnLoopback() {
    Holder holder;
    auto s = std::make_unique<Socket>(AF_INET);
    holder.port = unusedPort();
    if (!bindTo(s->fd, v4("127.0.0.1", holder.port)) || ::listen(s->fd, 4) != 0)
        throw std::runtime_error("listen");
    holder.sockets.push_back(std::move(s));
    return holder;
}

// Another program on the IPv6 side only: an IPv4 bind is not affected.
Holder listenerOnIPv6Only() {
    Holder holder;
    auto s = std::make_unique<Socket>(AF_INET6);
    const int one = 1;
    ::setsockopt(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    holder.port = unusedPort();
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(holder.port);
    address.sin6_addr = in6addr_any;
    if (::bind(s->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s->fd, 4) != 0) {
        throw std::runtime_error("listen");
    }
    holder.sockets.push_back(std::move(s));
    return holder;
}

// A port whose listener is gone while a connection it accepted still closes: the side that
// closed first stays in TIME_WAIT on that port. The listener allows address reuse, as the
// server's own does; its connections inherit that, and only then may the port be bound again
// beside them.
Holder closingConnectionOnly() {
    Socket listener(AF_INET);
    const int one = 1;
    ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const std::uint16_t port = unusedPort();
    if (!bindTo(listener.fd, v4("127.0.0.1", port)) || ::listen(listener.fd, 4) != 0)
        throw std::runtime_error("listen");
    Socket client(AF_INET);
    const sockaddr_in target = v4("127.0.0.1", port);
    if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        throw std::runtime_error("connect");
    }
    // This side closes first, so the closing connection is the one on the listener's port.
    const int accepted = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) throw std::runtime_error("accept");
    ::close(accepted);
    char byte;
    while (::read(client.fd, &byte, 1) > 0) {
    }
    client.close();
    listener.close();

    // Wait until the kernel holds the port for the closing connection: a bind without
    // address reuse is refused then.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        Socket plain(AF_INET);
        if (!bindTo(plain.fd, v4("127.0.0.1", port)) && errno == EADDRINUSE) break;
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no TIME_WAIT");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Holder{{}, port};
}

struct ProbeCase {
    const char* name;
    std::function<Holder()> hold;
    bool needsIPv6;
    std::optional<bool> v4Loopback;
    std::optional<bool> v4Any;
    std::optional<bool> v6Any;
    std::optional<bool> pushServer;  // inUse, loopback only
    std::optional<bool> lanServer;   // inUse, every interface
};

void PrintTo(const ProbeCase& c, std::ostream* out) {
    *out << c.name;
}

class PortProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(PortProbeTest, TellsWhoHoldsThePort) {
    const ProbeCase& c = GetParam();
    const bool ipv6 = ipv6Available();
    if (c.needsIPv6 && !ipv6) GTEST_SKIP() << "no IPv6 on this machine";
    Holder holder = c.hold();
    EXPECT_EQ(PortProbe::probeIPv4(holder.port, true), c.v4Loopback);
    EXPECT_EQ(PortProbe::probeIPv4(holder.port, false), c.v4Any);
    EXPECT_EQ(PortProbe::inUse(holder.port, true), c.pushServer);
    if (!ipv6) return;  // the IPv6 probe cannot tell on this machine
    EXPECT_EQ(PortProbe::probeIPv6(holder.port), c.v6Any);
    EXPECT_EQ(PortProbe::inUse(holder.port, false), c.lanServer);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortProbeTest,
    ::testing::Values(
        ProbeCase{"Free", nothing, false, false, false, false, false, false},
        // The any-address overlaps every specific one, and the IPv6 probe takes IPv4 too.
        ProbeCase{"ListenerOnLoopback", listenerOnLoopback, false, true, true, true, true, true},
        ProbeCase{"IPv6OnlyListener", listenerOnIPv6Only, true, false, false, true, false, true},
        // Only lingering: free as far as the probes can tell.
        ProbeCase{"ClosingConnectionOnly", closingConnectionOnly, false, false, false, false, false,
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortProbe, PortZeroCannotBeTold) {
    EXPECT_EQ(PortProbe::inUse(0, true), std::nullopt);
    EXPECT_EQ(PortProbe::inUse(0, false), std::nullopt);
}

}  // namespace
}  // namespace veltrimora
