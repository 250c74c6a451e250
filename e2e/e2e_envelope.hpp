#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "e2e/bytes.hpp"

namespace veltrimora {

// Who sent a request envelope.
struct E2ESender {
    enum class Kind {
        paired,   // names an already paired device by its id
        pairing,  // carries a new device's public key
    };

    Kind kind = Kind::paired;
    std::string devId;
    Bytes devPub;  // the 32 raw key bytes of a pairing sender; empty for a paired one

    static E2ESender paired(std::string devId) {
        return E2ESender{Kind::paired, std::move(devId), {}};
    }
    static E2ESender pairing(Bytes devPub, std::string devId) {
        return E2ESender{Kind::pairing, std::move(devId), std::move(devPub)};
    }

    friend bool operator==(const E2ESender&, const E2ESender&) = default;
};

// The sealed wire object: {"c","dev","devPub","n","v"} with the absent keys left out.
struct E2EEnvelope {
    static constexpr std::int64_t version = 1;

    std::int64_t v = version;
    std::optional<std::string> dev;     // a paired device's id, on requests only
    std::optional<std::string> devPub;  // base64url of a pairing device's key, on requests only
    std::string n;                      // base64url of the 12-byte nonce
    std::string c;                      // base64url of ciphertext and 16-byte tag

    // E2EError badEnvelope("JSON") for unreadable bytes, unsupportedVersion for v other than 1.
    static E2EEnvelope decode(const Bytes& json);

    // E2EError badEnvelope "dev", "devPub" or "dev/devPub".
    E2ESender sender() const;
    // Exactly 12 bytes, else E2EError badEnvelope("n").
    Bytes nonceData() const;
    // At least 16 bytes, else E2EError badEnvelope("c").
    Bytes ciphertextData() const;

    Bytes json() const;
    // The JSON and one line feed: one line of a reply stream.
    Bytes jsonLine() const;

    friend bool operator==(const E2EEnvelope&, const E2EEnvelope&) = default;
};

}  // namespace veltrimora
