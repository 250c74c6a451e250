#include "e2e/base64_coder.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace veltrimora::base64coder {
namespace {

constexpr char standardChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Two characters for every 12 bits: one lookup writes half a group. Each entry holds its two
// characters in memory order, so that four entries make the eight characters of one store.
using PairTable = std::array<std::uint16_t, 4096>;

constexpr PairTable pairTable(const char* chars) {
    PairTable table{};
    for (int i = 0; i < 4096; ++i) {
        const auto first = static_cast<unsigned char>(chars[i >> 6]);
        const auto second = static_cast<unsigned char>(chars[i & 63]);
        table[i] = std::endian::native == std::endian::little
                       ? static_cast<std::uint16_t>(first | second << 8)
                       : static_cast<std::uint16_t>(first << 8 | second);
    }
    return table;
}
constexpr PairTable standardPairs = pairTable(standardChars);
constexpr PairTable urlPairs = pairTable(urlChars);

// Each character's six bits already shifted to their place in a group of four; a character
// outside the alphabet sets bits above the group's 24, so one test after OR-ing four finds it.
constexpr std::uint32_t invalid = 0xff000000u;
using ShiftTables = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr ShiftTables shiftTables(const char* chars, const char* moreChars) {
    ShiftTables tables{};
    for (auto& table : tables)
        for (auto& v : table)
            v = invalid;
    for (int place = 0; place < 4; ++place) {
        const int shift = 18 - 6 * place;
        for (int i = 0; i < 64; ++i) {
            tables[place][static_cast<unsigned char>(chars[i])] = std::uint32_t(i) << shift;
            if (moreChars) {
                tables[place][static_cast<unsigned char>(moreChars[i])] = std::uint32_t(i) << shift;
            }
        }
    }
    return tables;
}
constexpr ShiftTables urlValues = shiftTables(urlChars, nullptr);
constexpr ShiftTables standardValues = shiftTables(standardChars, nullptr);
constexpr ShiftTables eitherValues = shiftTables(standardChars, urlChars);

std::uint64_t loadBigEndian64(const void* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

void storeBigEndian64(void* p, std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

// Four pairs of characters, in memory order.
void storePairs(char* out, std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    const std::uint64_t v = std::endian::native == std::endian::little
                                ? a | b << 16 | c << 32 | d << 48
                                : a << 48 | b << 32 | c << 16 | d;
    std::memcpy(out, &v, sizeof v);
}

void storePair(char* out, std::uint16_t pair) {
    std::memcpy(out, &pair, sizeof pair);
}

}  // namespace

void encode(const std::uint8_t* in, std::size_t size, char* out, Alphabet alphabet, bool pad) {
    const PairTable& pairs = alphabet == Alphabet::url ? urlPairs : standardPairs;
    const char* chars = alphabet == Alphabet::url ? urlChars : standardChars;
    // A wide step reads eight bytes, uses six and writes eight characters. When the text
    // overwrites its own input and ends no later than the input, the writer starts at least a
    // third of the input's length behind the reader and gains two bytes a step; stopping the
    // wide steps where fewer than eight bytes are left to read stops them while it is still
    // more than two bytes behind, and the narrow steps after them gain one byte a group.
    std::size_t steps = size >= 8 ? (size - 8) / 6 + 1 : 0;

    std::size_t i = 0;
    // Two steps at once: both loads come before the stores.
    for (; steps >= 2; steps -= 2, i += 12, out += 16) {
        const std::uint64_t v = loadBigEndian64(in + i);  // the top 48 bits are a step's
        const std::uint64_t w = loadBigEndian64(in + i + 6);
        storePairs(out, pairs[v >> 52], pairs[(v >> 40) & 0xfff], pairs[(v >> 28) & 0xfff],
                   pairs[(v >> 16) & 0xfff]);
        storePairs(out + 8, pairs[w >> 52], pairs[(w >> 40) & 0xfff], pairs[(w >> 28) & 0xfff],
                   pairs[(w >> 16) & 0xfff]);
    }
    if (steps == 1) {
        const std::uint64_t v = loadBigEndian64(in + i);
        storePairs(out, pairs[v >> 52], pairs[(v >> 40) & 0xfff], pairs[(v >> 28) & 0xfff],
                   pairs[(v >> 16) & 0xfff]);
        i += 6;
        out += 8;
    }
    for (; size - i >= 3; i += 3, out += 4) {
        const std::uint32_t v =
            (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        storePair(out, pairs[v >> 12]);
        storePair(out + 2, pairs[v & 0xfff]);
    }
    const std::size_t rest = size - i;
    if (rest == 0) return;
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    *out++ = chars[(v >> 18) & 63];
    *out++ = chars[(v >> 12) & 63];
    if (rest == 2) *out++ = chars[(v >> 6) & 63];
    if (pad) {
        *out++ = '=';
        if (rest == 1) *out = '=';
    }
}

bool decode(const char* in, std::size_t length, std::uint8_t* out, Reading reading) {
    const std::size_t rest = length % 4;
    if (rest == 1) return false;
    const ShiftTables& t = reading == Reading::strict     ? urlValues
                           : reading == Reading::standard ? standardValues
                                                          : eitherValues;
    const auto* text = reinterpret_cast<const unsigned char*>(in);
    const std::size_t groups = length / 4;
    auto group = [&](std::size_t g) {
        const unsigned char* c = text + 4 * g;
        return t[0][c[0]] | t[1][c[1]] | t[2][c[2]] | t[3][c[3]];
    };
    std::size_t g = 0;
    // Two groups a step, stored as eight bytes whose last two the next group overwrites.
    for (; g + 3 <= groups; g += 2) {
        const std::uint32_t a = group(g);
        const std::uint32_t b = group(g + 1);
        if ((a | b) & invalid) return false;
        storeBigEndian64(out + 3 * g, (std::uint64_t{a} << 40) | (std::uint64_t{b} << 16));
    }
    for (; g < groups; ++g) {
        const std::uint32_t a = group(g);
        if (a & invalid) return false;
        out[3 * g] = static_cast<std::uint8_t>(a >> 16);
        out[3 * g + 1] = static_cast<std::uint8_t>(a >> 8);
        out[3 * g + 2] = static_cast<std::uint8_t>(a);
    }
    if (rest == 0) return true;
    const unsigned char* c = text + 4 * groups;
    std::uint32_t v = t[0][c[0]] | t[1][c[1]] | (rest == 3 ? t[2][c[2]] : 0);
    if (v & invalid) return false;
    std::uint8_t* o = out + 3 * groups;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    if (rest == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
    // Bits of the last character that no byte holds: only text that re-encodes to itself.
    const std::uint32_t leftover = rest == 2 ? (v & 0xffff) : (v & 0xff);
    return reading != Reading::strict || leftover == 0;
}

}  // namespace veltrimora::base64coder
