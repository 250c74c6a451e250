/*
 * Splits URL text into parts and joins parts back into text. Parsing cuts the fragment off first,
 * then the query, the scheme and the authority, and what remains is the path; each cut shortens
 * the view that the next step searches, so the order matters. A part is checked before it is
 * copied into the result, and one bad part gives no result at all. Joining checks the scheme again
 * and refuses combinations of parts that would read back differently.
 */
#include "kit/reach/url_parts.hpp"

#include <algorithm>
#include <cstdint>

namespace veltrimora {
namespace {

// Explicit ranges keep the answer independent of the locale, and a byte above 127 fails whether
// char is signed or not.
bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Every character is allowed by the predicate or starts a well-formed "%XX" escape.
template <typename Allowed>
bool consistsOf(std::string_view text, Allowed allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // For "%4" at i = 0 the size is 2, so 0 + 2 >= 2 ends the check before a digit past
            // the end is read. "%41" passes, and i then moves to its last digit.
            if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
                return false;
            }
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

bool isPchar(char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
}
bool isPathChar(char c) {
    return isPchar(c) || c == '/';
}
bool isQueryChar(char c) {
    return isPchar(c) || c == '/' || c == '?';
}
bool isUserInfoChar(char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':';
}
bool isRegNameChar(char c) {
    return isUnreserved(c) || isSubDelim(c);
}

bool isScheme(std::string_view text) {
    if (text.empty() || !isAlpha(text[0])) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
    });
}

// An IP literal's inside: IPv6 in hex groups, possibly ending in dotted IPv4.
bool isIPv6Literal(std::string_view text) {
    if (text.find(':') == std::string_view::npos) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return isHexDigit(c) || c == ':' || c == '.'; });
}

// An empty port passes, as in "h:"; parseAuthority then leaves the port absent.
bool isPort(std::string_view text) {
    if (!std::all_of(text.begin(), text.end(), isDigit)) return false;
    std::uint32_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps the value at 655359 or less, so a long run of digits
        // cannot overflow. Leading zeros are accepted: "00080" is 80.
        if (value > 65535) return false;
    }
    return true;
}

// Fills user, password, host and port. On failure some of them may already be set, so the caller
// must discard the parts, as parse does.
bool parseAuthority(std::string_view authority, URLParts& parts) {
    // User info may not hold a bare "@", so "a@b@h" is cut into "a@b" and "h" and then fails the
    // check below.
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userInfo = authority.substr(0, at);
        if (!consistsOf(userInfo, isUserInfoChar)) return false;
        // The first colon ends the user: "u:p:q" has the password "p:q", "u:" an empty one and "u"
        // none.
        std::size_t colon = userInfo.find(':');
        parts.user = std::string(userInfo.substr(0, colon));
        if (colon != std::string_view::npos) {
            parts.password = std::string(userInfo.substr(colon + 1));
        }
        authority.remove_prefix(at + 1);
    }
    std::string_view portText;
    bool hasPortColon = false;
    // The bracketed form is handled apart because its own colons would be taken for the port's. In
    // "[::1]:80" the bracket closes at 4, the literal is "::1" and the rest is ":80".
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view literal = authority.substr(1, close - 1);
        if (!isIPv6Literal(literal)) return false;
        parts.host = std::string(literal);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            hasPortColon = true;
            portText = rest.substr(1);
        }
    } else {
        std::size_t colon = authority.find(':');
        std::string_view host = authority.substr(0, colon);
        if (!consistsOf(host, isRegNameChar)) return false;
        parts.host = std::string(host);
        if (colon != std::string_view::npos) {
            hasPortColon = true;
            portText = authority.substr(colon + 1);
        }
    }
    if (hasPortColon) {
        if (!isPort(portText)) return false;
        if (!portText.empty()) parts.port = std::string(portText);
    }
    return true;
}

}  // namespace

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

std::optional<URLParts> URLParts::parse(std::string_view text) {
    URLParts parts;
    // The fragment goes first since it may hold a "?": "a#b?c" has the fragment "b?c" and no
    // query.
    if (std::size_t hash = text.find('#'); hash != std::string_view::npos) {
        std::string_view fragment = text.substr(hash + 1);
        if (!consistsOf(fragment, isQueryChar)) return std::nullopt;
        parts.fragment = std::string(fragment);
        text = text.substr(0, hash);
    }
    if (std::size_t question = text.find('?'); question != std::string_view::npos) {
        std::string_view query = text.substr(question + 1);
        if (!consistsOf(query, isQueryChar)) return std::nullopt;
        parts.query = std::string(query);
        text = text.substr(0, question);
    }
    // A colon before the first "/" ends the scheme; without a valid scheme it is no URL, since
    // a relative path may not have a colon in its first segment.
    std::size_t colon = text.find(':');
    // Without a "/" the find gives npos, the largest value, so the colon in "mailto:x" still
    // counts as first. In "a/b:c" the slash comes first and the colon stays in the path.
    if (colon != std::string_view::npos && colon < text.find('/')) {
        std::string_view scheme = text.substr(0, colon);
        if (!isScheme(scheme)) return std::nullopt;
        parts.scheme = std::string(scheme);
        text.remove_prefix(colon + 1);
    }
    if (text.starts_with("//")) {
        text.remove_prefix(2);
        std::size_t slash = text.find('/');
        if (!parseAuthority(text.substr(0, slash), parts)) return std::nullopt;
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    }
    if (!consistsOf(text, isPathChar)) return std::nullopt;
    parts.path = std::string(text);
    return parts;
}

std::optional<std::string> URLParts::text() const {
    std::string out;
    if (scheme) {
        if (!isScheme(*scheme)) return std::nullopt;
        out += *scheme + ":";
    }
    if (host) {
        // After a host the path must start with "/", or it would run into the host: "h" and "x"
        // would join as "//hx".
        if (!path.empty() && path.front() != '/') return std::nullopt;
        out += "//";
        if (user) {
            out += *user;
            if (password) out += ":" + *password;
            out += "@";
        } else if (password) {
            return std::nullopt;
        }
        // A host with a colon can only be an IPv6 literal, as a registered name has none, so it
        // gets its brackets back.
        out += host->find(':') == std::string::npos ? *host : "[" + *host + "]";
        if (port) out += ":" + *port;
    } else {
        if (user || password || port) return std::nullopt;
        // Without an authority, "//" would start one and a colon in the first segment a scheme.
        if (path.starts_with("//")) return std::nullopt;
        if (!scheme && path.substr(0, path.find('/')).find(':') != std::string::npos) {
            return std::nullopt;
        }
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

}  // namespace veltrimora
