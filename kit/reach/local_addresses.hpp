#pragma once

// Where a phone on the local network can reach this machine, and in which order it should try:
// Wi-Fi addresses first, then wired ones, then shared-address-space (100.64.0.0/10) addresses of
// any link, then the ".local" name, and last the web address through the relay service. Every
// call reads the system afresh and keeps nothing; any thread may call.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrimora {

class LocalHostNameSource;

namespace LocalAddresses {

inline constexpr std::uint16_t defaultPort = 47900;
inline constexpr std::string_view bonjourType = "_veltrimora._tcp";
// The relay service's web address over https.
const std::string& defaultWebBase();

inline constexpr const char* sysClassNet = "/sys/class/net";

struct Interface {
    enum class Kind { wifi, wired, other };

    // Without a kind, the name decides: "en" followed by digits only is wired, all else other.
    Interface(std::string name, std::string ipv4, std::optional<Kind> kind = std::nullopt);

    std::string name;
    std::string ipv4;  // dotted numeric form
    Kind kind;

    bool operator==(const Interface&) const = default;
};

// Kinds from the kernel's view of each link under sysRoot (normally /sys/class/net): a wireless
// link is wifi; an Ethernet link backed by a device, or a bridge with such a member, is wired;
// virtual links (veth, docker and libvirt bridges, tunnels, loopback) are other. Empty when the
// folder cannot be read.
std::map<std::string, Interface::Kind> interfaceKinds(
    const std::filesystem::path& sysRoot = sysClassNet);

// One entry per IPv4 address of every link that is up and running, loopback left out, in the
// order the system lists them. Names the kind map lacks get their kind from the name.
std::vector<Interface> interfaces(const std::filesystem::path& sysRoot = sysClassNet);

// The name the local mDNS responder publishes, without ".local"; nothing when none runs.
std::optional<std::string> localHostName();
std::optional<std::string> localHostName(LocalHostNameSource& source);

// The hub's base URLs in the order a phone should try them; always ends with
// webBase + "/h/" + hubId when that forms a URL.
std::vector<std::string> hubURLs(const std::vector<Interface>& interfaces, std::string_view hubId,
                                 std::uint16_t port, std::string_view webBase,
                                 const std::optional<std::string>& localHostName);

// Four dotted decimal numbers 0-255 (empty parts between dots are skipped), else nothing.
std::optional<std::array<int, 4>> parseIPv4(std::string_view text);

// In 100.64.0.0/10, the carrier-grade NAT and overlay-network block.
bool isSharedAddress(std::string_view text);

// "http://<name>.local:<port>" for a DNS label of letters, digits and inner hyphens, 1-63 bytes.
std::optional<std::string> localURL(const std::optional<std::string>& hostName, std::uint16_t port);

// Splits an interface name for natural ordering: en10 -> ("en", 10), bridge -> ("bridge", max),
// en1s2 -> ("en", max).
struct NaturalKey {
    std::string prefix;
    std::int64_t number;
    bool operator==(const NaturalKey&) const = default;
};
NaturalKey naturalKey(std::string_view name);

}  // namespace LocalAddresses
}  // namespace veltrimora
