#pragma once

// A small blocking HTTP/1.1 client for the phone tool, its tests and benchmarks: plain http only,
// one connection at a time, every wait bounded by a deadline. Asio stays in phone_http.cpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/bytes.hpp"

namespace veltrimora::phone {

using Deadline = std::chrono::steady_clock::time_point;

// The base address of a server: "http://host[:port][/prefix]".
struct BaseURL {
    std::string host;
    std::uint16_t port = 80;
    std::string prefix;  // without a trailing "/"; empty for the root

    // Throws std::invalid_argument for anything but an http URL with a host.
    static BaseURL parse(std::string_view text);
    std::string text() const;
};

// The connection failed, broke, timed out or carried something that is not HTTP.
class HTTPFailure : public std::runtime_error {
  public:
    enum class Case { connect, timeout, broken, protocol };
    HTTPFailure(Case kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Case kind() const { return kind_; }

  private:
    Case kind_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HTTPResult {
    int status = 0;
    Headers headers;
    Bytes body;
    // The first header of that name, ignoring case.
    std::optional<std::string> header(std::string_view name) const;
};

class HTTPClient {
  public:
    // Connects at once; HTTPFailure(connect or timeout) when it cannot.
    HTTPClient(const BaseURL& url, Deadline deadline);
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    // One request with its whole response. `path` is appended to the base URL's prefix. The
    // connection stays open for another request when the server allows it.
    HTTPResult send(std::string_view method, std::string_view path, const Headers& headers,
                    const Bytes& body, Deadline deadline);

    // Sends the request and reads the head of the response. With status 200 the body is left
    // to readLine; any other status comes back with its whole body.
    HTTPResult openStream(std::string_view method, std::string_view path, const Headers& headers,
                          const Bytes& body, Deadline deadline);
    // The next line of a streamed body without its line feed; nothing once the body ended.
    // HTTPFailure(timeout) when the deadline passes first: the stream stays usable.
    std::optional<std::string> readLine(Deadline deadline);

    // Whether the server still keeps the connection for another request.
    bool reusable() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace veltrimora::phone
