/*
 * Holds a pairing answer and carries it to and from JSON bytes, by way of a JSON tree in both
 * directions.
 */
#pragma once

#include <optional>
#include <string>

#include "e2e/bytes.hpp"
#include "e2e/e2e_json.hpp"

namespace veltrimora {

// The hub's answer to a pairing request.
struct E2EPairResponse {
    // An answer that nobody filled in counts as a refusal.
    bool ok = false;
    // Nothing here ties this or the two fields below to ok, so test each one before using it.
    std::optional<std::string> devId;
    std::optional<std::string> hubName;
    std::optional<std::string> error;

    E2EJSON::Json toJson() const;
    Bytes encode() const { return E2EJSON::encode(toJson()); }
    // Throws E2EJSON::Error.
    static E2EPairResponse fromJson(const E2EJSON::Json& json);
    static E2EPairResponse decode(const Bytes& bytes) { return fromJson(E2EJSON::decode(bytes)); }

    friend bool operator==(const E2EPairResponse&, const E2EPairResponse&) = default;
};

}  // namespace veltrimora
