#pragma once

#include <string>
#include <string_view>

#include "e2e/bytes.hpp"
#include "e2e/crypto.hpp"

namespace veltrimora {

// An X25519 public key: always 32 raw bytes.
struct PublicKey {
    Bytes raw;
    std::string base64url() const;
    friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// An X25519 private key: 32 raw bytes, wiped when it dies.
struct PrivateKey {
    crypto::SecretBytes raw;
    PublicKey publicKey() const;
    static PrivateKey generate();
};

// A session's 256-bit symmetric key.
using SymmetricKey = crypto::SecretBytes;

namespace E2EKeys {

// The protocol-version label of the session-key derivation.
inline constexpr std::string_view sessionInfo = "veltrimora-e2e-v1";

// E2EError.badKey unless exactly 32 bytes.
PublicKey publicKey(const Bytes& raw);
// Strict base64url of 32 bytes, else E2EError.badKey.
PublicKey publicKey(std::string_view base64url);
PrivateKey privateKey(const Bytes& raw);

// E2EError.weakSharedSecret when the agreement fails or gives all zeros.
crypto::SecretBytes sharedSecret(const PrivateKey& own, const PublicKey& other);

// HKDF-SHA256 over the shared secret, salt hubId then devId, info "veltrimora-e2e-v1".
SymmetricKey sessionKey(const crypto::SecretBytes& sharedSecret, std::string_view hubId,
                        std::string_view devId);
SymmetricKey sessionKey(const PrivateKey& own, const PublicKey& other, std::string_view hubId,
                        std::string_view devId);

// The 32 bytes of a symmetric key.
inline const Bytes& keyBytes(const SymmetricKey& key) { return key.bytes(); }

}  // namespace E2EKeys

}  // namespace veltrimora
