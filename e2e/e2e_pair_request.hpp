#pragma once

#include <string>

#include "e2e/bytes.hpp"
#include "e2e/e2e_json.hpp"

namespace veltrimora {

// A new phone's pairing request, sealed in an envelope that carries the phone's public key.
struct E2EPairRequest {
    std::string op;  // "pair"; what the hub requires of it is the pairing endpoint's business
    std::string code;
    std::string deviceName;
    std::string devPub;  // base64url of the phone's 32-byte public key

    static E2EPairRequest pair(std::string code, std::string deviceName, std::string devPub) {
        return E2EPairRequest{"pair", std::move(code), std::move(deviceName), std::move(devPub)};
    }

    E2EJSON::Json toJson() const;
    Bytes encode() const { return E2EJSON::encode(toJson()); }
    // Throws E2EJSON::Error.
    static E2EPairRequest fromJson(const E2EJSON::Json& json);
    static E2EPairRequest decode(const Bytes& bytes) { return fromJson(E2EJSON::decode(bytes)); }

    friend bool operator==(const E2EPairRequest&, const E2EPairRequest&) = default;
};

}  // namespace veltrimora
