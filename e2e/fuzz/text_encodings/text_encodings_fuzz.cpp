// The three byte-text encodings, both ways. A text the strict base64url reader accepts is the
// one its bytes encode to; the lenient reader agrees with the strict one where both accept; a
// standard base64 text decodes to bytes that encode back to a text of the same length that
// decodes to them again; hex reads back as its lower-case form. And any bytes round-trip.

#include <cstddef>
#include <cstdint>

#include "e2e/ascii.hpp"
#include "e2e/base64url.hpp"
#include "e2e/fuzz/fuzz_check.hpp"
#include "e2e/hex.hpp"

using namespace veltrimora;
using fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::textOf(data, size);
    const Bytes bytes = fuzz::bytesOf(data, size);

    std::optional<Bytes> strict = Base64URL::decode(text);
    if (strict) expect(Base64URL::encode(*strict) == text, "strict base64url is canonical");

    if (std::optional<Bytes> lenient = Base64URL::decodeLenient(text)) {
        if (strict) expect(lenient == strict, "lenient and strict base64url agree");
        expect(Base64URL::decode(Base64URL::encode(*lenient)) == lenient,
               "lenient base64url bytes round-trip");
    }

    if (std::optional<Bytes> standard = Base64::decode(text)) {
        std::string again = Base64::encode(*standard);
        expect(again.size() == text.size(), "standard base64 keeps its length");
        expect(Base64::decode(again) == standard, "standard base64 bytes round-trip");
        expect(Base64URL::decodeLenient(text) == standard,
               "the lenient reader reads padded base64");
    }

    if (std::optional<Bytes> hex = Hex::decode(text)) {
        expect(Hex::encode(*hex) == asciiLower(text), "hex reads back as its lower-case form");
    }

    expect(Base64URL::decode(Base64URL::encode(bytes)) == bytes, "bytes round-trip base64url");
    expect(Base64::decode(Base64::encode(bytes)) == bytes, "bytes round-trip base64");
    expect(Hex::decode(Hex::encode(bytes)) == bytes, "bytes round-trip hex");
    return 0;
}
