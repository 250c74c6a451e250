#include "kit/api/forward_policy.hpp"

#include <algorithm>
#include <string>

#include "e2e/ascii.hpp"
#include "e2e/url_components.hpp"

namespace veltrimora::ForwardPolicy {
namespace {

bool isPathByte(char c) {
    if (isAsciiAlpha(c) || isAsciiDigit(c)) return true;
    static constexpr std::string_view others = "-._~!$&'()*+,;=:@/%";
    return others.find(c) != std::string_view::npos;
}

bool isQueryByte(char c) {
    return c == '?' || isPathByte(c);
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
        int high = hexDigitValue(text[i + 1]);
        int low = hexDigitValue(text[i + 2]);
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
    const std::optional<std::string> decoded = percentDecode(path);
    if (!decoded) return false;  // cannot happen: the escapes were checked above
    for (std::string_view blocked : blockedPrefixes) {
        std::string_view bare = blocked.substr(0, blocked.size() - 1);
        for (std::string_view form : {path, std::string_view(*decoded)}) {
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
