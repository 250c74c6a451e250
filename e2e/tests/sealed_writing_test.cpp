// Replies and stream lines are sealed straight into their final buffer. Whatever the sizes and
// texts, the bytes must be those of the plain way: the general JSON writer, the cipher on its
// output, base64url of that, and the envelope written by the general writer.

#include <gtest/gtest.h>

#include "e2e/base64url.hpp"
#include "e2e/crypto.hpp"
#include "e2e/e2e_json.hpp"
#include "e2e/e2e_request.hpp"
#include "e2e/e2e_session.hpp"

namespace veltrimora {
namespace sealed_writing_test {

// Compares the session's sealing and encoding with expected strings put together from separate
// steps: JSON text, cipher, base64url, envelope. The helpers supply one shared session, one fixed
// nonce and repeatable byte patterns, so both sides work from the same key and inputs and can be
// compared as exact strings. Reply and stream line tests share the expected-envelope helper, while
// the request test builds its own because its envelope and direction differ. The encoding tests
// leave out the cipher and hold the hand-written writers to the general one, refusals included.
std::string text(const Bytes& bytes) {
    return toString(bytes);
}

const E2ESession& session() {
    // Built once on first use and then shared by the tests. The key is 32 bytes of value 7, the
    // key length ChaCha20 takes.
    static const E2ESession s(std::string(32, 'a'), std::string(32, 'b'),
                              crypto::SecretBytes(Bytes(32, 7)));
    return s;
}

const Bytes& fixedNonce() {
    // Twelve bytes, the nonce length of ChaCha20-Poly1305. It has to be the same on both sides of
    // a comparison, since another nonce would change both "n" and the ciphertext.
    static const Bytes nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    return nonce;
}

// The reply's envelope JSON the plain way.
std::string expectedReplyJSON(const Bytes& plaintext) {
    // The direction goes into the authenticated data and so into the tag. A reply sealed for the
    // other direction would differ here even with equal key, nonce and plaintext.
    const Bytes sealed =
        crypto::chachaSeal(session().key(), fixedNonce(),
                           session().authenticatedData(E2EDirection::response), plaintext);
    E2EJSON::Json envelope = {
        {"v", 1}, {"n", Base64URL::encode(fixedNonce())}, {"c", Base64URL::encode(sealed)}};
    return E2EJSON::encodeText(envelope);
}

// Repeatable bytes that differ from their neighbours, so dropped or swapped bytes show up. The
// cast keeps the low eight bits: body(4) is 3, 100, 197, 38, the last from 294 - 256.
Bytes body(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(i * 97 + 3);
    return out;
}

struct ReplyCase {
    // Becomes the test's name suffix, so it must be unique in the table and hold characters
    // GoogleTest accepts in names.
    const char* name;
    E2EResponse response;
};

class SealedReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(SealedReply, IsByteForByteThePlainWay) {
    const E2EResponse& response = GetParam().response;
    const std::string expected = expectedReplyJSON(toBytes(E2EJSON::encodeText(response.toJson())));
    EXPECT_EQ(text(session().sealResponse(response, fixedNonce()).json()), expected);
    // The direct JSON path must agree with the envelope object's json() above, so both are held to
    // one expected string.
    EXPECT_EQ(text(session().sealResponseJSON(response, fixedNonce())), expected);
}

// Bodies of one, two and three bytes cover the three base64 remainders. noBody passes {} and
// emptyBody an empty Bytes, so both forms are compared. The large body is longer than eight slices
// of 12288 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, SealedReply,
    ::testing::Values(ReplyCase{"noBody", {"r1", 204, {}, {}}},
                      ReplyCase{"emptyBody", {"r1", 200, "text/plain", Bytes{}}},
                      ReplyCase{"oneByte", {"r1", 200, {}, body(1)}},
                      ReplyCase{"twoBytes", {"r1", 200, {}, body(2)}},
                      ReplyCase{"threeBytes", {"r1", 200, {}, body(3)}},
                      ReplyCase{"escapedTexts", {"q\"\\\n日本", -1, "a/b\x7f", body(5)}},
                      ReplyCase{"large", {"r1", 200, "application/octet-stream", body(100003)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Plaintexts around the sealing's slices of 12288 bytes and the coder's steps of six and
// twelve bytes.
class SealedPlaintext : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SealedPlaintext, IsByteForByteThePlainWay) {
    const Bytes plaintext = body(GetParam());
    EXPECT_EQ(text(session().sealResponse(plaintext, fixedNonce()).json()),
              expectedReplyJSON(plaintext));
}

// The sizes sit on and beside the boundaries: 12288 fills one slice, 12289 spills one byte into a
// second, 24576 fills two, and 36865 is three slices plus one. As 12288 is divisible by three, a
// full slice encodes to 16384 characters with no remainder.
INSTANTIATE_TEST_SUITE_P(Table, SealedPlaintext,
                         ::testing::Values(0, 1, 2, 3, 5, 6, 7, 11, 12, 13, 12286, 12287, 12288,
                                           12289, 12290, 24576, 24577, 36865));

// The byte 0xff never occurs in valid UTF-8, so the id cannot be written as JSON text. Both
// sealing paths must throw instead of returning an envelope.
TEST(SealedReplyInvalidText, IsRefusedLikeTheGeneralWriter) {
    const E2EResponse response{"\xff", 200, {}, {}};
    EXPECT_THROW(session().sealResponse(response), E2EJSON::Error);
    EXPECT_THROW(session().sealResponseJSON(response), E2EJSON::Error);
}

class SealedStreamLine : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SealedStreamLine, IsTheEnvelopeAndOneLineFeed) {
    const E2EStreamEvent event{"update", std::string(GetParam(), 'd'), "s1", 7};
    // The line feed is added after sealing, outside the envelope. Using the reply helper also pins
    // stream lines to the response direction.
    const std::string expected =
        expectedReplyJSON(toBytes(E2EJSON::encodeText(event.toJson()))) + "\n";
    EXPECT_EQ(text(session().streamLine(event, fixedNonce())), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, SealedStreamLine, ::testing::Values(0, 1, 2, 12288, 40000));

// Stream events are written without the general writer; its bytes, or its refusal, decide.
class StreamEventWriting : public ::testing::TestWithParam<E2EStreamEvent> {};

TEST_P(StreamEventWriting, IsByteForByteTheGeneralWriter) {
    const E2EStreamEvent& event = GetParam();
    // Stays empty when the general writer refuses the event, which then selects the branch
    // expecting a throw. Other exception types are not caught and fail the test.
    std::optional<std::string> general;
    try {
        general = E2EJSON::encodeText(event.toJson());
    } catch (const E2EJSON::Error&) {
    }
    if (general) {
        EXPECT_EQ(text(event.encode()), *general);
    } else {
        EXPECT_THROW(event.encode(), E2EJSON::Error);
    }
}

// INT64_MIN has no positive counterpart in 64 bits, so a number writer that simply negates would
// overflow. The last two events carry invalid UTF-8, a stray 0xff and a lead byte 0xc3 without its
// continuation, in different fields.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamEventWriting,
    ::testing::Values(E2EStreamEvent::ping(), E2EStreamEvent{"e", "", {}, {}},
                      E2EStreamEvent{"update", R"({"a":[1,"b"]})", "s1", 1},
                      E2EStreamEvent{"q\"\\\n\t/日本\x01", "d\u2028\x7f", "i\"d", -9},
                      E2EStreamEvent{"e", {}, "s", INT64_MIN}, E2EStreamEvent{"e", {}, {}, 0},
                      E2EStreamEvent{"\xff", {}, {}, {}}, E2EStreamEvent{"e", "\xc3", "s", 2}));

// Requests are written without the general writer too; its bytes, or its refusal, decide.
class RequestWriting : public ::testing::TestWithParam<E2ERequest> {};

TEST_P(RequestWriting, IsByteForByteTheGeneralWriter) {
    const E2ERequest& request = GetParam();
    std::optional<std::string> general;
    try {
        general = E2EJSON::encodeText(request.toJson());
    } catch (const E2EJSON::Error&) {
    }
    if (general) {
        EXPECT_EQ(text(request.encode()), *general);
    } else {
        EXPECT_THROW(request.encode(), E2EJSON::Error);
    }
}

// The header map is listed out of order on purpose of comparison: std::map iterates it as
// X-Language, X-Machine, "a\x01", b, uppercase before lowercase. The third request gives empty
// values where the first gives {}, and the last hides its invalid UTF-8 in a header value.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestWriting,
    ::testing::Values(
        E2ERequest{"r1", 1700000000, "GET", "/api/v1/status", {}, {}, {}, {}},
        E2ERequest{"r\"1", -5, "POST", "/a b/日本", "q=1&x=\\", body(5), "application/json",
                   std::map<std::string, std::string>{
                       {"X-Machine", "m\n1"}, {"X-Language", "ja"}, {"b", ""}, {"a\x01", "x"}}},
        E2ERequest{"r", 0, "GET", "/", "", Bytes{}, "", std::map<std::string, std::string>{}},
        E2ERequest{"r", INT64_MIN, "PUT", "/", {}, body(100003), {}, {}},
        E2ERequest{"\xff", 1, "GET", "/", {}, {}, {}, {}},
        E2ERequest{"r",
                   1,
                   "GET",
                   "/",
                   {},
                   {},
                   {},
                   std::map<std::string, std::string>{{"X-Machine", "\xc3"}}}));

// Requests and pairing requests go the same way on the phone's side.
TEST(SealedRequest, IsByteForByteThePlainWay) {
    for (std::size_t size : {0, 1, 13, 12288, 30001}) {
        const Bytes plaintext = body(size);
        const Bytes sealed =
            crypto::chachaSeal(session().key(), fixedNonce(),
                               session().authenticatedData(E2EDirection::request), plaintext);
        // Unlike a reply's envelope, a request's also carries the device id under "dev".
        E2EJSON::Json envelope = {{"v", 1},
                                  {"dev", session().devId()},
                                  {"n", Base64URL::encode(fixedNonce())},
                                  {"c", Base64URL::encode(sealed)}};
        // The size is printed on failure because the loop runs inside one test, whose name would
        // not tell which length differed.
        EXPECT_EQ(text(session().sealRequest(plaintext, fixedNonce()).json()),
                  E2EJSON::encodeText(envelope))
            << size;
    }
}

}  // namespace sealed_writing_test
}  // namespace veltrimora
