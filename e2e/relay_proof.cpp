/*
 * Proves possession of a hub key to a relay by a challenge and response, and converts the three
 * JSON messages that carry it. The hub introduces itself with its public key, receives a relay key
 * and nonce, and respond turns these into a MAC. verify recomputes that MAC from the opposite
 * halves of the two key pairs, so no secret travels. Decoding a message checks only its fields'
 * presence and type; their contents are checked later, by isValid, respond or verify.
 */
#include "e2e/relay_proof.hpp"

#include "e2e/base64url.hpp"
#include "e2e/e2e_error.hpp"
#include "e2e/key_id.hpp"

#ifndef VELTRIMORA_RELAY_PROOF_SALT
#error "VELTRIMORA_RELAY_PROOF_SALT must be defined by the build"
#endif

namespace veltrimora {

// sizeof counts the literal's terminating NUL, so 16 characters give 17.
static_assert(sizeof(VELTRIMORA_RELAY_PROOF_SALT) == 17,
              "the relay proof salt is exactly 16 characters");

namespace RelayProof {

const std::string_view proofKeySalt = VELTRIMORA_RELAY_PROOF_SALT;

SymmetricKey key(const crypto::SecretBytes& sharedSecret) {
    return crypto::hkdfSha256(sharedSecret.bytes(), toBytes(proofKeySalt), toBytes(infoLabel), 32);
}

SymmetricKey key(const PrivateKey& own, const PublicKey& other) {
    return key(E2EKeys::sharedSecret(own, other));
}

std::string proof(const SymmetricKey& key, const Bytes& nonce) {
    if (nonce.size() != nonceLength) throw E2EError::badEnvelope("nonce");
    // The 32-byte MAC becomes 43 characters: 40 for the first 30 bytes, 3 for the last two.
    return Base64URL::encode(crypto::hmacSha256(key.bytes(), nonce));
}

std::string respond(std::string_view challenge, std::string_view nonce, const PrivateKey& hubKey) {
    auto relayKeyBytes = Base64URL::decode(challenge);
    if (!relayKeyBytes) throw E2EError::badKey();
    PublicKey relayKey = E2EKeys::publicKey(*relayKeyBytes);
    auto nonceBytes = Base64URL::decode(nonce);
    if (!nonceBytes) throw E2EError::badEnvelope("nonce");
    // The nonce's length is checked only inside proof, after the key agreement, so a weak shared
    // secret is reported before a wrong length.
    return proof(key(hubKey, relayKey), *nonceBytes);
}

bool verify(std::string_view proof, const PrivateKey& relayKey, const PublicKey& hubKey,
            const Bytes& nonce) {
    if (nonce.size() != nonceLength) return false;
    auto mac = Base64URL::decode(proof);
    // A proof of another length is rejected before the constant-time comparison.
    if (!mac || mac->size() != crypto::sha256Size) return false;
    try {
        // X25519 gives both sides the same secret, so this equals the key respond derives.
        SymmetricKey proofKey = key(relayKey, hubKey);
        return crypto::constantTimeEqual(*mac, crypto::hmacSha256(proofKey.bytes(), nonce));
    } catch (const E2EError&) {
        return false;
    }
}

}  // namespace RelayProof

RelayHello::RelayHello(const Bytes& hubPublicKey)
    : hello(1), hubId(KeyId::of(hubPublicKey)), hubPub(Base64URL::encode(hubPublicKey)) {}

bool RelayHello::isValid() const {
    if (hello != 1) return false;
    auto key = Base64URL::decode(hubPub);
    // The length is tested first, so an id is computed only for a 32-byte key.
    return key && key->size() == crypto::x25519KeySize && hubId == KeyId::of(*key);
}

E2EJSON::Json RelayHello::toJSON() const {
    return {{"hello", hello}, {"hubId", hubId}, {"hubPub", hubPub}};
}

Bytes RelayHello::encode() const {
    return E2EJSON::encode(toJSON());
}

RelayHello RelayHello::decode(std::string_view text) {
    E2EJSON::Json json = E2EJSON::decode(text);
    return RelayHello(E2EJSON::requireInt(json, "hello"), E2EJSON::requireString(json, "hubId"),
                      E2EJSON::requireString(json, "hubPub"));
}

E2EJSON::Json RelayChallenge::toJSON() const {
    return {{"challenge", challenge}, {"nonce", nonce}};
}

Bytes RelayChallenge::encode() const {
    return E2EJSON::encode(toJSON());
}

RelayChallenge RelayChallenge::decode(std::string_view text) {
    E2EJSON::Json json = E2EJSON::decode(text);
    return RelayChallenge{E2EJSON::requireString(json, "challenge"),
                          E2EJSON::requireString(json, "nonce")};
}

E2EJSON::Json RelayProofMessage::toJSON() const {
    return {{"proof", proof}};
}

Bytes RelayProofMessage::encode() const {
    return E2EJSON::encode(toJSON());
}

RelayProofMessage RelayProofMessage::decode(std::string_view text) {
    return RelayProofMessage{E2EJSON::requireString(E2EJSON::decode(text), "proof")};
}

}  // namespace veltrimora
