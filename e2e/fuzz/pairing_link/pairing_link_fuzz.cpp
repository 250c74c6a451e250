// The phone's reader of a pairing link: any text is either refused with a PairingPayloadError or
// read as a six-digit code, a 32-byte key and one to ten distinct service URLs, each of which the
// URL check accepts as it stands; the link written from that payload reads back as the same one.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "e2e/fuzz/fuzz_check.hpp"
#include "e2e/pairing_payload.hpp"

using namespace veltrimora;
using fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::textOf(data, size);

    if (std::optional<std::string> url = PairingPayload::serviceURL(text)) {
        expect(PairingPayload::serviceURL(*url) == url, "a service URL is accepted as it stands");
    }

    PairingPayload payload;
    try {
        payload = PairingPayload::fromLink(text);
    } catch (const PairingPayloadError&) {
        return 0;
    }
    expect(PairingPayload::isValidCode(payload.code), "the code is six digits");
    expect(payload.hubPublicKey.size() == 32, "the hub key is 32 bytes");
    expect(!payload.urls.empty() && payload.urls.size() <= PairingPayload::maxURLs,
           "one to ten URLs");
    for (auto url = payload.urls.begin(); url != payload.urls.end(); ++url) {
        expect(PairingPayload::serviceURL(*url) == *url, "every URL passes the URL check");
        expect(std::find(payload.urls.begin(), url, *url) == url, "no URL twice");
    }
    PairingPayload again;
    try {
        again = PairingPayload::fromLink(payload.link());
    } catch (const PairingPayloadError&) {
        expect(false, "the written link reads back");
    }
    expect(again == payload, "the written link reads back as the same payload");
    return 0;
}
