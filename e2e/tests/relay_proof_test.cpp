/*
 * Checks the handshake by which a hub proves to a relay that it holds the private key behind its
 * public key. The relay sends its own public key and a nonce as base64url text; respond() derives
 * a key from the secret the two sides share and returns the HMAC of the nonce, and verify() judges
 * that proof with the relay's private key and the hub's public one. Fixed key pairs make the
 * shared secret known in advance, so the whole derivation can be compared. The remaining tests fix
 * which error comes first on bad input and how the handshake's JSON messages are written, read and
 * validated.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "e2e/base64url.hpp"
#include "e2e/e2e_error.hpp"
#include "e2e/hex.hpp"
#include "e2e/key_id.hpp"
#include "e2e/relay_proof.hpp"

namespace veltrimora {
namespace {

// RFC 7748 section 6.1: Alice is the hub here, Bob the relay.
PrivateKey hubKey() {
    // The shared secret written out in ProofIsHMACOfNonceUnderHKDFOfSharedSecret belongs to this
    // key and relayKey() together; changing either one breaks that test.
    return E2EKeys::privateKey(
        *Hex::decode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
}
PrivateKey relayKey() {
    return E2EKeys::privateKey(
        *Hex::decode("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
}

// Called without arguments it gives a nonce of the right length. (0x43) gives another of that
// length, (0x42, 31) one that is a byte short.
Bytes nonceBytes(std::uint8_t fill = 0x42, std::size_t size = 32) {
    return Bytes(size, fill);
}

// The challenge is the relay's public key, so relayKey() is the private half that verify() needs
// for a proof made against it.
std::string challengeText() {
    return relayKey().publicKey().base64url();
}

TEST(RelayProofTest, SaltIsSixteenPrintableASCII) {
    ASSERT_EQ(RelayProof::proofKeySalt.size(), 16u);
    // The lower bound also catches bytes from 0x80 up where char is signed, since they are
    // negative there; where it is unsigned the upper bound does.
    for (char c : RelayProof::proofKeySalt)
        EXPECT_TRUE(c >= 0x20 && c <= 0x7e);
}

TEST(RelayProofTest, ProofIsHMACOfNonceUnderHKDFOfSharedSecret) {
    // The derivation the relay service implements: any change of salt, label or order breaks
    // every hub's handshake.
    auto shared = *Hex::decode("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // The secret is a literal rather than computed with the code under test, so a fault in the key
    // agreement shows here instead of cancelling out on both sides.
    auto proofKey = crypto::hkdfSha256(shared, toBytes(RelayProof::proofKeySalt),
                                       toBytes("veltrimora-relay-v1"), 32);
    std::string expected = Base64URL::encode(crypto::hmacSha256(proofKey.bytes(), nonceBytes()));

    std::string proof =
        RelayProof::respond(challengeText(), Base64URL::encode(nonceBytes()), hubKey());
    EXPECT_EQ(proof, expected);
    // 32 bytes are 256 bits; at six bits a character that takes 43 characters, with no padding.
    EXPECT_EQ(proof.size(), 43u);
    EXPECT_EQ(RelayProof::respond(challengeText(), Base64URL::encode(nonceBytes()), hubKey()),
              proof);
}

// Each refused call changes one argument of the accepted one. Malformed keys, nonces and proofs
// must give false, not an exception, which would fail the test.
TEST(RelayProofTest, RelayAcceptsTheProofAndNothingElse) {
    std::string proof =
        RelayProof::respond(challengeText(), Base64URL::encode(nonceBytes()), hubKey());
    PublicKey hubPublic = hubKey().publicKey();
    EXPECT_TRUE(RelayProof::verify(proof, relayKey(), hubPublic, nonceBytes()));

    EXPECT_FALSE(RelayProof::verify(proof, relayKey(), hubPublic, nonceBytes(0x43)));
    EXPECT_FALSE(RelayProof::verify(proof, relayKey(), hubPublic, nonceBytes(0x42, 31)));
    EXPECT_FALSE(
        RelayProof::verify(proof, relayKey(), PrivateKey::generate().publicKey(), nonceBytes()));
    EXPECT_FALSE(RelayProof::verify(proof, PrivateKey::generate(), hubPublic, nonceBytes()));
    EXPECT_FALSE(RelayProof::verify(proof, relayKey(), PublicKey{Bytes(32, 0)}, nonceBytes()));
    EXPECT_FALSE(RelayProof::verify(proof, relayKey(), PublicKey{Bytes(31, 9)}, nonceBytes()));
    EXPECT_FALSE(RelayProof::verify(proof + "=", relayKey(), hubPublic, nonceBytes()));
    EXPECT_FALSE(RelayProof::verify(proof.substr(0, 42), relayKey(), hubPublic, nonceBytes()));
    EXPECT_FALSE(RelayProof::verify("", relayKey(), hubPublic, nonceBytes()));
    for (std::size_t i = 0; i < proof.size(); ++i) {
        std::string changed = proof;
        // Guarantees a real change at each position: 'A' becomes 'B', anything else becomes 'A'.
        changed[i] = changed[i] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(RelayProof::verify(changed, relayKey(), hubPublic, nonceBytes())) << i;
    }
}

// name becomes part of the test's name, so it must be unique in the table and free of spaces and
// punctuation.
struct RespondCase {
    const char* name;
    std::string challenge;
    std::string nonce;
    E2EError expected;
};

class RelayProofRespondRefuses : public ::testing::TestWithParam<RespondCase> {};
TEST_P(RelayProofRespondRefuses, WithTheFirstErrorMet) {
    try {
        RelayProof::respond(GetParam().challenge, GetParam().nonce, hubKey());
        // Without this line a respond() that accepted the bad input would pass unnoticed.
        FAIL() << "no error";
    } catch (const E2EError& e) {
        EXPECT_EQ(e, GetParam().expected) << e.what();
    }
}
// Rows with two faults fix the order of the checks: the challenge's form comes first, then the
// shared secret, then the nonce's length. weakBeforeNonceLength also has a nonce of 16 bytes, yet
// weakSharedSecret is reported. The 0xfb bytes are chosen because their six-bit groups include 62
// and 63, the values in which the standard alphabet differs from the URL one.
INSTANTIATE_TEST_SUITE_P(
    Table, RelayProofRespondRefuses,
    ::testing::Values(
        RespondCase{"paddedChallenge", challengeText() + "=", Base64URL::encode(nonceBytes()),
                    E2EError::badKey()},
        RespondCase{"standardAlphabetChallenge", Base64::encode(Bytes(32, 0xfb)),
                    Base64URL::encode(nonceBytes()), E2EError::badKey()},
        RespondCase{"shortChallenge", Base64URL::encode(Bytes(31, 9)),
                    Base64URL::encode(nonceBytes()), E2EError::badKey()},
        RespondCase{"challengeBeforeNonce", "", "!", E2EError::badKey()},
        RespondCase{"paddedNonce", challengeText(), Base64URL::encode(nonceBytes(1, 31)) + "=",
                    E2EError::badEnvelope("nonce")},
        RespondCase{"shortNonce", challengeText(), Base64URL::encode(nonceBytes(1, 16)),
                    E2EError::badEnvelope("nonce")},
        RespondCase{"longNonce", challengeText(), Base64URL::encode(nonceBytes(1, 33)),
                    E2EError::badEnvelope("nonce")},
        RespondCase{"zeroRelayKey", Base64URL::encode(Bytes(32, 0)),
                    Base64URL::encode(nonceBytes()), E2EError::weakSharedSecret()},
        RespondCase{"weakBeforeNonceLength", Base64URL::encode(Bytes(32, 0)),
                    Base64URL::encode(nonceBytes(1, 16)), E2EError::weakSharedSecret()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelayProofTest, ProofNeedsA32ByteNonce) {
    auto key = RelayProof::key(hubKey(), relayKey().publicKey());
    // The first argument is the fill, the second the size: this nonce has no bytes at all.
    EXPECT_THROW(RelayProof::proof(key, nonceBytes(1, 0)), E2EError);
    EXPECT_EQ(RelayProof::proof(key, nonceBytes()).size(), 43u);
    EXPECT_THROW(RelayProof::key(hubKey(), PublicKey{Bytes(32, 0)}), E2EError);
}

// One raw key determines all three fields, and the literal fixes their order in the JSON.
TEST(RelayHelloTest, BuildsFromTheKeyAndWritesSortedJSON) {
    Bytes pub = hubKey().publicKey().raw;
    RelayHello hello(pub);
    EXPECT_EQ(hello.hello, 1);
    EXPECT_EQ(hello.hubId, KeyId::of(pub));
    EXPECT_TRUE(hello.isValid());
    EXPECT_EQ(toString(hello.encode()), "{\"hello\":1,\"hubId\":\"" + KeyId::of(pub) +
                                            "\",\"hubPub\":\"" + Base64URL::encode(pub) + "\"}");
    EXPECT_EQ(RelayHello::decode(toString(hello.encode())), hello);
}

// Building a hello from a bad key does not throw; isValid() is what tells, so a receiver has to
// ask it before relying on the fields.
class RelayHelloInvalid : public ::testing::TestWithParam<RelayHello> {};
TEST_P(RelayHelloInvalid, IsRefused) {
    EXPECT_FALSE(GetParam().isValid());
}
// Each row breaks one rule. The id is compared with its case, and hubPub must be unpadded. In the
// last row both fields are well formed but the id belongs to the relay's key, so the id has to
// match the key sent with it.
INSTANTIATE_TEST_SUITE_P(Table, RelayHelloInvalid,
                         ::testing::Values(
                             [] {
                                 RelayHello h(hubKey().publicKey().raw);
                                 h.hello = 2;
                                 return h;
                             }(),
                             [] {
                                 RelayHello h(hubKey().publicKey().raw);
                                 for (char& c : h.hubId)
                                     c = static_cast<char>(std::toupper(c));
                                 return h;
                             }(),
                             RelayHello(Bytes(31, 5)),
                             [] {
                                 RelayHello h(hubKey().publicKey().raw);
                                 h.hubPub += "=";
                                 return h;
                             }(),
                             RelayHello(1, KeyId::of(relayKey().publicKey().raw),
                                        hubKey().publicKey().base64url())));

TEST(RelayMessagesTest, ChallengeAndProofRoundTrip) {
    RelayChallenge challenge{challengeText(), Base64URL::encode(nonceBytes())};
    EXPECT_EQ(toString(challenge.encode()), "{\"challenge\":\"" + challenge.challenge +
                                                "\",\"nonce\":\"" + challenge.nonce + "\"}");
    EXPECT_EQ(RelayChallenge::decode(toString(challenge.encode())), challenge);
    // Reading does not check the proof's form: "abc" is far too short, yet it reads. Refusing it
    // is left to verify().
    RelayProofMessage answer{"abc"};
    EXPECT_EQ(toString(answer.encode()), "{\"proof\":\"abc\"}");
    EXPECT_EQ(RelayProofMessage::decode("{\"proof\":\"abc\",\"extra\":1}"), answer);
}

// Whatever the cause, be it a missing key, a wrong type, null or broken text, the caller has one
// exception type to catch. Types are not converted: "1" is no number, and 5 is no text.
TEST(RelayMessagesTest, ReadersRefuseMissingOrMistypedFields) {
    EXPECT_THROW(RelayHello::decode("{\"hello\":1,\"hubId\":\"x\"}"), E2EJSON::Error);
    EXPECT_THROW(RelayHello::decode("{\"hello\":\"1\",\"hubId\":\"x\",\"hubPub\":\"y\"}"),
                 E2EJSON::Error);
    EXPECT_THROW(RelayChallenge::decode("{\"challenge\":\"x\"}"), E2EJSON::Error);
    EXPECT_THROW(RelayChallenge::decode("{\"challenge\":\"x\",\"nonce\":5}"), E2EJSON::Error);
    EXPECT_THROW(RelayProofMessage::decode("[\"proof\"]"), E2EJSON::Error);
    EXPECT_THROW(RelayProofMessage::decode("not json"), E2EJSON::Error);
    EXPECT_THROW(RelayProofMessage::decode("{\"proof\":null}"), E2EJSON::Error);
}

}  // namespace
}  // namespace veltrimora
