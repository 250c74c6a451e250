#include "e2e/base64url.hpp"

#include <algorithm>
#include <array>

namespace veltrimora {
namespace {

constexpr char standardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int, 256> decodeTable(const char* alphabet) {
    std::array<int, 256> table{};
    for (auto& v : table)
        v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}
constexpr auto standardValue = decodeTable(standardAlphabet);
constexpr auto urlValue = decodeTable(urlAlphabet);

// Bodies reach megabytes: encode straight into a buffer of the final size.
std::string encodeWith(const Bytes& bytes, const char* alphabet, bool pad) {
    std::size_t full = bytes.size() / 3;
    std::size_t rest = bytes.size() % 3;
    std::size_t length = full * 4 + (rest == 0 ? 0 : (pad ? 4 : rest + 1));
    std::string out(length, '=');
    char* o = out.data();
    const std::uint8_t* in = bytes.data();
    for (std::size_t i = 0; i < full; ++i, in += 3) {
        std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        *o++ = alphabet[(v >> 18) & 63];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = alphabet[(v >> 6) & 63];
        *o++ = alphabet[v & 63];
    }
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{in[0]} << 16;
        if (rest == 2) v |= std::uint32_t{in[1]} << 8;
        *o++ = alphabet[(v >> 18) & 63];
        *o++ = alphabet[(v >> 12) & 63];
        if (rest == 2) *o++ = alphabet[(v >> 6) & 63];
    }
    return out;
}

// Decodes unpadded text of one alphabet. Absent for a character outside it or a length
// modulo 4 of 1; with `canonical`, also when the last character carries leftover bits that
// are not zero (so that re-encoding would give another text).
std::optional<Bytes> decodeUnpadded(std::string_view text, const std::array<int, 256>& value,
                                    bool canonical) {
    std::size_t rest = text.size() % 4;
    if (rest == 1) return std::nullopt;
    Bytes out(text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1));
    std::uint8_t* o = out.data();
    const char* in = text.data();
    auto at = [&](std::size_t i) { return value[static_cast<unsigned char>(in[i])]; };
    std::size_t full = text.size() / 4;
    for (std::size_t g = 0; g < full; ++g, in += 4) {
        int a = at(0), b = at(1), c = at(2), d = at(3);
        if ((a | b | c | d) < 0) return std::nullopt;
        std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) |
                          (std::uint32_t(c) << 6) | std::uint32_t(d);
        *o++ = static_cast<std::uint8_t>(v >> 16);
        *o++ = static_cast<std::uint8_t>(v >> 8);
        *o++ = static_cast<std::uint8_t>(v);
    }
    if (rest > 0) {
        int a = at(0), b = at(1), c = rest == 3 ? at(2) : 0;
        if ((a | b | c) < 0) return std::nullopt;
        std::uint32_t v =
            (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
        *o++ = static_cast<std::uint8_t>(v >> 16);
        if (rest == 3) *o++ = static_cast<std::uint8_t>(v >> 8);
        std::uint32_t leftover = rest == 2 ? (v & 0xffff) : (v & 0xff);
        if (canonical && leftover != 0) return std::nullopt;
    }
    return out;
}

// Strips one or two "=" that pad the text to a multiple of 4.
std::optional<std::string_view> withoutPadding(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    return text.substr(0, text.size() - padding);
}

}  // namespace

std::string Base64::encode(const Bytes& bytes) {
    return encodeWith(bytes, standardAlphabet, true);
}

std::optional<Bytes> Base64::decode(std::string_view text) {
    auto body = withoutPadding(text);
    if (!body) return std::nullopt;
    // "=" left inside the text is outside the alphabet and refused.
    return decodeUnpadded(*body, standardValue, false);
}

std::string Base64URL::encode(const Bytes& bytes) {
    return encodeWith(bytes, urlAlphabet, false);
}

std::optional<Bytes> Base64URL::decode(std::string_view text) {
    return decodeUnpadded(text, urlValue, true);
}

std::optional<Bytes> Base64URL::decodeLenient(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (!standard.empty() && standard.back() == '=')
        standard.pop_back();
    // Any "=" still inside the text is refused by the alphabet.
    return decodeUnpadded(standard, standardValue, false);
}

}  // namespace veltrimora
