#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "e2e/bytes.hpp"

namespace veltrimora {

// Standard base64 (RFC 4648 section 4) with "=" padding: the form of byte fields in JSON.
namespace Base64 {
std::string encode(const Bytes& bytes);
// Absent for a length that is not a multiple of 4, a character outside the alphabet, or "="
// anywhere but the last one or two places.
std::optional<Bytes> decode(std::string_view text);
}  // namespace Base64

// Unpadded base64url (RFC 4648 section 5): keys, nonces, ciphertexts and proofs on the wire.
namespace Base64URL {
std::string encode(const Bytes& bytes);
// Strict and canonical: the only reader for protocol fields.
std::optional<Bytes> decode(std::string_view text);
// Either alphabet, padded or not: only for the body of requests and replies.
std::optional<Bytes> decodeLenient(std::string_view text);
// The text without every "=" at its end: what decodeLenient decodes.
std::string_view withoutTrailingPadding(std::string_view text);
}  // namespace Base64URL

}  // namespace veltrimora
