#pragma once

// Loopback ports for tests that must name a port before anything binds it: a child program's
// configuration, a server that starts later, an address meant to have nothing behind it.
//
// A port the kernel chooses (a bind to port 0) lies in the ephemeral range, where any outgoing
// connection of a busy test run may take it again between the choice and the bind. These come
// from below that range instead, handed out in turn by one counter that every test process of
// this user shares through a locked file, so that two tests running side by side never get the
// same port.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace veltrimora::test_ports {

// The lowest port that the kernel hands out by itself.
inline unsigned firstEphemeralPort() {
    unsigned low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    return low;
}

// True when a socket of the family binds the port on the wildcard address. Without
// SO_REUSEADDR that fails while anything at all holds the port, a closing connection included.
inline bool bindsWildcard(int family, std::uint16_t port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return family == AF_INET6;  // a machine without IPv6 has nothing there
    bool bound = false;
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_any;
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ::close(fd);
    return bound;
}

inline bool portFree(std::uint16_t port) {
    return bindsWildcard(AF_INET, port) && bindsWildcard(AF_INET6, port);
}

// A port that nothing on this machine holds, below the ephemeral range, and not handed to any
// other test process since the counter last went round (about twenty thousand ports ago).
inline int freeLoopbackPort() {
    const unsigned low = 10000;
    const unsigned end = std::max(firstEphemeralPort(), low + 1000);
    const unsigned span = end - low;

    const std::string counterFile = (std::filesystem::temp_directory_path() /
                                     ("veltrimora-test-ports-" + std::to_string(::getuid())))
                                        .string();
    const int fd = ::open(counterFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    unsigned last = static_cast<unsigned>(::getpid()) * 7919u;  // without the file: spread out
    if (fd >= 0) {
        ::flock(fd, LOCK_EX);
        char text[16] = {};
        if (::pread(fd, text, sizeof text - 1, 0) > 0) last = std::strtoul(text, nullptr, 10);
    }
    int chosen = -1;
    for (unsigned step = 1; step <= span && chosen < 0; ++step) {
        const auto port = static_cast<std::uint16_t>(low + (last - low + step) % span);
        if (portFree(port)) chosen = port;
    }
    if (fd >= 0) {
        if (chosen > 0) {
            const std::string text = std::to_string(chosen) + "\n";
            if (::ftruncate(fd, 0) == 0) {
                [[maybe_unused]] const auto written = ::pwrite(fd, text.data(), text.size(), 0);
            }
        }
        ::close(fd);  // and with it the lock
    }
    if (chosen < 0) throw std::runtime_error("no free loopback port below the ephemeral range");
    return chosen;
}

}  // namespace veltrimora::test_ports
