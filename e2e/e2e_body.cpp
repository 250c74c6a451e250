#include "e2e/e2e_body.hpp"

#include "e2e/base64_coder.hpp"
#include "e2e/base64url.hpp"

namespace veltrimora {
namespace {

E2EJSON::Error notBase64() {
    return E2EJSON::Error(E2EJSON::Error::Kind::dataCorrupted, "body",
                          "body が base64 で読めません");
}

}  // namespace

std::optional<Bytes> readBody(const E2EJSON::Json& record) {
    if (!E2EJSON::optionalValue(record, "body")) return std::nullopt;
    return decodeBody(E2EJSON::requireString(record, "body"));
}

Bytes decodeBody(std::string_view text) {
    // Writers use padded standard base64; reading either alphabet keeps every phone working.
    auto bytes = Base64URL::decodeLenient(text);
    if (!bytes) throw notBase64();
    return std::move(*bytes);
}

void decodeBodyInPlace(Bytes& record, std::size_t offset, std::size_t length) {
    const auto* start = reinterpret_cast<const char*>(record.data()) + offset;
    const std::string_view text =
        Base64URL::withoutTrailingPadding(std::string_view(start, length));
    // The bytes are written behind the text they come from, never ahead of it.
    if (text.size() % 4 == 1 || !base64coder::decode(text.data(), text.size(), record.data(),
                                                     base64coder::Reading::lenient)) {
        throw notBase64();
    }
    record.resize(base64coder::decodedLength(text.size()));
}

}  // namespace veltrimora
