#pragma once

// Which relay service the hub connects to. The build names the service's host; a user may point
// the hub elsewhere with the "relayURL" user setting, which is only ever read here. A stored
// value that is not a usable relay address is ignored without a word, and the built-in one used.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace veltrimora {

class UserSettings;

namespace RelaySettings {

inline constexpr std::string_view key = "relayURL";

// Hosts for which an unencrypted "ws" relay is accepted (after lower-casing, IPv6 unbracketed).
inline constexpr std::array<std::string_view, 3> loopbackHosts = {"127.0.0.1", "localhost", "::1"};

// "wss://" + the relay service's host + "/hub".
const std::string& defaultURL();

// "https://" + the relay service's host: the web base when none can be derived.
const std::string& defaultWebBase();

// The stored "relayURL" when parseURL accepts it, else defaultURL(). Never fails.
std::string resolvedURL(const UserSettings& defaults);

// A relay address the hub may connect to: "wss" to any host, "ws" only to a loopback host; no
// user, password, query or fragment. Spaces and tabs around it are dropped (line breaks are
// not, and make it no URL). The result has a lower-case scheme; port and path are unchanged.
std::optional<std::string> parseURL(std::string_view text);

// The web address that belongs to a relay URL: "ws" becomes "http", anything else "https", and
// the path loses one trailing "/hub" and then every trailing "/".
std::string webBaseURL(std::string_view relayURL);

}  // namespace RelaySettings
}  // namespace veltrimora
