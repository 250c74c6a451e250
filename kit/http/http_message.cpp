/*
 * Turns replies into HTTP/1.1 bytes and reads the target and connection wishes of a request. A
 * whole reply is a head that announces the body's length, followed by the body. A stream's head
 * announces no length, so its body goes out either as chunks or as plain bytes that end with the
 * connection. Both heads write their framing, connection and caching headers themselves and drop a
 * handler's own headers of those names.
 */
#include "kit/http/http_message.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "e2e/ascii.hpp"
#include "e2e/e2e_json.hpp"

namespace veltrimora {
namespace {

void append(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

void appendStatusLine(Bytes& out, int status) {
    append(out, "HTTP/1.1 ");
    append(out, std::to_string(status));
    append(out, " ");
    append(out, HTTPStatus::reason(status));
    append(out, "\r\n");
}

void appendHandlerHeaders(Bytes& out, const HTTPHeaders& headers) {
    for (const auto& h : headers) {
        // A handler's Content-Length, for example, could contradict the one counted from the body,
        // and the peer would then misjudge where the reply ends.
        if (isReservedHeaderName(h.name)) continue;
        append(out, h.name);
        append(out, ": ");
        append(out, h.value);
        append(out, "\r\n");
    }
}

}  // namespace

std::string HTTPRequest::path() const {
    auto mark = target.find('?');
    return mark == std::string::npos ? target : target.substr(0, mark);
}

// Splits at the first '?' as path() does: "/a?b?c" gives "b?c", "/a?" an empty string, and "/a"
// nullopt.
std::optional<std::string> HTTPRequest::query() const {
    auto mark = target.find('?');
    if (mark == std::string::npos) return std::nullopt;
    return target.substr(mark + 1);
}

std::optional<std::string> HTTPRequest::header(std::string_view name) const {
    return findHeader(headers, name);
}

// HTTP/1.0 closes unless the client asks for keep-alive; other versions stay open unless it says
// close. The value is lowercased and searched, so "Keep-Alive, Upgrade" counts too. A missing
// header reads as empty and leaves the version's default.
bool HTTPRequest::keepAlive() const {
    std::string connection = asciiLower(header("Connection").value_or(""));
    if (version == "HTTP/1.0") return connection.find("keep-alive") != std::string::npos;
    return connection.find("close") == std::string::npos;
}

HTTPResponse HTTPResponse::error(int status, std::string_view code) {
    Bytes body;
    try {
        body = E2EJSON::encode(E2EJSON::Json{{"error", std::string(code)}, {"ok", false}});
    } catch (const std::exception&) {
        // Only a code that is not UTF-8 gets here; the status still tells the client enough.
        body.clear();
    }
    return HTTPResponse{
        status, {{"Content-Type", "application/json; charset=utf-8"}}, std::move(body)};
}

HTTPResponse HTTPResponse::json(int status, Bytes body) {
    return HTTPResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

Bytes HTTPResponse::bytes(bool keepAlive) const {
    Bytes out = headBytes(keepAlive);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The length is taken from `body` as it is now, so a caller that sends head and body separately
// must not change the body in between.
Bytes HTTPResponse::headBytes(bool keepAlive) const {
    Bytes out;
    out.reserve(160);
    appendStatusLine(out, status);
    appendHandlerHeaders(out, headers);
    append(out, "Content-Length: ");
    append(out, std::to_string(body.size()));
    append(out, "\r\nCache-Control: no-store\r\nConnection: ");
    append(out, keepAlive ? "keep-alive" : "close");
    append(out, "\r\n\r\n");
    return out;
}

Bytes HTTPStreamReply::headBytes() const {
    Bytes out;
    appendStatusLine(out, status);
    appendHandlerHeaders(out, headers);
    // Without chunks nothing in the head tells where the body ends; only the close announced below
    // does.
    if (chunked) append(out, "Transfer-Encoding: chunked\r\n");
    append(out, "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
    return out;
}

std::string HTTPStatus::reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 413:
            return "Content Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Status";
    }
}

// An empty block must not come here: a chunk of size 0 means the end of the body to the peer.
Bytes HTTPChunk::encode(const Bytes& block) {
    const std::string size = head(block.size());
    Bytes out;
    out.reserve(size.size() + block.size() + trailer.size());
    append(out, size);
    out.insert(out.end(), block.begin(), block.end());
    append(out, trailer);
    return out;
}

std::string HTTPChunk::head(std::size_t size) {
    char text[32];
    // The size is in hexadecimal, as chunked coding wants: 26 bytes give "1a". Even a 64-bit size
    // needs only 16 digits, CRLF and the null, so `text` cannot overflow.
    const int n = std::snprintf(text, sizeof text, "%zx\r\n", size);
    return std::string(text, static_cast<std::size_t>(n));
}

const Bytes& HTTPChunk::terminator() {
    static const Bytes bytes = toBytes("0\r\n\r\n");
    return bytes;
}

bool isReservedHeaderName(std::string_view name) {
    static const std::string_view reserved[] = {"content-length", "connection", "transfer-encoding",
                                                "cache-control"};
    return std::any_of(std::begin(reserved), std::end(reserved),
                       [&](std::string_view r) { return headerNameEquals(name, r); });
}

}  // namespace veltrimora
