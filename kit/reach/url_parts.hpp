#pragma once

// A URL split into its parts by the generic syntax of RFC 3986. Each part keeps its text as
// written (percent escapes included), so building the parts back gives the same URL. Parsing
// is strict: a character that the syntax does not allow where it stands makes the text no URL.

#include <optional>
#include <string>
#include <string_view>

namespace veltrimora {

struct URLParts {
    // An absent part differs from an empty one: "wss://h/x?" has an empty query.
    std::optional<std::string> scheme;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> host;  // present exactly when there is an authority ("//")
    std::optional<std::string> port;  // decimal digits, at most 65535; absent for "h:" too
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // IPv6 literals come without their square brackets.
    static std::optional<URLParts> parse(std::string_view text);

    // The URL text of the parts, or nothing when they do not form one (a user or port without
    // a host, a path that would be read as something else).
    std::optional<std::string> text() const;

    bool operator==(const URLParts&) const = default;
};

// Lower-cases ASCII letters only.
std::string asciiLower(std::string_view text);

}  // namespace veltrimora
