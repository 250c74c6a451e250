#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "e2e/base64url.hpp"
#include "e2e/e2e_error.hpp"
#include "e2e/e2e_session.hpp"
#include "e2e/key_id.hpp"
#include "error_of.hpp"

namespace veltrimora {
namespace {

using testing::errorOf;

std::string text(const Bytes& bytes) {
    return toString(bytes);
}

// A hub and one paired phone, each with its own view of the session.
class SessionPair : public ::testing::Test {
  protected:
    PrivateKey hubKey = PrivateKey::generate();
    PrivateKey phoneKey = PrivateKey::generate();
    E2ESession hub = E2ESession::hubSide(hubKey, phoneKey.publicKey());
    E2ESession phone = E2ESession::deviceSide(phoneKey, hubKey.publicKey());

    E2ERequest request{"r1",
                       1700000000,
                       "POST",
                       "/api/v1/send",
                       "x=1",
                       toBytes("{\"t\":\"hi\"}"),
                       "application/json",
                       std::map<std::string, std::string>{{"X-Language", "ja"}}};

    // What travels: the envelope as JSON bytes, read back as the receiver does.
    static E2EEnvelope overTheWire(const E2EEnvelope& envelope) {
        return E2EEnvelope::decode(envelope.json());
    }
};

TEST_F(SessionPair, BothSidesDeriveTheSameSession) {
    EXPECT_EQ(hub.hubId(), KeyId::ofPublicKey(hubKey.publicKey()));
    EXPECT_EQ(hub.devId(), KeyId::ofPublicKey(phoneKey.publicKey()));
    EXPECT_EQ(phone.hubId(), hub.hubId());
    EXPECT_EQ(phone.devId(), hub.devId());
    EXPECT_EQ(phone.key(), hub.key());
}

TEST_F(SessionPair, RequestAndReplyRoundTrip) {
    E2EEnvelope sealed = phone.sealRequest(request);
    EXPECT_EQ(sealed.dev, hub.devId());
    EXPECT_EQ(sealed.devPub, std::nullopt);
    E2EEnvelope received = overTheWire(sealed);
    EXPECT_EQ(received.sender(), E2ESender::paired(hub.devId()));
    EXPECT_EQ(E2ERequest::decode(hub.openRequest(received)), request);

    E2EResponse reply{"r1", 200, "application/json", toBytes("{\"ok\":true}")};
    EXPECT_EQ(phone.openResponse(overTheWire(hub.sealResponse(reply)), "r1"), reply);
    EXPECT_EQ(phone.openResponse(overTheWire(hub.sealResponse(reply))), reply);
}

TEST_F(SessionPair, LargeBinaryReplyRoundTrips) {
    Bytes body(300000);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<std::uint8_t>(i * 7);
    E2EResponse reply{"r9", 200, "application/octet-stream", body};
    EXPECT_EQ(phone.openResponse(overTheWire(hub.sealResponse(reply)), "r9").body, body);
}

TEST_F(SessionPair, StreamLinesRoundTrip) {
    E2EStreamEvent event = E2EStreamEvent{"message", "{\"a\":1}", {}, {}}.withId("e1", 1);
    Bytes line = hub.streamLine(event);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), 0x0a);
    EXPECT_EQ(std::count(line.begin(), line.end(), 0x0a), 1);
    EXPECT_EQ(phone.openStreamLine(line), event);

    Bytes crlf(line.begin(), line.end() - 1);
    for (char c : std::string("  \r\n"))
        crlf.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(phone.openStreamLine(crlf), event);
    EXPECT_EQ(phone.openStreamLine(hub.streamLine(E2EStreamEvent::ping())), E2EStreamEvent::ping());
}

TEST_F(SessionPair, PushRoundTrips) {
    E2EPushPayload payload{"完了", "ジョブが終わりました", "s1", "done", "mac", 1700000000, 2};
    E2ESealedPush sealed = hub.sealPush(payload);
    EXPECT_EQ(sealed.n.size(), 16u);
    EXPECT_EQ(phone.openPush(sealed.n, sealed.c), payload);
}

TEST(PairingRoundTrip, NewPhoneIsKnownByTheKeyInItsEnvelope) {
    PrivateKey hubKey = PrivateKey::generate();
    PrivateKey phoneKey = PrivateKey::generate();
    E2ESession phone = E2ESession::deviceSide(phoneKey, hubKey.publicKey());
    auto pairRequest =
        E2EPairRequest::pair("123456", "わたしの電話", phoneKey.publicKey().base64url());

    E2EEnvelope received = E2EEnvelope::decode(phone.sealPairRequest(pairRequest).json());
    EXPECT_EQ(received.dev, std::nullopt);
    EXPECT_EQ(received.devPub, phoneKey.publicKey().base64url());

    // The hub knows nothing of the phone yet: it builds the session from the envelope's key.
    E2ESender sender = received.sender();
    ASSERT_EQ(sender.kind, E2ESender::Kind::pairing);
    EXPECT_EQ(sender.devPub, phoneKey.publicKey().raw);
    EXPECT_EQ(sender.devId, phone.devId());
    E2ESession hub = E2ESession::hubSide(hubKey, E2EKeys::publicKey(sender.devPub));
    EXPECT_EQ(E2EPairRequest::decode(hub.openRequest(received)), pairRequest);

    E2EPairResponse answer{true, sender.devId, "NAVELIX Hub", {}};
    EXPECT_EQ(phone.openPairResponse(E2EEnvelope::decode(hub.sealPairResponse(answer).json())),
              answer);
}

TEST_F(SessionPair, ReplyEnvelopeIsCompactWithKeysCNV) {
    std::string json = text(hub.sealResponse(E2EResponse{"r1", 204, {}, {}}).json());
    EXPECT_TRUE(std::regex_match(
        json, std::regex(R"(\{"c":"[A-Za-z0-9_-]+","n":"[A-Za-z0-9_-]{16}","v":1\})")))
        << json;
    std::string sealedRequest = text(phone.sealRequest(request).json());
    EXPECT_TRUE(std::regex_match(
        sealedRequest,
        std::regex(
            R"(\{"c":"[A-Za-z0-9_-]+","dev":"[0-9a-f]{32}","n":"[A-Za-z0-9_-]{16}","v":1\})")))
        << sealedRequest;
}

TEST(AuthenticatedData, BindsBothIdsHubFirstAndTheDirection) {
    std::string hubId(32, 'a');
    std::string devId(32, 'b');
    EXPECT_EQ(text(E2ESession::authenticatedData(hubId, devId, E2EDirection::request)),
              "veltrimora-v1|" + hubId + "|" + devId + "|req");
    EXPECT_EQ(E2ESession::authenticatedData(hubId, devId, E2EDirection::response).size(), 83u);
    EXPECT_EQ(E2ESession::authenticatedData(hubId, devId, E2EDirection::push).size(), 84u);
    EXPECT_EQ(directionFromValue("push"), E2EDirection::push);
    EXPECT_EQ(directionFromValue("REQ"), std::nullopt);
}

TEST_F(SessionPair, SealingTwiceGivesDifferentNonceAndCiphertext) {
    E2EEnvelope first = hub.sealResponse(E2EResponse{"r1", 200, {}, {}});
    E2EEnvelope second = hub.sealResponse(E2EResponse{"r1", 200, {}, {}});
    EXPECT_NE(first.n, second.n);
    EXPECT_NE(first.c, second.c);
}

TEST_F(SessionPair, AGivenNonceIsUsedAndMustBeTwelveBytes) {
    Bytes nonce(12, 0x42);
    E2EEnvelope a = hub.sealResponse(toBytes("x"), nonce);
    EXPECT_EQ(a.n, Base64URL::encode(nonce));
    EXPECT_EQ(a.c, hub.sealResponse(toBytes("x"), nonce).c);
    EXPECT_EQ(errorOf([&] { hub.seal(toBytes("x"), E2EDirection::response, Bytes(11, 0)); }),
              E2EError::badEnvelope("n"));
    EXPECT_EQ(errorOf([&] { phone.sealRequest(request, Bytes(13, 0)); }),
              E2EError::badEnvelope("n"));
}

TEST_F(SessionPair, EveryChangedByteOfTheCiphertextFailsToOpen) {
    E2EEnvelope sealed = phone.sealRequest(toBytes("{\"id\":\"r\"}"));
    Bytes box = sealed.ciphertextData();
    for (std::size_t i = 0; i < box.size(); ++i) {
        for (std::uint8_t flip : {0x01, 0x80}) {
            Bytes changed = box;
            changed[i] ^= flip;
            E2EEnvelope tampered = sealed;
            tampered.c = Base64URL::encode(changed);
            EXPECT_EQ(errorOf([&] { hub.openRequest(tampered); }), E2EError::openFailed())
                << "byte " << i;
        }
    }
    E2EEnvelope reply = hub.sealResponse(toBytes("{}"));
    Bytes replyBox = reply.ciphertextData();
    for (std::size_t i = 0; i < replyBox.size(); ++i) {
        Bytes changed = replyBox;
        changed[i] ^= 0x10;
        E2EEnvelope tampered = reply;
        tampered.c = Base64URL::encode(changed);
        EXPECT_EQ(errorOf([&] { phone.openResponseData(tampered); }), E2EError::openFailed())
            << "byte " << i;
    }
    Bytes nonce = sealed.nonceData();
    nonce[5] ^= 0x01;
    E2EEnvelope otherNonce = sealed;
    otherNonce.n = Base64URL::encode(nonce);
    EXPECT_EQ(errorOf([&] { hub.openRequest(otherNonce); }), E2EError::openFailed());
}

struct DirectionCase {
    E2EDirection sealedAs;
    E2EDirection openedAs;
};

class WrongDirection : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(WrongDirection, FailsToOpen) {
    E2ESession session(std::string(32, 'a'), std::string(32, 'b'),
                       crypto::SecretBytes(Bytes(32, 7)));
    E2ESealed sealed = session.seal(toBytes("{}"), GetParam().sealedAs);
    EXPECT_EQ(errorOf([&] { session.open(sealed.nonce, sealed.ciphertext, GetParam().openedAs); }),
              E2EError::openFailed());
    EXPECT_EQ(session.open(sealed.nonce, sealed.ciphertext, GetParam().sealedAs), toBytes("{}"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WrongDirection,
    ::testing::Values(DirectionCase{E2EDirection::request, E2EDirection::response},
                      DirectionCase{E2EDirection::request, E2EDirection::push},
                      DirectionCase{E2EDirection::response, E2EDirection::request},
                      DirectionCase{E2EDirection::response, E2EDirection::push},
                      DirectionCase{E2EDirection::push, E2EDirection::request},
                      DirectionCase{E2EDirection::push, E2EDirection::response}));

TEST_F(SessionPair, ARequestSealedAsAReplyOrWithSwappedIdsFails) {
    // A reply reflected back to the hub as if it were a request.
    E2EEnvelope reflected = hub.sealResponse(request.encode());
    reflected.dev = hub.devId();
    EXPECT_EQ(errorOf([&] { hub.openRequest(reflected); }), E2EError::openFailed());

    E2ESession swapped(hub.devId(), hub.hubId(), phone.key());
    E2EEnvelope withSwappedIds = swapped.sealRequest(request);
    withSwappedIds.dev = hub.devId();
    EXPECT_EQ(errorOf([&] { hub.openRequest(withSwappedIds); }), E2EError::openFailed());
}

// Envelope texts and the error each must give on the hub.
struct EnvelopeCase {
    const char* name;
    std::string json;
    E2EError expected;
};

class EnvelopeRefusal : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeRefusal, GivesTheNamedError) {
    E2ESession hub(std::string(32, 'a'), std::string(32, 'b'), crypto::SecretBytes(Bytes(32, 7)));
    EXPECT_EQ(errorOf([&] { hub.openRequest(E2EEnvelope::decode(toBytes(GetParam().json))); }),
              GetParam().expected);
}

const std::string devB(32, 'b');
const std::string goodN = Base64URL::encode(Bytes(12, 1));
const std::string goodC = Base64URL::encode(Bytes(16, 2));
std::string envelopeJson(const std::string& fields) {
    return "{\"n\":\"" + goodN + "\",\"c\":\"" + goodC + "\"" + fields + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Table, EnvelopeRefusal,
    ::testing::Values(
        EnvelopeCase{"notJson", "{\"v\":1,", E2EError::badEnvelope("JSON")},
        EnvelopeCase{"array", "[1]", E2EError::badEnvelope("JSON")},
        EnvelopeCase{"missingN", "{\"v\":1,\"dev\":\"" + devB + "\",\"c\":\"" + goodC + "\"}",
                     E2EError::badEnvelope("JSON")},
        EnvelopeCase{"versionAsText", envelopeJson(",\"v\":\"1\""), E2EError::badEnvelope("JSON")},
        EnvelopeCase{"devNotText", envelopeJson(",\"v\":1,\"dev\":5"),
                     E2EError::badEnvelope("JSON")},
        // The version is looked at before the sender.
        EnvelopeCase{"version2", envelopeJson(",\"v\":2,\"dev\":\"x\",\"devPub\":\"y\""),
                     E2EError::unsupportedVersion(2)},
        EnvelopeCase{"bothSenders",
                     envelopeJson(",\"v\":1,\"dev\":\"" + devB + "\",\"devPub\":\"" +
                                  Base64URL::encode(Bytes(32, 3)) + "\""),
                     E2EError::badEnvelope("dev/devPub")},
        EnvelopeCase{"noSender", envelopeJson(",\"v\":1"), E2EError::badEnvelope("dev/devPub")},
        EnvelopeCase{"nullSenders", envelopeJson(",\"v\":1,\"dev\":null,\"devPub\":null"),
                     E2EError::badEnvelope("dev/devPub")},
        EnvelopeCase{"upperCaseDev",
                     envelopeJson(",\"v\":1,\"dev\":\"" + std::string(32, 'B') + "\""),
                     E2EError::badEnvelope("dev")},
        EnvelopeCase{"shortDev", envelopeJson(",\"v\":1,\"dev\":\"" + std::string(31, 'b') + "\""),
                     E2EError::badEnvelope("dev")},
        EnvelopeCase{
            "devPub31Bytes",
            envelopeJson(",\"v\":1,\"devPub\":\"" + Base64URL::encode(Bytes(31, 3)) + "\""),
            E2EError::badEnvelope("devPub")},
        EnvelopeCase{"devPubPadded",
                     envelopeJson(",\"v\":1,\"devPub\":\"" + Base64::encode(Bytes(32, 3)) + "\""),
                     E2EError::badEnvelope("devPub")},
        // Checked before any decryption: n and c are never looked at.
        EnvelopeCase{"otherDevice",
                     "{\"v\":1,\"dev\":\"" + std::string(32, 'c') + "\",\"n\":\"!\",\"c\":\"!\"}",
                     E2EError::wrongDevice()},
        EnvelopeCase{"otherPairingKey",
                     "{\"v\":1,\"devPub\":\"" + Base64URL::encode(Bytes(32, 3)) +
                         "\",\"n\":\"!\",\"c\":\"!\"}",
                     E2EError::wrongDevice()},
        EnvelopeCase{"nonce11Bytes",
                     "{\"v\":1,\"dev\":\"" + devB + "\",\"n\":\"" +
                         Base64URL::encode(Bytes(11, 1)) + "\",\"c\":\"" + goodC + "\"}",
                     E2EError::badEnvelope("n")},
        EnvelopeCase{
            "noncePadded",
            "{\"v\":1,\"dev\":\"" + devB + "\",\"n\":\"" + goodN + "==\",\"c\":\"" + goodC + "\"}",
            E2EError::badEnvelope("n")},
        EnvelopeCase{"ciphertext15Bytes",
                     "{\"v\":1,\"dev\":\"" + devB + "\",\"n\":\"" + goodN + "\",\"c\":\"" +
                         Base64URL::encode(Bytes(15, 2)) + "\"}",
                     E2EError::badEnvelope("c")},
        EnvelopeCase{"ciphertextStandardAlphabet",
                     "{\"v\":1,\"dev\":\"" + devB + "\",\"n\":\"" + goodN + "\",\"c\":\"" +
                         Base64::encode(Bytes(18, 0xff)) + "\"}",
                     E2EError::badEnvelope("c")},
        EnvelopeCase{"wrongTag", envelopeJson(",\"v\":1,\"dev\":\"" + devB + "\""),
                     E2EError::openFailed()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionPair, AMemberwiseEnvelopeOfAnotherVersionIsRefused) {
    E2EEnvelope envelope = phone.sealRequest(request);
    envelope.v = 3;
    EXPECT_EQ(errorOf([&] { hub.openRequest(envelope); }), E2EError::unsupportedVersion(3));
    E2EEnvelope reply = hub.sealResponse(request.encode());
    reply.v = 0;
    EXPECT_EQ(errorOf([&] { phone.openResponse(reply); }), E2EError::unsupportedVersion(0));
}

TEST_F(SessionPair, AnEmptyPlaintextOpensToZeroBytes) {
    E2EEnvelope sealed = phone.sealRequest(Bytes{});
    EXPECT_EQ(sealed.ciphertextData().size(), 16u);
    EXPECT_EQ(hub.openRequest(overTheWire(sealed)), Bytes{});
}

TEST_F(SessionPair, AReplyNamingASenderIsRefusedByThePhone) {
    E2EEnvelope reply = hub.sealResponse(E2EResponse{"r1", 200, {}, {}});
    reply.dev = hub.devId();
    EXPECT_EQ(errorOf([&] { phone.openResponse(reply); }),
              E2EError::badEnvelope("dev in response"));
    reply.dev.reset();
    reply.devPub = phoneKey.publicKey().base64url();
    EXPECT_EQ(errorOf([&] { phone.openPairResponse(reply); }),
              E2EError::badEnvelope("dev in response"));
}

TEST_F(SessionPair, AReplyForAnotherRequestIsRefused) {
    E2EEnvelope reply = hub.sealResponse(E2EResponse{"r2", 200, {}, {}});
    EXPECT_EQ(errorOf([&] { phone.openResponse(reply, "r1"); }), E2EError::idMismatch());
}

// A plaintext that is not the record each device-side opener expects.
struct PlaintextCase {
    const char* name;
    std::string plaintext;
};

class BadPlaintext : public ::testing::TestWithParam<PlaintextCase> {};

TEST_P(BadPlaintext, NamesTheExpectedRecord) {
    E2ESession hub(std::string(32, 'a'), std::string(32, 'b'), crypto::SecretBytes(Bytes(32, 9)));
    Bytes plaintext = toBytes(GetParam().plaintext);
    E2EEnvelope reply = hub.sealResponse(plaintext);
    EXPECT_EQ(errorOf([&] { hub.openResponse(reply); }), E2EError::badPlaintext("E2EResponse"));
    EXPECT_EQ(errorOf([&] { hub.openPairResponse(reply); }),
              E2EError::badPlaintext("E2EPairResponse"));
    EXPECT_EQ(errorOf([&] { hub.openStreamLine(reply.jsonLine()); }),
              E2EError::badPlaintext("E2EStreamEvent"));
    E2ESealed push = hub.seal(plaintext, E2EDirection::push);
    EXPECT_EQ(errorOf([&] {
                  hub.openPush(Base64URL::encode(push.nonce), Base64URL::encode(push.ciphertext));
              }),
              E2EError::badPlaintext("E2EPushPayload"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadPlaintext,
    ::testing::Values(PlaintextCase{"notJson", "hello"}, PlaintextCase{"empty", ""},
                      PlaintextCase{"array", "[]"},
                      PlaintextCase{
                          "wrongTypes",
                          R"({"id":1,"status":"200","ok":"y","event":2,"title":3,"body":4})"},
                      PlaintextCase{"invalidUtf8", "{\"id\":\"\xff\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionPair, StreamLineThatIsNotAnEnvelopeIsBadJson) {
    EXPECT_EQ(errorOf([&] { phone.openStreamLine(toBytes("ping\n")); }),
              E2EError::badEnvelope("JSON"));
    EXPECT_EQ(errorOf([&] { phone.openStreamLine(toBytes("\r\n")); }),
              E2EError::badEnvelope("JSON"));
}

struct PushCase {
    const char* name;
    std::string n;
    std::string c;
    E2EError expected;
};

class PushRefusal : public ::testing::TestWithParam<PushCase> {};

TEST_P(PushRefusal, GivesTheNamedError) {
    E2ESession session(std::string(32, 'a'), std::string(32, 'b'),
                       crypto::SecretBytes(Bytes(32, 9)));
    EXPECT_EQ(errorOf([&] { session.openPush(GetParam().n, GetParam().c); }), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PushRefusal,
    ::testing::Values(
        PushCase{"shortNonce", Base64URL::encode(Bytes(11, 1)), goodC, E2EError::badEnvelope("n")},
        PushCase{"nonceNotBase64", "!!!!!!!!!!!!!!!!", goodC, E2EError::badEnvelope("n")},
        PushCase{"shortCiphertext", goodN, Base64URL::encode(Bytes(15, 1)),
                 E2EError::badEnvelope("c")},
        PushCase{"ciphertextNotCanonical", goodN, "AAAAAAAAAAAAAAAAAAAAAB",
                 E2EError::badEnvelope("c")},
        PushCase{"wrongTag", goodN, goodC, E2EError::openFailed()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionPair, PairRequestMustCarryThisPhonesKey) {
    PrivateKey other = PrivateKey::generate();
    EXPECT_EQ(
        errorOf([&] { phone.sealPairRequest(E2EPairRequest::pair("1", "n", "not base64!")); }),
        E2EError::badKey());
    EXPECT_EQ(
        errorOf([&] {
            phone.sealPairRequest(E2EPairRequest::pair("1", "n", other.publicKey().base64url()));
        }),
        E2EError::wrongDevice());
    EXPECT_EQ(errorOf([&] { phone.sealPairRequest(toBytes("{}"), Bytes(31, 1)); }),
              E2EError::wrongDevice());
    EXPECT_EQ(phone.sealPairRequest(toBytes("{}"), phoneKey.publicKey().raw).devPub,
              phoneKey.publicKey().base64url());
}

TEST(SessionFromKeys, AWeakPeerKeyIsRefused) {
    PrivateKey own = PrivateKey::generate();
    EXPECT_EQ(errorOf([&] { E2ESession::hubSide(own, PublicKey{Bytes(32, 0)}); }),
              E2EError::weakSharedSecret());
    EXPECT_EQ(errorOf([&] { E2ESession::deviceSide(own, PublicKey{Bytes(32, 0)}); }),
              E2EError::weakSharedSecret());
}

}  // namespace
}  // namespace veltrimora
