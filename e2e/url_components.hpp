#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/ascii.hpp"

namespace veltrimora {

// How closely URLComponents::parse looks at an IP literal and a port, beyond the characters
// the generic syntax allows there. Either way an IP literal holds at least one ":", so a host
// with a ":" was written in square brackets and one without was not.
enum class URLHostRule {
    // Something to connect to: an IP literal is an IPv6 address (hex groups, possibly ending in
    // dotted IPv4) and a port fits in 16 bits.
    address,
    // Anything the syntax allows: an IP literal may carry a zone or a future address form, a
    // port is any run of digits. For links written elsewhere and passed on as they are.
    syntax,
};

// The parts of a URL reference (RFC 3986), each kept as written: percent-escapes are checked
// but not decoded, so text() builds the same URL back.
struct URLComponents {
    // An absent part differs from an empty one: "wss://h/x?" has an empty query.
    std::optional<std::string> scheme;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> host;  // present (possibly empty) whenever "//" starts an
                                      // authority; an IP literal comes without its brackets
    std::optional<std::string> port;  // decimal digits; absent for "h:" too
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // Absent when the text holds a character that no URL may carry (spaces, quotes, control
    // bytes, non-ASCII), a broken percent-escape, a port or IP literal that `rule` refuses, or
    // a character in a part where the grammar does not allow it.
    static std::optional<URLComponents> parse(std::string_view text,
                                              URLHostRule rule = URLHostRule::address);

    // The URL text of the parts, or nothing when they do not form one (a user or port without
    // a host, a path that would be read as something else).
    std::optional<std::string> text() const;

    friend bool operator==(const URLComponents&, const URLComponents&) = default;
};

// One "name=value" item of a query; an item without "=" has no value.
struct URLQueryItem {
    std::string name;
    std::optional<std::string> value;
    friend bool operator==(const URLQueryItem&, const URLQueryItem&) = default;
};

// The query split at every "&" (empty items kept), name and value percent-decoded; "+" stays
// "+". Meant for a query that URLComponents::parse accepted.
std::vector<URLQueryItem> urlQueryItems(std::string_view query);

// Absent when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text);

// A letter followed by letters, digits, "+", "-" or ".".
bool isURLScheme(std::string_view text);

}  // namespace veltrimora
