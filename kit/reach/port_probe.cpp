/*
 * Tests whether a port can be bound by trying it, without ever listening. inUse() combines the
 * IPv4 and IPv6 answers from probe(), where an empty optional means the test itself could not be
 * made.
 */
#include "kit/reach/port_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace veltrimora::PortProbe {

namespace {

// Binds a fresh SO_REUSEADDR socket of the family to the address and closes it again.
std::optional<bool> probe(int family, const sockaddr* address, socklen_t length) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const int one = 1;
    const int zero = 0;
    std::optional<bool> answer;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        answer = std::nullopt;
    } else if (family == AF_INET6 &&
               ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
        // With V6ONLY off the socket claims the IPv4 side too; if that cannot be set, the bind
        // would test something else.
        answer = std::nullopt;
    } else if (::bind(fd, address, length) == 0) {
        // Only EADDRINUSE means taken. Another bind error, such as a missing permission, leaves
        // the answer empty.
        answer = false;
    } else if (errno == EADDRINUSE) {
        answer = true;
    }
    ::close(fd);
    return answer;
}

}  // namespace

std::optional<bool> probeIPv4(std::uint16_t port, bool loopbackOnly) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    return probe(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

std::optional<bool> probeIPv6(std::uint16_t port) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    return probe(AF_INET6, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

std::optional<bool> inUse(std::uint16_t port, bool loopbackOnly) {
    // Binding port 0 lets the kernel choose a port, so it would say nothing about a particular
    // one.
    if (port == 0) return std::nullopt;
    const std::optional<bool> v4 = probeIPv4(port, loopbackOnly);
    const std::optional<bool> v6 = loopbackOnly ? std::optional<bool>(false) : probeIPv6(port);
    // Taken outweighs unknown: true with an empty answer is true, false with an empty one is
    // unknown.
    if (v4 == true || v6 == true) return true;
    if (!v4 || !v6) return std::nullopt;
    return false;
}

}  // namespace veltrimora::PortProbe
