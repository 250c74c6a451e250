#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrimora {

// The parts of a URL reference (RFC 3986), each kept as written: percent-escapes are checked
// but not decoded, so a caller can rebuild the text exactly.
struct URLComponents {
    std::optional<std::string> scheme;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> host;  // present (possibly empty) whenever "//" starts an authority
    std::optional<std::string> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // Absent when the text holds a character that no URL may carry (spaces, quotes, control
    // bytes, non-ASCII), a broken percent-escape, a non-numeric port, or a character in a part
    // where the grammar does not allow it.
    static std::optional<URLComponents> parse(std::string_view text);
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

}  // namespace veltrimora
