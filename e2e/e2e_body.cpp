#include "e2e/e2e_body.hpp"

#include "e2e/base64url.hpp"

namespace veltrimora {

std::optional<Bytes> readBody(const E2EJSON::Json& record) {
    if (!E2EJSON::optionalValue(record, "body")) return std::nullopt;
    // Writers use padded standard base64; reading either alphabet keeps every phone working.
    auto bytes = Base64URL::decodeLenient(E2EJSON::requireString(record, "body"));
    if (!bytes) {
        throw E2EJSON::Error(E2EJSON::Error::Kind::dataCorrupted, "body",
                             "body が base64 で読めません");
    }
    return bytes;
}

}  // namespace veltrimora
