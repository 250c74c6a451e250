#include "kit/api/forward_policy.hpp"

#include <algorithm>
#include <string>

namespace veltrimora::ForwardPolicy {
namespace {

bool isPathByte(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    static constexpr std::string_view others = "-._~!$&'()*+,;=:@/%";
    return others.find(c) != std::string_view::npos;
}

bool isQueryByte(char c) {
    return c == '?' || isPathByte(c);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The path with every escape decoded; only called on text whose escapes are valid.
std::string decodedForComparison(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string_view rawValue(Denial denial) {
    switch (denial) {
        case Denial::method:
            return "method_not_allowed";
        case Denial::path:
            return "path_not_allowed";
        case Denial::query:
            return "bad_query";
    }
    return "";
}

std::optional<Denial> denialFromRawValue(std::string_view raw) {
    for (Denial d : {Denial::method, Denial::path, Denial::query}) {
        if (rawValue(d) == raw) return d;
    }
    return std::nullopt;
}

bool escapesValid(std::string_view text, bool strict) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            ++i;
            continue;
        }
        if (i + 2 >= text.size()) return false;
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return false;
        int value = high * 16 + low;
        if (value == 0) return false;
        // An encoded dot or separator could be decoded by the hub into a traversal form that the
        // segment test below never saw.
        if (strict && (value == 0x2E || value == 0x2F || value == 0x5C)) return false;
        i += 3;
    }
    return true;
}

bool pathAllowed(std::string_view path) {
    if (!path.starts_with(prefix)) return false;
    if (path.size() > maxPathBytes) return false;
    if (!std::all_of(path.begin(), path.end(), isPathByte)) return false;
    if (!escapesValid(path, true)) return false;
    // The hub decodes escapes before routing, so "/api/v1/p%61ir/confirm" is its pairing path
    // too: the blocked paths are compared with the decoded form as well as the raw one.
    const std::string decoded = decodedForComparison(path);
    for (std::string_view blocked : blockedPrefixes) {
        std::string_view bare = blocked.substr(0, blocked.size() - 1);
        for (std::string_view form : {path, std::string_view(decoded)}) {
            if (form.starts_with(blocked) || form == bare) return false;
        }
    }
    // Segments after the leading "/": no "." or "..", and no empty one except a final one.
    std::size_t start = 1;
    while (true) {
        std::size_t end = path.find('/', start);
        std::string_view piece =
            path.substr(start, end == std::string_view::npos ? path.npos : end - start);
        bool last = end == std::string_view::npos;
        if (piece == "." || piece == "..") return false;
        if (piece.empty() && !last) return false;
        if (last) break;
        start = end + 1;
    }
    return true;
}

bool queryAllowed(std::string_view query) {
    return query.size() <= maxQueryBytes && std::all_of(query.begin(), query.end(), isQueryByte) &&
           escapesValid(query, false);
}

std::optional<Denial> check(std::string_view method, std::string_view path,
                            std::optional<std::string_view> query) {
    if (std::find(allowedMethods.begin(), allowedMethods.end(), method) == allowedMethods.end()) {
        return Denial::method;
    }
    if (!pathAllowed(path)) return Denial::path;
    if (query && !queryAllowed(*query)) return Denial::query;
    return std::nullopt;
}

}  // namespace veltrimora::ForwardPolicy
