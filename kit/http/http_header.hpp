#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/ascii.hpp"

namespace veltrimora {

// One header as received or as a handler supplied it; names compare without case wherever they
// are looked up.
struct HTTPHeader {
    std::string name;
    std::string value;
    friend bool operator==(const HTTPHeader&, const HTTPHeader&) = default;
};

using HTTPHeaders = std::vector<HTTPHeader>;

// ASCII case-insensitive comparison of header names.
inline bool headerNameEquals(std::string_view a, std::string_view b) {
    return asciiEqualsIgnoringCase(a, b);
}

// A character of a token such as a method or a header name (RFC 9110 tchar).
inline bool isTokenChar(char c) {
    return isAsciiAlpha(c) || isAsciiDigit(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The value of the first header with that name, in list order.
inline std::optional<std::string> findHeader(const HTTPHeaders& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (headerNameEquals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

}  // namespace veltrimora
