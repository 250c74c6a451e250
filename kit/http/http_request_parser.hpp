#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "e2e/bytes.hpp"
#include "kit/http/http_message.hpp"

namespace veltrimora {

// The parser's own limits on one request.
struct HTTPLimits {
    std::size_t maxHeaderBytes = 16384;  // the head without the blank line that ends it
    std::size_t maxBodyBytes = 1048576;  // the largest Content-Length accepted
    friend bool operator==(const HTTPLimits&, const HTTPLimits&) = default;
};

// A refused request. The detail names the fault for our own logs; clients only ever see the
// status and the code.
class HTTPParseError : public std::runtime_error {
  public:
    enum class Case {
        badRequest,
        notImplemented,
        headerTooLarge,
        bodyTooLarge,
        lengthRequired,
        versionNotSupported
    };

    HTTPParseError(Case kind, std::string detail = {});

    Case kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    int status() const;
    std::string code() const;

    static HTTPParseError badRequest(std::string detail) { return {Case::badRequest, detail}; }
    static HTTPParseError notImplemented(std::string detail) {
        return {Case::notImplemented, detail};
    }

    friend bool operator==(const HTTPParseError& a, const HTTPParseError& b) {
        return a.kind_ == b.kind_ && a.detail_ == b.detail_;
    }

  private:
    Case kind_;
    std::string detail_;
};

// Frames the bytes of one connection into requests, also requests sent back to back. Strict:
// HTTP/1.1 and HTTP/1.0 with Content-Length bodies only. After it has thrown, its owner closes
// the connection and uses it no more.
class HTTPRequestParser {
  public:
    struct Head {
        HTTPRequest request;     // with an empty body
        std::size_t length = 0;  // the body length from Content-Length
    };

    explicit HTTPRequestParser(HTTPLimits limits) : limits_(limits) {}

    const HTTPLimits& limits() const { return limits_; }
    void feed(const std::uint8_t* data, std::size_t size) {
        buffer_.insert(buffer_.end(), data, data + size);
    }
    void feed(const Bytes& bytes) { feed(bytes.data(), bytes.size()); }
    // Bytes fed and not yet taken by a request.
    std::size_t bufferedCount() const { return buffer_.size() - consumed_; }
    // Whether the next bytes belong to a request head (none has been read in full yet).
    bool awaitingHead() const { return !pending_; }
    // The announced length of the body whose head was read and which is not yet complete.
    std::optional<std::size_t> pendingBodyLength() const {
        if (!pending_) return std::nullopt;
        return pending_->length;
    }
    // The bytes of that body that have arrived so far.
    std::optional<std::size_t> pendingBodyReceived() const {
        if (!pending_) return std::nullopt;
        return std::min(buffer_.size() - pending_->bodyStart, pending_->length);
    }

    // The next complete request, or nullopt while more bytes are needed. Throws HTTPParseError.
    std::optional<HTTPRequest> next();

    static Head parseHead(std::string_view head, std::size_t maxBody);

  private:
    struct Pending {
        HTTPRequest request;
        std::size_t bodyStart = 0;
        std::size_t length = 0;
    };

    void discardConsumed();

    HTTPLimits limits_;
    Bytes buffer_;
    // Bytes at the front of buffer_ already taken. They are dropped only when that costs no
    // more than they did, so that many small pipelined requests cost linear time.
    std::size_t consumed_ = 0;
    std::optional<Pending> pending_;
};

}  // namespace veltrimora
