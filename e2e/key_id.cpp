/*
 * Derives a short text id from a public key and checks whether a text has the form of such an id.
 */
#include "e2e/key_id.hpp"

#include <algorithm>

#include "e2e/crypto.hpp"
#include "e2e/e2e_keys.hpp"
#include "e2e/hex.hpp"

namespace veltrimora::KeyId {

std::string of(const Bytes& rawKey) {
    Bytes digest = crypto::sha256(rawKey);
    // Sixteen bytes give the 32 hex characters that isValid() asks for.
    digest.resize(16);
    return Hex::encode(digest);
}

std::string ofPublicKey(const PublicKey& key) { return of(key.raw); }

bool isValid(std::string_view text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace veltrimora::KeyId
