#pragma once

#include <string>
#include <string_view>

#include "e2e/bytes.hpp"

namespace veltrimora {

struct PublicKey;

// A key's name: lower-case hex of the first 16 bytes of SHA-256 over the raw key bytes.
namespace KeyId {
std::string of(const Bytes& rawKey);
std::string ofPublicKey(const PublicKey& key);
// Exactly 32 characters of "0"-"9" and "a"-"f".
bool isValid(std::string_view text);
}  // namespace KeyId

}  // namespace veltrimora
