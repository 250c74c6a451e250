#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "e2e/bytes.hpp"
#include "kit/api/hub_upstream.hpp"
#include "kit/http/http_header.hpp"

namespace veltrimora {

// The parts of an absolute URL that the hub client needs. Only text made of characters that may
// appear in a URL parses; the port, when given, is a decimal number up to 65535.
struct ParsedURL {
    std::string scheme;
    std::optional<std::string> host;  // as written (brackets of an IPv6 literal included)
    std::optional<int> port;
    std::string target;  // path (at least "/") and "?query"; the fragment is dropped
    friend bool operator==(const ParsedURL&, const ParsedURL&) = default;
};

std::optional<ParsedURL> parseURL(std::string_view text);

// An outgoing request to the hub as it goes on the wire: where to connect, the request target,
// every header besides Host (in order), and the body when one is sent.
struct UpstreamWire {
    std::string method;
    std::string scheme;
    std::string host;  // for the connection, without IPv6 brackets
    int port = 80;
    std::string hostHeader;
    std::string target;
    HTTPHeaders headers;
    std::optional<Bytes> body;
    friend bool operator==(const UpstreamWire&, const UpstreamWire&) = default;

    // The request line and the headers, up to and with the blank line: Host first, then the
    // headers in order, then the body's Content-Length when there is a body, or when the method
    // is one whose empty body is told (POST, PUT, OPTIONS).
    std::string head() const;
};

// Builds the hub request: asks the token (none or empty: noToken, before the base is asked),
// then the base; joins base, path and query; refuses with badURL a text that is not a URL or
// leaves the base's origin (host, port, scheme). Keeps only the forwardable headers (the last
// value of a repeated name), then sets the bearer token, "Accept-Encoding: identity" and the
// content type. A "GET" carries no body.
UpstreamWire makeUpstreamWire(const UpstreamRequest& request,
                              const std::function<std::string()>& base,
                              const std::function<std::optional<std::string>()>& token);

}  // namespace veltrimora
