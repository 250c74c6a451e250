// The plaintext records read straight from arbitrary text: every reader either accepts it or
// throws E2EJSON::Error; an accepted record gives the same record once written and read back;
// and sealed by one side of the fixed pair and opened by the other it arrives unchanged. The
// envelope target reaches these readers only through a valid tag; here every text reaches them.

#include <cstddef>
#include <cstdint>

#include "e2e/e2e_envelope.hpp"
#include "e2e/e2e_session.hpp"
#include "e2e/fuzz/fixed_sessions.hpp"
#include "e2e/fuzz/fuzz_check.hpp"
#include "e2e/fuzz/record_checks.hpp"

using namespace veltrimora;
using fuzz::comparable;
using fuzz::expect;

namespace {

// What travels: the envelope as JSON, read back by the receiver.
E2EEnvelope overTheWire(const E2EEnvelope& envelope) {
    return E2EEnvelope::decode(envelope.json());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::FixedParties& parties = fuzz::fixedParties();
    const Bytes text = fuzz::bytesOf(data, size);

    if (auto request = fuzz::checkRecord<E2ERequest>(text, "E2ERequest round trip")) {
        fuzz::checkForwardHeaders(*request);
        Bytes opened = parties.hub.openRequest(overTheWire(parties.phone.sealRequest(*request)));
        expect(comparable(E2ERequest::decode(opened)) == comparable(*request),
               "a sealed request opens as itself");
    }
    if (auto pair = fuzz::checkRecord<E2EPairRequest>(text, "E2EPairRequest round trip")) {
        // Only the phone's own key can be sealed in a pairing envelope.
        pair->devPub = parties.newPhoneKey.publicKey().base64url();
        E2EEnvelope sealed = overTheWire(parties.newPhone.sealPairRequest(*pair));
        E2ESession hub = E2ESession::hubSide(parties.hubKey, parties.newPhoneKey.publicKey());
        expect(E2EPairRequest::decode(hub.openRequest(sealed)) == *pair,
               "a sealed pairing request opens as itself");
    }
    if (auto response = fuzz::checkRecord<E2EResponse>(text, "E2EResponse round trip")) {
        expect(parties.phone.openResponse(overTheWire(parties.hub.sealResponse(*response)),
                                          response->id) == *response,
               "a sealed reply opens as itself");
    }
    if (auto event = fuzz::checkRecord<E2EStreamEvent>(text, "E2EStreamEvent round trip")) {
        expect(parties.phone.openStreamLine(parties.hub.streamLine(*event)) == *event,
               "a stream line opens as its event");
    }
    if (auto push = fuzz::checkRecord<E2EPushPayload>(text, "E2EPushPayload round trip")) {
        E2ESealedPush sealed = parties.hub.sealPush(*push);
        expect(parties.phone.openPush(sealed.n, sealed.c) == *push, "a push opens as itself");
    }
    if (auto answer = fuzz::checkRecord<E2EPairResponse>(text, "E2EPairResponse round trip")) {
        expect(parties.newPhone.openPairResponse(
                   overTheWire(E2ESession::hubSide(parties.hubKey, parties.newPhoneKey.publicKey())
                                   .sealPairResponse(*answer))) == *answer,
               "a sealed pairing answer opens as itself");
    }
    return 0;
}
