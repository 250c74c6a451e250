#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "e2e/bytes.hpp"
#include "e2e/e2e_json.hpp"

namespace veltrimora {

// The "body" of a request or a reply: absent or null is no body; otherwise base64 text in
// either alphabet, padded or not. Throws E2EJSON::Error ("body が base64 で読めません").
std::optional<Bytes> readBody(const E2EJSON::Json& record);

// The same reading of a body's text, with the same error.
Bytes decodeBody(std::string_view text);
// Decodes the body text that `record` holds at [offset, offset + length) into the front of
// `record`, which then holds the body only: a megabyte body needs no second buffer.
void decodeBodyInPlace(Bytes& record, std::size_t offset, std::size_t length);

}  // namespace veltrimora
