// The hub's first steps on a phone's request body: read the envelope, name its sender, read the
// nonce and the ciphertext, open it with the session of that sender (the one paired phone the
// target knows, or the key a pairing envelope carries) and read the opened text as a request and
// as a pairing request. Only E2EError may come out of the envelope steps and only E2EJSON::Error
// out of the record readers; an accepted envelope written back reads as itself, and an opened one
// sealed again with its own nonce gives its own ciphertext.
//
// The seeds are envelopes sealed for the fixed keys (write_seeds.cpp), so that mutations of
// their outer JSON still reach the opening; the record target reads plaintexts directly.

#include <cstddef>
#include <cstdint>

#include "e2e/crypto.hpp"
#include "e2e/e2e_envelope.hpp"
#include "e2e/e2e_error.hpp"
#include "e2e/e2e_json.hpp"
#include "e2e/e2e_session.hpp"
#include "e2e/fuzz/fixed_sessions.hpp"
#include "e2e/fuzz/fuzz_check.hpp"
#include "e2e/fuzz/record_checks.hpp"
#include "e2e/key_id.hpp"

using namespace veltrimora;
using fuzz::expect;

namespace {

bool isEnvelopeField(const std::string& field) {
    return field == "dev" || field == "devPub" || field == "dev/devPub" || field == "n" ||
           field == "c";
}

// The general writer's bytes for the envelope, to hold the hand-written one to.
Bytes generalJson(const E2EEnvelope& envelope) {
    E2EJSON::Json json = {{"v", envelope.v}, {"n", envelope.n}, {"c", envelope.c}};
    if (envelope.dev) json["dev"] = *envelope.dev;
    if (envelope.devPub) json["devPub"] = *envelope.devPub;
    return E2EJSON::encode(json);
}

void open(const E2EEnvelope& envelope) {
    const fuzz::FixedParties& parties = fuzz::fixedParties();
    E2ESender sender;
    try {
        sender = envelope.sender();
    } catch (const E2EError& e) {
        expect(e.kind() == E2EError::Case::badEnvelope && isEnvelopeField(e.text()),
               "a sender is refused as a bad dev or devPub");
        return;
    }
    if (sender.kind == E2ESender::Kind::paired) {
        expect(KeyId::isValid(sender.devId), "a paired sender has a valid key id");
    } else {
        expect(sender.devPub.size() == crypto::x25519KeySize &&
                   sender.devId == KeyId::of(sender.devPub),
               "a pairing sender has a 32-byte key and its key id");
    }

    std::optional<E2ESession> pairing;
    if (sender.kind == E2ESender::Kind::pairing) {
        try {
            pairing = E2ESession::hubSide(parties.hubKey, E2EKeys::publicKey(sender.devPub));
        } catch (const E2EError& e) {
            expect(e.kind() == E2EError::Case::weakSharedSecret, "only a weak key fails to agree");
            return;
        }
    }
    const E2ESession& session = pairing ? *pairing : parties.hub;

    Bytes plain;
    try {
        plain = session.openRequest(envelope);
    } catch (const E2EError&) {
        return;  // every case is a refusal the service answers; none is a fault
    }
    Bytes nonce = envelope.nonceData();
    expect(
        session.seal(plain, E2EDirection::request, nonce).ciphertext == envelope.ciphertextData(),
        "an opened request sealed again gives its ciphertext");
    fuzz::checkHubReadRecords(plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    E2EEnvelope envelope;
    try {
        envelope = E2EEnvelope::decode(fuzz::bytesOf(data, size));
    } catch (const E2EError& e) {
        expect(e.kind() == E2EError::Case::unsupportedVersion ||
                   (e.kind() == E2EError::Case::badEnvelope && e.text() == "JSON"),
               "an unreadable envelope is badEnvelope(JSON) or unsupportedVersion");
        return 0;
    }
    expect(envelope.v == E2EEnvelope::version, "an accepted envelope is version 1");
    Bytes written = envelope.json();
    expect(written == generalJson(envelope),
           "the envelope writer gives the general writer's bytes");
    expect(E2EEnvelope::decode(written) == envelope, "an envelope written back reads as itself");

    try {
        expect(envelope.nonceData().size() == E2ESession::nonceSize, "a nonce is 12 bytes");
    } catch (const E2EError& e) {
        expect(e == E2EError::badEnvelope("n"), "a bad nonce is badEnvelope(n)");
    }
    try {
        expect(envelope.ciphertextData().size() >= E2ESession::tagSize,
               "a ciphertext holds at least the tag");
    } catch (const E2EError& e) {
        expect(e == E2EError::badEnvelope("c"), "a bad ciphertext is badEnvelope(c)");
    }
    open(envelope);
    return 0;
}
