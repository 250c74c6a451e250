#pragma once

// Shared by every libFuzzer target: how a target reports a property that does not hold. The
// message names the property; the abort makes libFuzzer keep the input as a crash.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "e2e/bytes.hpp"

namespace veltrimora::fuzz {

inline void expect(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "fuzz property broken: %s\n", property);
    std::abort();
}

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

inline Bytes bytesOf(const std::uint8_t* data, std::size_t size) {
    return Bytes(data, data + size);
}

}  // namespace veltrimora::fuzz
