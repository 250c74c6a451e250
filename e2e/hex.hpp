#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "e2e/bytes.hpp"

namespace veltrimora::Hex {

// Lower-case, high nibble first.
std::string encode(const Bytes& bytes);
// Accepts either case; absent for an odd length or a non-hex character.
std::optional<Bytes> decode(std::string_view text);

}  // namespace veltrimora::Hex
