#pragma once

// Keys that never change, so that seed envelopes sealed once stay openable by the targets.

#include "e2e/e2e_keys.hpp"
#include "e2e/e2e_session.hpp"

namespace veltrimora::fuzz {

inline PrivateKey fixedKey(std::uint8_t fill) {
    return E2EKeys::privateKey(Bytes(32, fill));
}

// A hub, the phone paired with it, and a phone that is asking to pair.
struct FixedParties {
    PrivateKey hubKey = fixedKey(0x11);
    PrivateKey phoneKey = fixedKey(0x22);
    PrivateKey newPhoneKey = fixedKey(0x33);
    E2ESession hub = E2ESession::hubSide(hubKey, phoneKey.publicKey());
    E2ESession phone = E2ESession::deviceSide(phoneKey, hubKey.publicKey());
    E2ESession newPhone = E2ESession::deviceSide(newPhoneKey, hubKey.publicKey());
};

inline const FixedParties& fixedParties() {
    static const FixedParties parties;
    return parties;
}

}  // namespace veltrimora::fuzz
