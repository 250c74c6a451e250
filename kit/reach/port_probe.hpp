#pragma once

// Tells a port that another program holds from one that is only held by connections of this
// program that are still closing: a socket with SO_REUSEADDR binds next to closing connections
// but not next to a listener. Each answer is true (taken), false (free, or only lingering) or
// nothing (cannot tell).

#include <cstdint>
#include <optional>

namespace veltrimora::PortProbe {

// Binds an IPv4 socket to 127.0.0.1 (loopbackOnly) or 0.0.0.0 at the port.
std::optional<bool> probeIPv4(std::uint16_t port, bool loopbackOnly);
// Binds an IPv6 socket to the any-address at the port, accepting IPv4 as well, as the server's
// own bind does.
std::optional<bool> probeIPv6(std::uint16_t port);
// Nothing for port 0. Otherwise the IPv4 probe and, unless loopbackOnly, the IPv6 probe: taken
// when either is, else unknown when either is, else free.
std::optional<bool> inUse(std::uint16_t port, bool loopbackOnly);

}  // namespace veltrimora::PortProbe
