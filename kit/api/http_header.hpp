#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The value of the first header with that name, in list order.
inline std::optional<std::string> findHeader(const HTTPHeaders& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (headerNameEquals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

}  // namespace veltrimora
