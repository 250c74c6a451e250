#include "e2e/base64url.hpp"

#include <algorithm>
#include <array>

namespace veltrimora {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> decodeTable() {
    std::array<int, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}
constexpr auto valueOf = decodeTable();

bool isUrlAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
}

std::string toUrlAlphabet(std::string text) {
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

std::string toStandardAlphabet(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    return out;
}

// Pads an unpadded text to a multiple of 4; absent when its length modulo 4 is 1.
std::optional<std::string> padded(std::string text) {
    std::size_t r = text.size() % 4;
    if (r == 1) return std::nullopt;
    if (r != 0) text.append(4 - r, '=');
    return text;
}

}  // namespace

std::string Base64::encode(const Bytes& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<Bytes> Base64::decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    std::string_view body = text.substr(0, text.size() - padding);
    Bytes out;
    out.reserve(body.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : body) {
        int v = valueOf[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;  // also "=" inside the text
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
        }
    }
    // A final group of one character cannot stand for a byte.
    if (body.size() % 4 == 1) return std::nullopt;
    return out;
}

std::string Base64URL::encode(const Bytes& bytes) {
    std::string text = toUrlAlphabet(Base64::encode(bytes));
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

std::optional<Bytes> Base64URL::decode(std::string_view text) {
    if (!std::all_of(text.begin(), text.end(), isUrlAlphabet)) return std::nullopt;
    auto standard = padded(toStandardAlphabet(text));
    if (!standard) return std::nullopt;
    auto bytes = Base64::decode(*standard);
    // Re-encoding refuses a last character whose leftover low bits are not zero.
    if (!bytes || encode(*bytes) != text) return std::nullopt;
    return bytes;
}

std::optional<Bytes> Base64URL::decodeLenient(std::string_view text) {
    std::string standard = toStandardAlphabet(text);
    while (!standard.empty() && standard.back() == '=') standard.pop_back();
    auto withPadding = padded(std::move(standard));
    if (!withPadding) return std::nullopt;
    return Base64::decode(*withPadding);
}

}  // namespace veltrimora
