/*
 * Makes X25519 keys from raw bytes or base64url and derives session keys from them. Keys brought
 * in through these functions are checked for length, and a session key then takes two steps: the
 * agreement between one's own private key and the other's public key, and HKDF over its result.
 * Both ends reach the same key only if they pass the same hubId and devId.
 */
#include "e2e/e2e_keys.hpp"

#include "e2e/base64url.hpp"
#include "e2e/e2e_error.hpp"

namespace veltrimora {

std::string PublicKey::base64url() const { return Base64URL::encode(raw); }

PublicKey PrivateKey::publicKey() const { return PublicKey{crypto::x25519PublicKey(raw)}; }

PrivateKey PrivateKey::generate() { return PrivateKey{crypto::x25519GeneratePrivateKey()}; }

namespace E2EKeys {

PublicKey publicKey(const Bytes& raw) {
    if (raw.size() != crypto::x25519KeySize) throw E2EError::badKey();
    return PublicKey{raw};
}

PublicKey publicKey(std::string_view base64url) {
    auto raw = Base64URL::decode(base64url);
    // Text that does not decode and text of the wrong length give the same badKey; the length is
    // checked by the overload called below.
    if (!raw) throw E2EError::badKey();
    return publicKey(*raw);
}

PrivateKey privateKey(const Bytes& raw) {
    if (raw.size() != crypto::x25519KeySize) throw E2EError::badKey();
    return PrivateKey{crypto::SecretBytes(raw)};
}

crypto::SecretBytes sharedSecret(const PrivateKey& own, const PublicKey& other) {
    auto secret = crypto::x25519(own.raw, other.raw);
    // Without a secret the derivation must not go on, so the failure leaves here as an exception.
    if (!secret) throw E2EError::weakSharedSecret();
    return std::move(*secret);
}

SymmetricKey sessionKey(const crypto::SecretBytes& sharedSecret, std::string_view hubId,
                        std::string_view devId) {
    // The order is part of the protocol: "hub1" and "dev2" give the salt "hub1dev2", and swapping
    // them would give another key.
    Bytes salt = toBytes(hubId);
    salt.insert(salt.end(), devId.begin(), devId.end());
    return crypto::hkdfSha256(sharedSecret.bytes(), salt, toBytes(sessionInfo), 32);
}

SymmetricKey sessionKey(const PrivateKey& own, const PublicKey& other, std::string_view hubId,
                        std::string_view devId) {
    return sessionKey(sharedSecret(own, other), hubId, devId);
}

}  // namespace E2EKeys
}  // namespace veltrimora
