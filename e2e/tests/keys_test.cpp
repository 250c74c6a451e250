/*
 * Checks how keys are named, built and combined. A key id is cut from a SHA-256 digest, raw bytes
 * or text become a key just at 32 bytes, and two key pairs with two ids give one session key.
 * Refusals go through errorOf, which turns a throw into a value to compare; a call that returns
 * normally yields nothing and so fails the comparison. The session tests use generated keys to
 * show that both sides agree, then fixed ones to pin the exact bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "e2e/base64url.hpp"
#include "e2e/crypto.hpp"
#include "e2e/e2e_error.hpp"
#include "e2e/e2e_keys.hpp"
#include "e2e/hex.hpp"
#include "e2e/key_id.hpp"
#include "error_of.hpp"

namespace veltrimora {
namespace {

using testing::errorOf;

TEST(KeyIdTest, IsLowerHexOfTheFirstHalfOfTheDigest) {
    EXPECT_EQ(KeyId::of(Bytes{}), "e3b0c44298fc1c149afbf4c8996fb924");
    EXPECT_EQ(KeyId::of(toBytes("abc")), "ba7816bf8f01cfea414140de5dae2223");
    Bytes key(32, 0x5a);
    EXPECT_EQ(KeyId::of(key), KeyId::of(key));
    EXPECT_TRUE(KeyId::isValid(KeyId::of(key)));
    // The id is taken over the raw 32 bytes of the public key, with nothing put before or after
    // them.
    EXPECT_EQ(KeyId::ofPublicKey(E2EKeys::publicKey(key)), KeyId::of(key));
}

struct ValidityCase {
    std::string text;
    bool valid;
};

class KeyIdValidity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(KeyIdValidity, AcceptsOnlyThirtyTwoLowerHexDigits) {
    EXPECT_EQ(KeyId::isValid(GetParam().text), GetParam().valid) << GetParam().text;
}

// The refused rows come close to a valid id: one digit too few or too many, upper case, a letter
// past f, or 31 digits and a space. Length alone does not settle it: the last row is 30 digits
// plus a two-byte character, 32 bytes in all.
INSTANTIATE_TEST_SUITE_P(Table, KeyIdValidity,
                         ::testing::Values(ValidityCase{"0123456789abcdef0123456789abcdef", true},
                                           ValidityCase{std::string(31, 'a'), false},
                                           ValidityCase{std::string(33, 'a'), false},
                                           ValidityCase{"0123456789ABCDEF0123456789abcdef", false},
                                           ValidityCase{"0123456789abcdeg0123456789abcdef", false},
                                           ValidityCase{"0123456789abcdef0123456789abcde ", false},
                                           ValidityCase{"", false},
                                           // 32 bytes of UTF-8 but not hex.
                                           ValidityCase{"0123456789abcdef0123456789abcd\xc3\xa9",
                                                        false}));

class PublicKeyLength : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PublicKeyLength, OnlyThirtyTwoBytesMakeAKey) {
    Bytes raw(GetParam(), 0x11);
    if (GetParam() == 32) {
        EXPECT_EQ(E2EKeys::publicKey(raw).raw, raw);
        EXPECT_NO_THROW(E2EKeys::privateKey(raw));
    } else {
        EXPECT_EQ(errorOf([&] { E2EKeys::publicKey(raw); }), E2EError::badKey());
        EXPECT_EQ(errorOf([&] { E2EKeys::privateKey(raw); }), E2EError::badKey());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PublicKeyLength, ::testing::Values(0, 31, 32, 33, 64));

TEST(PublicKeyText, ReadsStrictBase64UrlOnly) {
    // Bytes of 0xfb make the two alphabets differ: three of them encode as "-_v7" in base64url and
    // as "+/v7" in plain base64. The string_view selects the overload for text, and the temporary
    // string behind it lives until the call has returned.
    Bytes raw(32, 0xfb);
    EXPECT_EQ(E2EKeys::publicKey(std::string_view(Base64URL::encode(raw))).raw, raw);
    EXPECT_EQ(errorOf([&] { E2EKeys::publicKey(std::string_view(Base64::encode(raw))); }),
              E2EError::badKey());
    EXPECT_EQ(
        errorOf([&] { E2EKeys::publicKey(std::string_view(Base64URL::encode(Bytes(31, 1)))); }),
        E2EError::badKey());
}

// Low-order points give an all-zero secret whatever the private key: a peer could force a key
// anyone can compute.
class WeakPublicKey : public ::testing::TestWithParam<const char*> {};

TEST_P(WeakPublicKey, IsRefused) {
    PrivateKey own = PrivateKey::generate();
    // Built directly from the bytes, so the refusal checked below is that of the key exchange and
    // not of reading a key.
    PublicKey weak{*Hex::decode(GetParam())};
    EXPECT_EQ(errorOf([&] { E2EKeys::sharedSecret(own, weak); }), E2EError::weakSharedSecret());
    EXPECT_EQ(errorOf([&] { E2EKeys::sessionKey(own, weak, "a", "b"); }),
              E2EError::weakSharedSecret());
}

// Little-endian u-coordinates 0, 1 and p - 1, where p = 2^255 - 19.
INSTANTIATE_TEST_SUITE_P(
    Table, WeakPublicKey,
    ::testing::Values("0000000000000000000000000000000000000000000000000000000000000000",
                      "0100000000000000000000000000000000000000000000000000000000000000",
                      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"));

TEST(SessionKeyTest, BothSidesAgreeAndTheIdOrderMatters) {
    PrivateKey hub = PrivateKey::generate();
    PrivateKey phone = PrivateKey::generate();
    std::string hubId = KeyId::ofPublicKey(hub.publicKey());
    std::string devId = KeyId::ofPublicKey(phone.publicKey());

    SymmetricKey onHub = E2EKeys::sessionKey(hub, phone.publicKey(), hubId, devId);
    // Both sides pass the hub's id first, whichever of them is computing; swapping the ids changes
    // the salt and with it the key.
    SymmetricKey onPhone = E2EKeys::sessionKey(phone, hub.publicKey(), hubId, devId);
    EXPECT_EQ(onHub.size(), 32u);
    EXPECT_EQ(onHub, onPhone);
    EXPECT_FALSE(onHub == E2EKeys::sessionKey(phone, hub.publicKey(), devId, hubId));
}

// The derivation is a wire format: pin it to HKDF over the RFC 7748 pair with fixed ids, so a
// change of salt, info or order cannot slip by with both sides changing together.
TEST(SessionKeyTest, DerivesWithSaltOfBothIdsAndTheVersionLabel) {
    PrivateKey alice = E2EKeys::privateKey(
        *Hex::decode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    PublicKey bob = E2EKeys::publicKey(
        *Hex::decode("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    std::string hubId(32, 'a');
    std::string devId(32, 'b');
    Bytes shared = *Hex::decode("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // The salt is the ids' text, not the bytes their hex stands for: 32 + 32 = 64 characters.
    // Starting from the published shared secret keeps the expected value independent of the
    // exchange under test.
    SymmetricKey expected =
        crypto::hkdfSha256(shared, toBytes(hubId + devId), toBytes("veltrimora-e2e-v1"), 32);
    EXPECT_EQ(E2EKeys::sessionKey(alice, bob, hubId, devId), expected);
}

}  // namespace
}  // namespace veltrimora
