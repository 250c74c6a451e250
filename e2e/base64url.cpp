/*
 * Converts bytes to base64 text and back by sizing the result first, then letting the raw-memory
 * coder fill it. The public functions choose alphabet, padding and strictness and share one helper
 * per direction. Padding has to be cut off before the shared decoder runs, since the coder takes
 * unpadded text.
 */
#include "e2e/base64url.hpp"

#include "e2e/base64_coder.hpp"

namespace veltrimora {
namespace {

std::string encodeWith(const Bytes& bytes, base64coder::Alphabet alphabet, bool pad) {
    std::string out(base64coder::encodedLength(bytes.size(), pad), '\0');
    base64coder::encode(bytes.data(), bytes.size(), out.data(), alphabet, pad);
    return out;
}

std::optional<Bytes> decodeWith(std::string_view text, base64coder::Reading reading) {
    // Five characters would leave a last one holding six bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out(base64coder::decodedLength(text.size()));
    if (!base64coder::decode(text.data(), text.size(), out.data(), reading)) return std::nullopt;
    return out;
}

}  // namespace

std::string Base64::encode(const Bytes& bytes) {
    return encodeWith(bytes, base64coder::Alphabet::standard, true);
}

std::optional<Bytes> Base64::decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // One or two "=" pad the last group; any other "=" is outside the alphabet and refused.
    std::size_t padding = 0;
    // "TQ==" gives padding 2 and leaves "TQ", one byte; "A===" also stops at 2, and the coder
    // refuses the "=" left in "A=".
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    return decodeWith(text.substr(0, text.size() - padding), base64coder::Reading::standard);
}

std::string Base64URL::encode(const Bytes& bytes) {
    return encodeWith(bytes, base64coder::Alphabet::url, false);
}

std::optional<Bytes> Base64URL::decode(std::string_view text) {
    return decodeWith(text, base64coder::Reading::strict);
}

std::optional<Bytes> Base64URL::decodeLenient(std::string_view text) {
    return decodeWith(withoutTrailingPadding(text), base64coder::Reading::lenient);
}

std::string_view Base64URL::withoutTrailingPadding(std::string_view text) {
    // Only the view shrinks, so the result still points into the caller's text.
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    return text;
}

}  // namespace veltrimora
