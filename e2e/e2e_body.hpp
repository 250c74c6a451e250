#pragma once

#include <optional>

#include "e2e/bytes.hpp"
#include "e2e/e2e_json.hpp"

namespace veltrimora {

// The "body" of a request or a reply: absent or null is no body; otherwise base64 text in
// either alphabet, padded or not. Throws E2EJSON::Error ("body が base64 で読めません").
std::optional<Bytes> readBody(const E2EJSON::Json& record);

}  // namespace veltrimora
