/*
 * Converts bytes to hex text and back, two characters to a byte; decoding gives either the whole
 * result or nothing.
 */
#include "e2e/hex.hpp"

#include "e2e/ascii.hpp"

namespace veltrimora::Hex {
namespace {

constexpr char digits[] = "0123456789abcdef";

}  // namespace

std::string encode(const Bytes& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

std::optional<Bytes> decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hexDigitValue(text[i]);
        int low = hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // Both digits are known to be 0 to 15 here, so the result fits a byte: "A3" gives 10 << 4
        // | 3, which is 163.
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

}  // namespace veltrimora::Hex
