#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/bytes.hpp"
#include "e2e/e2e_json.hpp"

namespace veltrimora {

// A phone's request, carried sealed from the phone to the hub.
struct E2ERequest {
    std::string id;
    std::int64_t ts = 0;  // Unix time in seconds
    std::string method;
    std::string path;
    std::optional<std::string> query;
    std::optional<Bytes> body;
    std::optional<std::string> ct;  // content type
    std::optional<std::map<std::string, std::string>> hdr;

    // The only headers a phone may have passed on to the hub program, in this order.
    static constexpr std::array<std::string_view, 4> forwardedHeaderNames = {
        "X-Language", "X-Context-Sid", "X-Machine", "X-Filename"};
    // The largest header value passed on, in UTF-8 bytes.
    static constexpr std::size_t maxForwardedHeaderValue = 1024;

    // The allow-listed headers of `hdr` with usable values, as (name as listed, value) pairs in
    // allow-list order, whatever the letter case or order of the keys in `hdr`.
    std::vector<std::pair<std::string, std::string>> forwardHeaders() const;

    E2EJSON::Json toJson() const;
    // The bytes the general writer gives for toJson(), written directly.
    Bytes encode() const;
    // Throws E2EJSON::Error.
    static E2ERequest fromJson(const E2EJSON::Json& json);
    static E2ERequest decode(const Bytes& bytes);
    // The same, keeping the body in the memory of `bytes`.
    static E2ERequest decode(Bytes&& bytes);

    friend bool operator==(const E2ERequest&, const E2ERequest&) = default;
};

}  // namespace veltrimora
