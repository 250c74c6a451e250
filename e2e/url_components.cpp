/*
 * Splits a URL reference into parts and joins parts back into text, checking characters on the way
 * in and structure on the way out. parse() cuts off the fragment, the query and the scheme in that
 * order, then reads the authority and the path from what is left. The character tests feed
 * validPart(), which also checks escapes but does not decode them. Decoding is a separate step in
 * percentDecode(), which urlQueryItems() calls only after it has split the query, so an escaped
 * delimiter is not taken for a real one.
 */
#include "e2e/url_components.hpp"

#include "e2e/ascii.hpp"

namespace veltrimora {
namespace {

bool isUnreserved(char c) {
    return isAsciiAlpha(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

// Every character is one that `allowed` accepts or part of a well-formed "%XX" escape.
template <typename Allowed>
bool validPart(std::string_view part, Allowed allowed) {
    for (std::size_t i = 0; i < part.size(); ++i) {
        char c = part[i];
        if (c == '%') {
            // Both digits must lie inside the part: in "/%4" the "%" is at 1 and the size is 3, so
            // 3 >= 3 refuses it before part[i + 2] is read.
            if (i + 2 >= part.size()) return false;
            if (!isAsciiHexDigit(part[i + 1]) || !isAsciiHexDigit(part[i + 2])) return false;
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

bool isPathChar(char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/';
}
bool isQueryChar(char c) {
    return isPathChar(c) || c == '?';
}
bool isUserInfoChar(char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':';
}
// No ":" here: it would start the port, and text() takes a ":" in a host as the sign of an IP
// literal.
bool isRegNameChar(char c) {
    return isUnreserved(c) || isSubDelim(c);
}
bool isIPLiteralChar(char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':';
}

// The inside of "[...]". It always holds a ":", which is how text() knows to bracket it again.
bool validIPLiteral(std::string_view literal, URLHostRule rule) {
    if (literal.find(':') == std::string_view::npos) return false;
    if (rule == URLHostRule::syntax) return validPart(literal, isIPLiteralChar);
    for (char c : literal) {
        if (!(isAsciiHexDigit(c) || c == ':' || c == '.')) return false;
    }
    return true;
}

bool validPort(std::string_view port, URLHostRule rule) {
    unsigned value = 0;
    for (char c : port) {
        if (!isAsciiDigit(c)) return false;
        if (rule == URLHostRule::address) {
            // The check after each digit keeps value at 65535 or less, so the next step reaches at
            // most 655359 and cannot overflow however long the port is. The syntax rule does no
            // sum at all and takes a run of any length.
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 65535) return false;
        }
    }
    return true;
}

bool parseAuthority(std::string_view authority, URLHostRule rule, URLComponents& out) {
    // The last "@" ends the user info, so in "a@b@h" that is "a@b", which validPart() refuses
    // because a "@" there must be escaped.
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userInfo = authority.substr(0, at);
        if (!validPart(userInfo, isUserInfoChar)) return false;
        // Only the first colon divides: "u:p:q" gives user "u" and password "p:q". Without one,
        // substr() takes the whole text as the user and the password stays absent.
        std::size_t colon = userInfo.find(':');
        out.user = std::string(userInfo.substr(0, colon));
        if (colon != std::string_view::npos) out.password = std::string(userInfo.substr(colon + 1));
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view rest;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        if (!validIPLiteral(host, rule)) return false;
        rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
    } else {
        std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) rest = authority.substr(colon);
        if (!validPart(host, isRegNameChar)) return false;
    }
    out.host = std::string(host);
    if (!rest.empty()) {
        std::string_view port = rest.substr(1);
        if (!validPort(port, rule)) return false;
        if (!port.empty()) out.port = std::string(port);
    }
    return true;
}

}  // namespace

std::optional<URLComponents> URLComponents::parse(std::string_view text, URLHostRule rule) {
    URLComponents out;

    // The fragment goes first because it may itself hold a "?", as in "/p#a?b", which must not
    // start a query.
    std::size_t hash = text.find('#');
    if (hash != std::string_view::npos) {
        std::string_view fragment = text.substr(hash + 1);
        if (!validPart(fragment, isQueryChar)) return std::nullopt;
        out.fragment = std::string(fragment);
        text = text.substr(0, hash);
    }
    std::size_t question = text.find('?');
    if (question != std::string_view::npos) {
        std::string_view query = text.substr(question + 1);
        if (!validPart(query, isQueryChar)) return std::nullopt;
        out.query = std::string(query);
        text = text.substr(0, question);
    }

    // A scheme is a letter followed by letters, digits, "+", "-" or ".", ended by ":" before
    // any "/"; without one the text is a relative reference.
    std::size_t colon = text.find(':');
    // In "a/b:c" the text before the colon is "a/b", which is no scheme, so the colon stays in the
    // path.
    if (colon != std::string_view::npos && isURLScheme(text.substr(0, colon))) {
        out.scheme = std::string(text.substr(0, colon));
        text.remove_prefix(colon + 1);
    }

    if (text.substr(0, 2) == "//") {
        text.remove_prefix(2);
        std::size_t slash = text.find('/');
        if (!parseAuthority(text.substr(0, slash), rule, out)) return std::nullopt;
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    } else if (!out.scheme) {
        // A relative path may not look like a scheme: its first segment carries no ":".
        std::string_view firstSegment = text.substr(0, text.find('/'));
        if (firstSegment.find(':') != std::string_view::npos) return std::nullopt;
    }
    if (!validPart(text, isPathChar)) return std::nullopt;
    out.path = std::string(text);
    return out;
}

std::optional<std::string> URLComponents::text() const {
    std::string out;
    if (scheme) {
        if (!isURLScheme(*scheme)) return std::nullopt;
        out += *scheme + ":";
    }
    if (host) {
        // After a host the path must be empty or start with "/", or its first characters would be
        // read as part of the host or port.
        if (!path.empty() && path.front() != '/') return std::nullopt;
        out += "//";
        if (user) {
            out += *user;
            if (password) out += ":" + *password;
            out += "@";
        } else if (password) {
            return std::nullopt;
        }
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

bool isURLScheme(std::string_view text) {
    if (text.empty() || !isAsciiAlpha(text[0])) return false;
    for (char c : text) {
        if (!(isAsciiAlpha(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.')) return false;
    }
    return true;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !isAsciiHexDigit(text[i + 1]) ||
            !isAsciiHexDigit(text[i + 2])) {
            return std::nullopt;
        }
        // "%41" gives 4 * 16 + 1 = 65, the letter "A". The result is not looked at again, so
        // "%2541" becomes "%41" and stays so.
        out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
        i += 2;
    }
    return out;
}

std::vector<URLQueryItem> urlQueryItems(std::string_view query) {
    std::vector<URLQueryItem> items;
    std::size_t start = 0;
    while (true) {
        std::size_t end = query.find('&', start);
        std::string_view item =
            query.substr(start, end == std::string_view::npos ? query.npos : end - start);
        std::size_t equals = item.find('=');
        URLQueryItem parsed;
        // A name with a broken escape becomes empty and a value with one becomes absent, so the
        // item still keeps its place in the list.
        parsed.name = percentDecode(item.substr(0, equals)).value_or(std::string());
        if (equals != std::string_view::npos) parsed.value = percentDecode(item.substr(equals + 1));
        items.push_back(std::move(parsed));
        if (end == std::string_view::npos) break;
        // A trailing "&" makes start equal to the size, which substr() still accepts, so "a&" ends
        // with an empty item. An empty query likewise gives one empty item.
        start = end + 1;
    }
    return items;
}

}  // namespace veltrimora
