/*
 * Holds a notification's fields and carries them to and from JSON bytes by way of a JSON tree.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "e2e/bytes.hpp"
#include "e2e/e2e_json.hpp"

namespace veltrimora {

// A notification for one phone, sealed with that phone's session.
struct E2EPushPayload {
    std::string title;
    std::string body;
    std::optional<std::string> sid;
    std::optional<std::string> kind;
    std::optional<std::string> machine;
    // Optional, so that 0 remains a real value and differs from unset, in comparisons as well.
    std::optional<std::int64_t> ts;
    std::optional<std::int64_t> badge;

    E2EJSON::Json toJson() const;
    Bytes encode() const { return E2EJSON::encode(toJson()); }
    // Throws E2EJSON::Error.
    static E2EPushPayload fromJson(const E2EJSON::Json& json);
    // Unreadable bytes and a missing title or body throw the same Error type; its kind and key
    // tell them apart.
    static E2EPushPayload decode(const Bytes& bytes) { return fromJson(E2EJSON::decode(bytes)); }

    friend bool operator==(const E2EPushPayload&, const E2EPushPayload&) = default;
};

}  // namespace veltrimora
