#include "e2e/e2e_envelope.hpp"

#include "e2e/base64url.hpp"
#include "e2e/crypto.hpp"
#include "e2e/e2e_error.hpp"
#include "e2e/e2e_json.hpp"
#include "e2e/key_id.hpp"

namespace veltrimora {

E2EEnvelope E2EEnvelope::decode(const Bytes& json) {
    E2EEnvelope envelope;
    try {
        E2EJSON::Json value = E2EJSON::decode(json);
        envelope.v = E2EJSON::requireInt(value, "v");
        envelope.dev = E2EJSON::optionalString(value, "dev");
        envelope.devPub = E2EJSON::optionalString(value, "devPub");
        envelope.n = E2EJSON::requireString(value, "n");
        envelope.c = E2EJSON::requireString(value, "c");
    } catch (const E2EJSON::Error&) {
        throw E2EError::badEnvelope("JSON");
    }
    if (envelope.v != version) throw E2EError::unsupportedVersion(envelope.v);
    return envelope;
}

E2ESender E2EEnvelope::sender() const {
    if (dev && devPub) throw E2EError::badEnvelope("dev/devPub");
    if (dev) {
        if (!KeyId::isValid(*dev)) throw E2EError::badEnvelope("dev");
        return E2ESender::paired(*dev);
    }
    if (devPub) {
        auto raw = Base64URL::decode(*devPub);
        if (!raw || raw->size() != crypto::x25519KeySize) throw E2EError::badEnvelope("devPub");
        std::string devId = KeyId::of(*raw);
        return E2ESender::pairing(std::move(*raw), std::move(devId));
    }
    throw E2EError::badEnvelope("dev/devPub");
}

Bytes E2EEnvelope::nonceData() const {
    auto nonce = Base64URL::decode(n);
    if (!nonce || nonce->size() != crypto::aeadNonceSize) throw E2EError::badEnvelope("n");
    return std::move(*nonce);
}

Bytes E2EEnvelope::ciphertextData() const {
    auto sealed = Base64URL::decode(c);
    if (!sealed || sealed->size() < crypto::aeadTagSize) throw E2EError::badEnvelope("c");
    return std::move(*sealed);
}

Bytes E2EEnvelope::json() const {
    // Written by hand in the writer's key order: the ciphertext text can be megabytes, and
    // the general writer would copy and check it byte by byte.
    Bytes out;
    out.reserve(c.size() + n.size() + 128);
    E2EJSON::appendRaw(out, "{\"c\":");
    E2EJSON::appendQuoted(out, c);
    if (dev) {
        E2EJSON::appendRaw(out, ",\"dev\":");
        E2EJSON::appendQuoted(out, *dev);
    }
    if (devPub) {
        E2EJSON::appendRaw(out, ",\"devPub\":");
        E2EJSON::appendQuoted(out, *devPub);
    }
    E2EJSON::appendRaw(out, ",\"n\":");
    E2EJSON::appendQuoted(out, n);
    E2EJSON::appendRaw(out, ",\"v\":" + std::to_string(v) + "}");
    return out;
}

Bytes E2EEnvelope::jsonLine() const {
    Bytes line = json();
    line.push_back(0x0a);  // reserved room above keeps this from copying the line
    return line;
}

}  // namespace veltrimora
