#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "e2e/bytes.hpp"
#include "e2e/e2e_json.hpp"

namespace veltrimora {

// The hub's answer to one request, carried sealed from the hub to the phone.
struct E2EResponse {
    std::string id;  // the id of the request answered
    std::int64_t status = 0;
    std::optional<std::string> ct;  // content type
    std::optional<Bytes> body;      // an empty body is written as ""

    E2EJSON::Json toJson() const;
    Bytes encode() const;
    // Writes the bytes of encode() into the memory that `place` gives for their exact count:
    // sealing puts them straight where the cipher then runs in place.
    void encodeInto(const std::function<std::uint8_t*(std::size_t)>& place) const;
    // Throws E2EJSON::Error.
    static E2EResponse fromJson(const E2EJSON::Json& json);
    static E2EResponse decode(const Bytes& bytes);
    // The same, keeping the body in the memory of `bytes`.
    static E2EResponse decode(Bytes&& bytes);

    friend bool operator==(const E2EResponse&, const E2EResponse&) = default;
};

}  // namespace veltrimora
