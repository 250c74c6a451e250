#pragma once

// The base64 coder under Base64 and Base64URL, on raw memory: the sealing and opening paths
// write each layer straight into its final buffer, so these take pointers and never allocate.

#include <cstddef>
#include <cstdint>

namespace veltrimora::base64coder {

enum class Alphabet {
    standard,  // "+" and "/"
    url,       // "-" and "_"
};

// Characters for `size` bytes: with padding a multiple of 4, without it no "=" at all.
constexpr std::size_t encodedLength(std::size_t size, bool pad) {
    const std::size_t rest = size % 3;
    return size / 3 * 4 + (rest == 0 ? 0 : (pad ? 4 : rest + 1));
}

// Bytes held by unpadded text of `length` characters (a length modulo 4 of 1 holds none).
constexpr std::size_t decodedLength(std::size_t length) {
    const std::size_t rest = length % 4;
    return length / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

// Writes the text of in[0, size) to out. The text may overwrite its own input when it starts
// at or before the input and ends at or before the input's end: a buffer can hold the bytes at
// its tail and receive their text from its front.
void encode(const std::uint8_t* in, std::size_t size, char* out, Alphabet alphabet, bool pad);

// What a decoder accepts beside the characters of one alphabet.
enum class Reading {
    strict,    // the url alphabet, and leftover bits of the last character must be zero
    standard,  // the standard alphabet, leftover bits not looked at
    lenient,   // both alphabets, even mixed; leftover bits not looked at
};

// Decodes unpadded text (no "=") into out, decodedLength(length) bytes. False for a length
// modulo 4 of 1 or a character the reading does not accept; out then holds garbage. The output
// may overwrite the text when it starts at or before it (out <= in).
bool decode(const char* in, std::size_t length, std::uint8_t* out, Reading reading);

}  // namespace veltrimora::base64coder
