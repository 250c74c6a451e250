#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "e2e/bytes.hpp"
#include "e2e/crypto.hpp"
#include "e2e/e2e_json.hpp"
#include "e2e/e2e_keys.hpp"

namespace veltrimora {

// How the hub shows the relay service that it holds the private key behind its hub id: an
// HMAC of the relay's random nonce under a key derived from X25519(hub key, relay key).
namespace RelayProof {

// HKDF salt shared with the relay service; set at build time (VELTRIMORA_RELAY_PROOF_SALT).
extern const std::string_view proofKeySalt;
inline constexpr std::string_view infoLabel = "veltrimora-relay-v1";
inline constexpr std::size_t nonceLength = 32;

// The hub's answer to a challenge. Throws E2EError: badKey for a challenge that is not strict
// base64url of 32 bytes, badEnvelope("nonce") for a nonce that is not strict base64url of 32
// bytes, weakSharedSecret when the agreement fails.
std::string respond(std::string_view challenge, std::string_view nonce, const PrivateKey& hubKey);

// HKDF-SHA256 of the shared secret with the proof salt and label.
SymmetricKey key(const crypto::SecretBytes& sharedSecret);
// Throws E2EError.weakSharedSecret when the agreement fails.
SymmetricKey key(const PrivateKey& own, const PublicKey& other);

// Base64URL of HMAC-SHA256(key, nonce); E2EError.badEnvelope("nonce") unless 32 nonce bytes.
std::string proof(const SymmetricKey& key, const Bytes& nonce);

// The relay's check of an answer; never throws.
bool verify(std::string_view proof, const PrivateKey& relayKey, const PublicKey& hubKey,
            const Bytes& nonce);

}  // namespace RelayProof

// The hub's first message to the relay: {"hello":1,"hubId":"...","hubPub":"..."}.
struct RelayHello {
    std::int64_t hello = 1;
    std::string hubId;
    std::string hubPub;

    RelayHello() = default;
    RelayHello(std::int64_t hello, std::string hubId, std::string hubPub)
        : hello(hello), hubId(std::move(hubId)), hubPub(std::move(hubPub)) {}
    // Version 1 with the key's id and base64url text.
    explicit RelayHello(const Bytes& hubPublicKey);

    friend bool operator==(const RelayHello&, const RelayHello&) = default;

    // Version 1, a 32-byte key, and the id that belongs to it.
    bool isValid() const;

    E2EJSON::Json toJSON() const;
    Bytes encode() const;
    // Throws E2EJSON::Error for unreadable JSON or a missing or mistyped field.
    static RelayHello decode(std::string_view text);
};

// The relay's reply: its X25519 public key and a 32-byte nonce, both base64url.
struct RelayChallenge {
    std::string challenge;
    std::string nonce;

    friend bool operator==(const RelayChallenge&, const RelayChallenge&) = default;

    E2EJSON::Json toJSON() const;
    Bytes encode() const;
    static RelayChallenge decode(std::string_view text);
};

// The hub's answer: {"proof":"..."}, 43 characters of base64url.
struct RelayProofMessage {
    std::string proof;

    friend bool operator==(const RelayProofMessage&, const RelayProofMessage&) = default;

    E2EJSON::Json toJSON() const;
    Bytes encode() const;
    static RelayProofMessage decode(std::string_view text);
};

}  // namespace veltrimora
