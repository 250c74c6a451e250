/*
 * Turns a hub request into the connection data and header text that go on the wire.
 * makeUpstreamWire joins the base with the request's path and query, then has parseURL read both
 * the joined text and the base alone, so that the two origins can be compared before an
 * UpstreamWire is filled. Nothing is escaped on the way: text that does not fit is refused or left
 * out, and head() later joins the stored fields as they are. The base's parse is shared between
 * calls on the same thread.
 */
#include "kit/api/upstream_wire.hpp"

#include "e2e/ascii.hpp"
#include "e2e/e2e_request.hpp"
#include "e2e/url_components.hpp"

#include <algorithm>

namespace veltrimora {
namespace {

// Characters that may appear in a URL (unreserved, reserved and "%").
bool isURLChar(char c) {
    if (isAsciiAlpha(c) || isAsciiDigit(c)) return true;
    return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Header values and the token go on the wire as they are: a line break or NUL in them would
// let a phone (or a damaged config) forge further header lines.
bool isSafeHeaderValue(std::string_view v) {
    // The length is given because a view built from the bare literal would end at its NUL, and
    // that byte would no longer be searched for.
    return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// An HTTP method is a token (RFC 9110 tchar).
bool isToken(std::string_view s) {
    // all_of is true for an empty range, so an empty method needs its own refusal.
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), isTokenChar);
}

void setHeader(HTTPHeaders& headers, std::string name, std::string value) {
    // Erasing first keeps one entry per name. The new value goes to the end, so a replaced header
    // also changes its place.
    std::erase_if(headers, [&](const HTTPHeader& h) { return headerNameEquals(h.name, name); });
    headers.push_back({std::move(name), std::move(value)});
}

}  // namespace

std::optional<ParsedURL> parseURL(std::string_view text) {
    // A percent sign needs two hex digits after it: "%41" passes, "%4" at the end of the text
    // fails. The target is later written unescaped into the request line, so a space or line break
    // has to be stopped here.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!isURLChar(text[i])) return std::nullopt;
        if (text[i] == '%' && (i + 2 >= text.size() || !isAsciiHexDigit(text[i + 1]) ||
                               !isAsciiHexDigit(text[i + 2])))
            return std::nullopt;
    }
    ParsedURL url;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || !isURLScheme(text.substr(0, colon))) return std::nullopt;
    url.scheme = std::string(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    // The fragment is never sent; a second "#" is not a URL.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        if (rest.find('#', hash + 1) != std::string_view::npos) return std::nullopt;
        rest = rest.substr(0, hash);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        // A query may follow the authority directly: "//h?x=1" gives host "h" and, further down,
        // target "/?x=1".
        const auto end = rest.find_first_of("/?");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // User info is dropped up to the last "@", so only what follows it is read as host and
        // port.
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            authority.remove_prefix(at + 1);
        }
        std::string_view hostText = authority, portText;
        bool hasPort = false;
        // A bracketed host is cut at its "]" first; otherwise the colons inside "[::1]" would be
        // taken for the port's.
        if (authority.starts_with("[")) {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            hostText = authority.substr(0, close + 1);
            const auto after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                hasPort = true;
                portText = after.substr(1);
            }
        } else if (const auto pc = authority.rfind(':'); pc != std::string_view::npos) {
            hostText = authority.substr(0, pc);
            hasPort = true;
            portText = authority.substr(pc + 1);
        }
        if (hostText.find_first_of("[]") != std::string_view::npos && !hostText.starts_with("["))
            return std::nullopt;
        if (!hostText.empty()) url.host = std::string(hostText);
        // "h:" without digits leaves the port unset. At most five digits keep the number at 99999
        // or less, so the int cannot overflow before the range check.
        if (hasPort && !portText.empty()) {
            if (portText.size() > 5) return std::nullopt;
            int port = 0;
            for (char c : portText) {
                if (!isAsciiDigit(c)) return std::nullopt;
                port = port * 10 + (c - '0');
            }
            if (port > 65535) return std::nullopt;
            url.port = port;
        }
    }
    if (rest.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    url.target = rest.starts_with("/") ? std::string(rest) : "/" + std::string(rest);
    return url;
}

std::string UpstreamWire::head() const {
    const std::size_t length = body ? body->size() : 0;
    // An empty PUT says "Content-Length: 0", while a DELETE without a body has no such line.
    const bool toldLength =
        length > 0 || method == "POST" || method == "PUT" || method == "OPTIONS";
    std::string out;
    out.reserve(64 + target.size() + hostHeader.size() + headers.size() * 48);
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    out.append("Host: ").append(hostHeader).append("\r\n");
    for (const auto& h : headers)
        out.append(h.name).append(": ").append(h.value).append("\r\n");
    if (toldLength) out.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
    out.append("\r\n");
    return out;
}

UpstreamWire makeUpstreamWire(const UpstreamRequest& request,
                              const std::function<std::string()>& base,
                              const std::function<std::optional<std::string>()>& token) {
    const auto bearer = token();
    if (!bearer || bearer->empty() || !isSafeHeaderValue(*bearer)) throw UpstreamError::noToken();

    const std::string baseText = base();
    // Trailing slashes go, so that a base ending in "/" and a path starting with "/" do not give
    // "//" between them.
    std::string text = baseText;
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    text += request.path;
    if (request.query && !request.query->empty()) text += "?" + *request.query;

    const auto url = parseURL(text);
    // The base changes seldom: its parse is kept for the thread's next request.
    thread_local std::string lastBase;
    thread_local std::optional<ParsedURL> lastOrigin;
    // A failed parse is kept too. An empty base equals the initial lastBase, so the origin stays
    // unset and the request ends in badURL.
    if (lastBase != baseText) {
        lastOrigin = parseURL(baseText);
        lastBase = baseText;
    }
    const std::optional<ParsedURL>& origin = lastOrigin;
    if (!url || !origin || !isToken(request.method)) throw UpstreamError::badURL();
    if (url->host != origin->host || url->port != origin->port || url->scheme != origin->scheme)
        throw UpstreamError::badURL();

    UpstreamWire wire;
    wire.method = request.method;
    wire.scheme = url->scheme;
    wire.host = url->host.value_or("");
    // The connection takes "::1", while the Host header keeps "[::1]", with the port only when the
    // URL names one.
    if (wire.host.starts_with("[")) wire.host = wire.host.substr(1, wire.host.size() - 2);
    wire.port = url->port.value_or(80);
    wire.hostHeader = url->host.value_or("");
    if (url->port) wire.hostHeader += ":" + std::to_string(*url->port);
    wire.target = url->target;

    for (const auto& h : request.headers) {
        const bool allowed = std::any_of(
            E2ERequest::forwardedHeaderNames.begin(), E2ERequest::forwardedHeaderNames.end(),
            [&](std::string_view name) { return headerNameEquals(name, h.name); });
        // A value with a line break or NUL is skipped, so an earlier good value of the same name
        // stays.
        if (allowed && isSafeHeaderValue(h.value)) setHeader(wire.headers, h.name, h.value);
    }
    // Set after the forwarded headers, so that these values replace any the request brought under
    // the same names.
    setHeader(wire.headers, "Authorization", "Bearer " + *bearer);
    setHeader(wire.headers, "Accept-Encoding", "identity");
    if (request.contentType && !request.contentType->empty() &&
        isSafeHeaderValue(*request.contentType)) {
        setHeader(wire.headers, "Content-Type", *request.contentType);
    }
    // Without a stored body, head() writes no Content-Length for a GET.
    if (request.body && request.method != "GET") wire.body = request.body;
    return wire;
}

}  // namespace veltrimora
