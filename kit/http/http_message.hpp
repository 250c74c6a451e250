#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "e2e/bytes.hpp"
#include "kit/http/byte_stream.hpp"
#include "kit/http/http_header.hpp"
#include "kit/http/peer_proof.hpp"
#include "kit/http/reply_hold.hpp"

namespace veltrimora {

struct HTTPRequest {
    std::string method;
    std::string target;   // path, optionally "?" and a query, as sent
    std::string version;  // "HTTP/1.1" or "HTTP/1.0"
    HTTPHeaders headers;  // in the order received; names may repeat
    Bytes body;
    // Tells the server that the client proved who it is (no part of the request's value).
    PeerProof peer = {};

    // The target up to the first "?".
    std::string path() const;
    // Everything after the first "?"; absent without one.
    std::optional<std::string> query() const;
    // The first header with that name, ignoring case.
    std::optional<std::string> header(std::string_view name) const;
    // Whether the client asked to keep the connection open: a plain substring test on the
    // lower-cased Connection value, "keep-alive" for HTTP/1.0 and not "close" otherwise.
    bool keepAlive() const;

    friend bool operator==(const HTTPRequest&, const HTTPRequest&) = default;
};

struct HTTPResponse {
    int status = 200;
    HTTPHeaders headers;
    Bytes body;
    // The reply budget's bytes that the body holds until it is written out.
    ReplyHold hold = {};

    // The one error reply of the system: {"error":code,"ok":false} as JSON.
    static HTTPResponse error(int status, std::string_view code);
    static HTTPResponse json(int status, Bytes body);

    // Head and body on the wire. The writer owns Content-Length, Cache-Control and Connection.
    Bytes bytes(bool keepAlive) const;
    // The head alone: what bytes() writes before the body.
    Bytes headBytes(bool keepAlive) const;

    friend bool operator==(const HTTPResponse&, const HTTPResponse&) = default;
};

struct HTTPStreamReply {
    int status = 200;
    HTTPHeaders headers;
    // true: every block becomes one HTTP chunk; false: blocks go out raw and the body ends with
    // the connection.
    bool chunked = true;
    ByteStream::Reader body;
    // Called by whoever writes the reply once the body ended or writing gave up; may be called
    // more than once (the relay does), so it must be harmless to repeat.
    std::function<void()> onEnd;

    // The head of a streamed response: no Content-Length, always "Connection: close".
    Bytes headBytes() const;
};

// What every request handler answers: a whole response or a stream.
class HTTPReply {
  public:
    // An empty 200 response; coroutine plumbing needs a default value.
    HTTPReply() = default;
    HTTPReply(HTTPResponse response) : value_(std::move(response)) {}
    HTTPReply(HTTPStreamReply stream) : value_(std::move(stream)) {}

    const HTTPResponse* response() const { return std::get_if<HTTPResponse>(&value_); }
    const HTTPStreamReply* stream() const { return std::get_if<HTTPStreamReply>(&value_); }
    HTTPResponse* response() { return std::get_if<HTTPResponse>(&value_); }
    HTTPStreamReply* stream() { return std::get_if<HTTPStreamReply>(&value_); }

  private:
    std::variant<HTTPResponse, HTTPStreamReply> value_;
};

namespace HTTPStatus {
// The reason phrase of the status line; "Status" for codes outside our table.
std::string reason(int status);
}  // namespace HTTPStatus

namespace HTTPChunk {
// One chunk: hex length, CR LF, the bytes, CR LF. Never called with an empty block, which
// would read as the terminator.
Bytes encode(const Bytes& block);
// What encode() writes before the block's bytes, for a block of `size` bytes; the chunk is this,
// the block and `trailer`.
std::string head(std::size_t size);
inline constexpr std::string_view trailer = "\r\n";
// "0" CR LF CR LF.
const Bytes& terminator();
}  // namespace HTTPChunk

// Headers that only the writer sets; a handler's headers with these names are never written.
bool isReservedHeaderName(std::string_view name);

}  // namespace veltrimora
