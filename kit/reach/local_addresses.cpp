/*
 * Finds the machine's IPv4 addresses, sorts links into wifi, wired or other, and turns them into
 * an ordered list of URLs. interfaces() joins the system's address list with the map from
 * interfaceKinds() by link name; where the map has no entry, the name decides. hubURLs() takes
 * such a list as an argument and queries no interface itself, so hand-made lists work as well. An
 * unreadable folder or a failed address query gives an empty result, which a caller cannot tell
 * from a machine without links.
 */
#include "kit/reach/local_addresses.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>
#include <tuple>

#include "e2e/ascii.hpp"
#include "e2e/url_components.hpp"
#include "kit/reach/local_host_name.hpp"
#include "kit/reach/relay_settings.hpp"

namespace veltrimora::LocalAddresses {
namespace {

namespace fs = std::filesystem;
using Kind = Interface::Kind;

// The size check is needed because all_of is true for an empty range: without it a bare "en" would
// be wired. "en5" is wired, "enp3s0" is not, since a letter follows "en".
Kind guessKind(std::string_view name) {
    if (name.size() > 2 && name.starts_with("en") &&
        std::all_of(name.begin() + 2, name.end(), isAsciiDigit)) {
        return Kind::wired;
    }
    return Kind::other;
}

// The error_code overload does not throw on a failed lookup; such a path counts as absent.
bool pathExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A file that cannot be opened leaves the line empty, so the type comparison below simply fails.
std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// ARPHRD_ETHER with a device behind it: virtual links (veth, bridges, tunnels) have none.
bool isPhysicalEthernet(const fs::path& link) {
    return firstLine(link / "type") == "1" && pathExists(link / "device");
}

Kind kindOf(const fs::path& sysRoot, const fs::path& link) {
    // These checks must come first: a Wi-Fi card commonly reports the Ethernet type and has a
    // device too, so the next test would call it wired.
    if (pathExists(link / "wireless") || pathExists(link / "phy80211")) return Kind::wifi;
    if (isPhysicalEthernet(link)) return Kind::wired;
    // A bridge that carries the machine's cable keeps the LAN address, so it is wired too.
    if (pathExists(link / "bridge")) {
        std::error_code ec;
        // Members are looked up by name directly under sysRoot, where each has its own type and
        // device. A bridge with only veth members falls through to other.
        for (fs::directory_iterator it(link / "brif", ec), end; !ec && it != end;
             it.increment(ec)) {
            if (isPhysicalEthernet(sysRoot / it->path().filename())) return Kind::wired;
        }
    }
    return Kind::other;
}

// A strict decimal integer: an optional sign and at least one digit, nothing else (no spaces);
// one too large for 64 bits is no number.
std::optional<std::int64_t> readInteger(std::string_view text) {
    // The digits-only check before the recursive call stops a second sign, so "+-5" is nothing and
    // the recursion goes one level deep. Negating cannot overflow, because the magnitude is at
    // most the 64-bit maximum.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        bool negative = text.front() == '-';
        text.remove_prefix(1);
        if (text.empty() || !std::all_of(text.begin(), text.end(), isAsciiDigit))
            return std::nullopt;
        std::optional<std::int64_t> magnitude = readInteger(text);
        if (!magnitude) return std::nullopt;
        return negative ? -*magnitude : *magnitude;
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), isAsciiDigit)) return std::nullopt;
    std::int64_t value = 0;
    // from_chars reports overflow through error: 9223372036854775807 is read, one more gives
    // nothing.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool isLinkLocal(const std::array<int, 4>& octets) {
    return octets[0] == 169 && octets[1] == 254;
}
bool isShared(const std::array<int, 4>& octets) {
    return octets[0] == 100 && octets[1] >= 64 && octets[1] <= 127;
}

std::string httpURL(const std::string& ipv4, std::uint16_t port) {
    return "http://" + ipv4 + ":" + std::to_string(port);
}

}  // namespace

const std::string& defaultWebBase() {
    return RelaySettings::defaultWebBase();
}

// The guess reads this->name because the parameter has been moved from. That relies on name being
// declared before kind, as members are initialised in declaration order.
Interface::Interface(std::string name, std::string ipv4, std::optional<Kind> kind)
    : name(std::move(name)), ipv4(std::move(ipv4)), kind(kind.value_or(guessKind(this->name))) {}

std::map<std::string, Kind> interfaceKinds(const fs::path& sysRoot) {
    std::map<std::string, Kind> kinds;
    std::error_code ec;
    // An error part-way ends the loop and keeps the kinds found so far.
    for (fs::directory_iterator it(sysRoot, ec), end; !ec && it != end; it.increment(ec)) {
        kinds[it->path().filename().string()] = kindOf(sysRoot, it->path());
    }
    return kinds;
}

std::vector<Interface> interfaces(const fs::path& sysRoot) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0 || list == nullptr) return {};
    // Frees the list on every return below. The entries die with it, so names and addresses are
    // copied into strings.
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    std::map<std::string, Kind> kinds = interfaceKinds(sysRoot);
    std::vector<Interface> found;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        unsigned flags = entry->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0 || (flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        // An entry may carry no address, so the null test precedes the family test. AF_INET also
        // makes sizeof(sockaddr_in) the right length below.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        char host[NI_MAXHOST] = {};
        // NI_NUMERICHOST gives the dotted form without a name lookup.
        if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                          NI_NUMERICHOST) != 0) {
            continue;
        }
        std::string name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        auto known = kinds.find(name);
        // A kind from the map wins over the name, even when it is other.
        found.emplace_back(name, host,
                           known != kinds.end() ? std::optional(known->second) : std::nullopt);
    }
    return found;
}

std::optional<std::string> localHostName() {
    AvahiLocalHostName avahi;
    return localHostName(avahi);
}

std::optional<std::string> localHostName(LocalHostNameSource& source) {
    std::optional<std::string> name = source.publishedHostName();
    if (!name || name->empty()) return std::nullopt;
    return name;
}

std::optional<std::array<int, 4>> parseIPv4(std::string_view text) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        std::size_t dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        if (!part.empty()) parts.push_back(part);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (parts.size() != 4) return std::nullopt;
    std::array<int, 4> octets{};
    for (std::size_t i = 0; i < 4; ++i) {
        std::optional<std::int64_t> value = readInteger(parts[i]);
        if (!value || *value < 0 || *value > 255) return std::nullopt;
        octets[i] = static_cast<int>(*value);
    }
    return octets;
}

bool isSharedAddress(std::string_view text) {
    std::optional<std::array<int, 4>> octets = parseIPv4(text);
    return octets && isShared(*octets);
}

std::optional<std::string> localURL(const std::optional<std::string>& hostName,
                                    std::uint16_t port) {
    // Emptiness is ruled out before front() and back() are used.
    if (!hostName || hostName->empty() || hostName->size() > 63) return std::nullopt;
    const std::string& name = *hostName;
    if (name.front() == '-' || name.back() == '-') return std::nullopt;
    bool labelOnly = std::all_of(name.begin(), name.end(), [](char c) {
        return isAsciiDigit(c) || isAsciiAlpha(c) || c == '-';
    });
    if (!labelOnly) return std::nullopt;
    return "http://" + name + ".local:" + std::to_string(port);
}

NaturalKey naturalKey(std::string_view name) {
    // Without a digit, min turns npos into the full length, so rest is empty and the number
    // becomes the maximum. Such a name sorts after numbered ones with the same prefix.
    std::size_t firstDigit = std::min(name.size(), name.find_first_of("0123456789"));
    std::string_view rest = name.substr(firstDigit);
    std::optional<std::int64_t> number = readInteger(rest);
    return {std::string(name.substr(0, firstDigit)),
            number.value_or(std::numeric_limits<std::int64_t>::max())};
}

std::vector<std::string> hubURLs(const std::vector<Interface>& interfaces, std::string_view hubId,
                                 std::uint16_t port, std::string_view webBase,
                                 const std::optional<std::string>& localHostName) {
    struct Candidate {
        // Points into the caller's vector, which outlives this call's candidates.
        const Interface* interface;
        NaturalKey key;
    };
    std::vector<Candidate> candidates;
    for (const Interface& interface : interfaces) {
        if (interface.kind == Kind::other) continue;
        std::optional<std::array<int, 4>> octets = parseIPv4(interface.ipv4);
        // Shared addresses are left out here because a later loop adds them for links of every
        // kind; otherwise a wired one would move ahead of its place.
        if (!octets || isLinkLocal(*octets) || isShared(*octets)) continue;
        candidates.push_back({&interface, naturalKey(interface.name)});
    }
    // Natural order: en2 before en10; equal names keep their given order (stable sort).
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                         // The full name settles equal keys: en1s2 and en1s3 both give ("en",
                         // max).
                         return std::tie(a.key.prefix, a.key.number, a.interface->name) <
                                std::tie(b.key.prefix, b.key.number, b.interface->name);
                     });

    std::vector<std::string> texts;
    // One pass per kind keeps the natural order within it: wired en10 and en2 with wifi wlan0 come
    // out as wlan0, en2, en10.
    for (Kind kind : {Kind::wifi, Kind::wired}) {
        for (const Candidate& candidate : candidates) {
            if (candidate.interface->kind == kind) {
                texts.push_back(httpURL(candidate.interface->ipv4, port));
            }
        }
    }
    for (const Interface& interface : interfaces) {
        if (isSharedAddress(interface.ipv4)) texts.push_back(httpURL(interface.ipv4, port));
    }
    if (std::optional<std::string> local = localURL(localHostName, port)) texts.push_back(*local);
    texts.push_back(std::string(webBase) + "/h/" + std::string(hubId));

    std::vector<std::string> urls;
    for (std::string& text : texts) {
        // The first of equal texts stays, so a repeated address keeps its earliest place.
        if (std::find(urls.begin(), urls.end(), text) != urls.end()) continue;
        if (!URLComponents::parse(text)) continue;
        urls.push_back(std::move(text));
    }
    return urls;
}

}  // namespace veltrimora::LocalAddresses
