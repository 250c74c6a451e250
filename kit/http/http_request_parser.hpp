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

struct HTTPLimits {
    std::size_t maxHeaderBytes = 16384;  // the head without the blank line that ends it
    std::size_t maxBodyBytes = 1048576;  // the largest Content-Length accepted
    // The rest are the server's, not the parser's: a body trickled byte by byte, bodies sent
    // slowly from many connections, or heads that never end would otherwise hold connection
    // slots and memory (see admission.hpp).
    // The floor rate of a body, in bytes a second (at least 1): while slots or body room are
    // short, a body that fell behind it over the last `rateWindow` may be cut (answered 408
    // "timeout") for a newcomer. On a server with room a body may come slower; only the idle time
    // ends it.
    std::size_t minBodyRate = 65536;
    // What the bodies still being received on one server may hold in all, each counted at its
    // announced length from its head on; a body that finds no room is answered 503 "busy" at its
    // head, before any of it is read.
    std::size_t bodyBudget = 268435456;
    // The part of that budget that the bodies from one unproven client address may hold.
    std::size_t addressBodyBudget = 134217728;
    // The part of it that unproven addresses cannot take, kept for addresses that presented a
    // valid sealed request lately (paired phones); also what one of them may hold.
    std::size_t provenBodyBudget = 134217728;
    // The connection slots that one client address may hold on a server that every interface
    // reaches (a loopback server's clients are all this machine).
    std::size_t connectionsPerAddress = 16;
    // Of all the slots, the ones that unproven addresses cannot take on such a server.
    std::size_t provenConnections = 16;
    // Places beside the slots for connections whose first request head has not come yet, on
    // such a server: no body and no answer takes them, and when they are full a newcomer takes
    // the oldest one of the address that holds the most.
    std::size_t freshConnections = 16;
    // The largest body that a first request may bring in its newcomer's place.
    std::size_t freshBody = 65536;
    // How long an address stays proven after its last valid sealed request.
    std::chrono::seconds provenFor{600};
    // The wait that a 503 "busy" at a head asks for (its Retry-After).
    std::chrono::seconds retryAfter{2};
    // The time over which a body's rate is judged.
    std::chrono::milliseconds rateWindow{2000};
    // The time a request head may take from its first byte; the idle time when that is shorter.
    std::chrono::milliseconds headTimeout{10000};
    // TCP keep-alive on every connection, so that a peer that left the network without a word
    // is found: the first probe after this much silence (none at zero), then `keepAliveCount`
    // probes `keepAliveInterval` apart.
    std::chrono::seconds keepAliveIdle{30};
    std::chrono::seconds keepAliveInterval{10};
    int keepAliveCount = 3;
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
