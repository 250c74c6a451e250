/*
 * Reads a JSON envelope into text fields, checks them on demand, and writes them back as JSON.
 * Decoding tries a quick flat reader first, falls back to the general one, and then checks the
 * version for both. The key, nonce and ciphertext fields stay base64url text until their accessors
 * decode them, so a decoded envelope may still fail there with a bad-envelope error.
 */
#include "e2e/e2e_envelope.hpp"

#include "e2e/base64url.hpp"
#include "e2e/crypto.hpp"
#include "e2e/e2e_error.hpp"
#include "e2e/e2e_json.hpp"
#include "e2e/flat_json.hpp"
#include "e2e/key_id.hpp"

namespace veltrimora {

namespace {

// An envelope of the usual shape, read without the general reader; anything else is left to
// it, so that every refusal stays what it was.
std::optional<E2EEnvelope> readEnvelopeQuickly(const Bytes& json) {
    const auto fields = FlatJSON::read({reinterpret_cast<const char*>(json.data()), json.size()});
    if (!fields) return std::nullopt;
    using Kind = FlatJSON::Value::Kind;
    const auto* v = FlatJSON::find(*fields, "v");
    const auto* dev = FlatJSON::find(*fields, "dev");
    const auto* devPub = FlatJSON::find(*fields, "devPub");
    const auto* n = FlatJSON::find(*fields, "n");
    const auto* c = FlatJSON::find(*fields, "c");
    // An absent dev or devPub passes, but one of another kind, like a missing v, n or c, sends the
    // whole text to the general reader.
    if (!v || v->kind != Kind::integer || (dev && dev->kind != Kind::string) ||
        (devPub && devPub->kind != Kind::string) || !n || n->kind != Kind::string || !c ||
        c->kind != Kind::string) {
        return std::nullopt;
    }
    E2EEnvelope envelope;
    envelope.v = v->integer;
    if (dev) envelope.dev = std::string(dev->text);
    if (devPub) envelope.devPub = std::string(devPub->text);
    envelope.n = std::string(n->text);
    envelope.c = std::string(c->text);
    return envelope;
}

E2EEnvelope readGenerally(const Bytes& json) {
    E2EEnvelope envelope;
    E2EJSON::Json value = E2EJSON::decode(json);
    envelope.v = E2EJSON::requireInt(value, "v");
    envelope.dev = E2EJSON::optionalString(value, "dev");
    envelope.devPub = E2EJSON::optionalString(value, "devPub");
    envelope.n = E2EJSON::requireString(value, "n");
    envelope.c = E2EJSON::requireString(value, "c");
    return envelope;
}

}  // namespace

E2EEnvelope E2EEnvelope::decode(const Bytes& json) {
    std::optional<E2EEnvelope> envelope = readEnvelopeQuickly(json);
    if (!envelope) {
        try {
            envelope = readGenerally(json);
        } catch (const E2EJSON::Error&) {
            // Callers see a single envelope error whichever field the general reader refused.
            throw E2EError::badEnvelope("JSON");
        }
    }
    // Runs after the fields are read, so a malformed envelope is reported as such whatever its
    // version.
    if (envelope->v != version) throw E2EError::unsupportedVersion(envelope->v);
    return std::move(*envelope);
}

E2ESender E2EEnvelope::sender() const {
    // Exactly one of the two must be present; neither ends in the same error at the bottom.
    if (dev && devPub) throw E2EError::badEnvelope("dev/devPub");
    if (dev) {
        if (!KeyId::isValid(*dev)) throw E2EError::badEnvelope("dev");
        return E2ESender::paired(*dev);
    }
    if (devPub) {
        auto raw = Base64URL::decode(*devPub);
        if (!raw || raw->size() != crypto::x25519KeySize) throw E2EError::badEnvelope("devPub");
        // The id is computed from the key itself, and before the next line moves the key away.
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
    // Exactly 16 bytes passes: a tag alone, sealing an empty message.
    if (!sealed || sealed->size() < crypto::aeadTagSize) throw E2EError::badEnvelope("c");
    return std::move(*sealed);
}

Bytes E2EEnvelope::json() const {
    // Written by hand in the writer's key order: the ciphertext text can be megabytes, and
    // the general writer would copy and check it byte by byte. Room for the line feed of
    // jsonLine is reserved too.
    Bytes out;
    // The 96 covers the fixed text, 41 characters with both optional fields, plus the digits of v
    // and the line feed. Escaped characters may need more, and the buffer then grows.
    out.reserve(c.size() + n.size() + (dev ? dev->size() : 0) + (devPub ? devPub->size() : 0) + 96);
    E2EJSON::appendRaw(out, "{\"c\":\"");
    const std::size_t at = out.size();
    out.resize(at + c.size());
    // Checks and copies in one pass, straight into the space just made after the opening quote.
    if (FlatJSON::copyIfPlain(c, out.data() + at)) {
        out.push_back('"');
    } else {
        // Drops the failed copy and the opening quote too, since appendQuoted writes its own: with
        // at = 6, five characters stay.
        out.resize(at - 1);
        E2EJSON::appendQuoted(out, c);
    }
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
