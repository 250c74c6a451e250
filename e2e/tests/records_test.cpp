/*
 * Checks how the records exchanged end to end are written as JSON and read back. Reading goes
 * mostly through one helper that turns the reader's exception into a plain result, so the tables
 * can compare failures like ordinary values. Writing is held against exact strings, which fixes
 * key order, left-out keys and escapes, and several tests then decode the bytes again to close the
 * circle. Header forwarding is tested on the request record itself, without JSON. The last tests
 * compare the quick writers of the reply and the envelope with E2EJSON::encodeText.
 */
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_envelope.hpp"
#include "e2e/e2e_json.hpp"
#include "e2e/e2e_pair_request.hpp"
#include "e2e/e2e_pair_response.hpp"
#include "e2e/e2e_push_payload.hpp"
#include "e2e/e2e_request.hpp"
#include "e2e/e2e_response.hpp"
#include "e2e/e2e_stream_event.hpp"

namespace veltrimora {
namespace {

using Kind = E2EJSON::Error::Kind;

// The outcome of reading a record: the value, or the reading error's kind and message.
template <typename Record>
struct Read {
    std::optional<Record> value;
    std::optional<Kind> kind;
    std::string message;
};

// Either value or kind is set, never both. Only E2EJSON::Error is caught: an exception of another
// type leaves the helper and fails the test, so it cannot pass for an expected refusal.
template <typename Record>
Read<Record> read(const std::string& json) {
    try {
        return {Record::decode(toBytes(json)), std::nullopt, {}};
    } catch (const E2EJSON::Error& e) {
        return {std::nullopt, e.kind, e.what()};
    }
}

std::string text(const Bytes& bytes) {
    return toString(bytes);
}

// The value is spliced in without quotes, so the caller chooses its JSON type: 5 gives a number,
// "5" with its quotes a string. The comma goes in together with the key, which keeps the text well
// formed when ts is left out.
std::string requestWithTs(const std::string& ts) {
    return R"({"id":"r1","method":"GET","path":"/")" + (ts.empty() ? "" : ",\"ts\":" + ts) + "}";
}

// Each row sets one of expected and failure. The test branches on expected and looks at failure
// only when expected is empty.
struct TimeStampCase {
    std::string ts;  // JSON text of the value; empty leaves the key out
    std::optional<std::int64_t> expected;
    std::optional<Kind> failure;
};

class TimeStampRule : public ::testing::TestWithParam<TimeStampCase> {};

TEST_P(TimeStampRule, ReadsOrFailsAsExpected) {
    const TimeStampCase& c = GetParam();
    auto result = read<E2ERequest>(requestWithTs(c.ts));
    if (c.expected) {
        ASSERT_TRUE(result.value.has_value()) << result.message;
        EXPECT_EQ(result.value->ts, *c.expected);
    } else {
        ASSERT_FALSE(result.value.has_value());
        EXPECT_EQ(result.kind, c.failure);
        // An equivalence, not a plain match: dataCorrupted must carry this message, and a missing
        // key or a wrong type must not.
        EXPECT_EQ(result.message == "ts が読めません", c.failure == Kind::dataCorrupted)
            << result.message;
    }
}

// Fractions round down, not towards zero: -0.5 becomes -1, 1700000000.9 becomes 1700000000. A
// fraction is still accepted at 999999999999999.5 but refused at 1500000000000000.5, whereas a
// whole number may go down to the int64 minimum. 9223372036854775808 is one past the maximum and
// counts as corrupt data; a quoted number or null is a wrong type instead.
INSTANTIATE_TEST_SUITE_P(
    Table, TimeStampRule,
    ::testing::Values(TimeStampCase{"1700000000", 1700000000, {}},
                      TimeStampCase{"1700000000.9", 1700000000, {}}, TimeStampCase{"-0.5", -1, {}},
                      TimeStampCase{"999999999999999.5", 999999999999999, {}},
                      TimeStampCase{"-9223372036854775808", INT64_MIN, {}},
                      TimeStampCase{"1500000000000000.5", {}, Kind::dataCorrupted},
                      TimeStampCase{"1e300", {}, Kind::dataCorrupted},
                      TimeStampCase{"9223372036854775808", {}, Kind::dataCorrupted},
                      TimeStampCase{"123456789012345678901234567890", {}, Kind::dataCorrupted},
                      TimeStampCase{"\"1700000000\"", {}, Kind::typeMismatch},
                      TimeStampCase{"null", {}, Kind::typeMismatch},
                      TimeStampCase{"", {}, Kind::keyNotFound}));

// expected is empty both for a null body, which reads as absent, and for a row that fails, where
// it is not looked at. The fails flag tells the two apart.
struct BodyCase {
    std::string body;  // JSON text of the value
    std::optional<Bytes> expected;
    bool fails;
};

class BodyRule : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyRule, ReadsBothAlphabetsInRequestsAndReplies) {
    const BodyCase& c = GetParam();
    auto request =
        read<E2ERequest>(R"({"id":"r","ts":1,"method":"POST","path":"/","body":)" + c.body + "}");
    auto response = read<E2EResponse>(R"({"id":"r","status":200,"body":)" + c.body + "}");
    // Both records must treat the same text alike, so one set of checks runs over both outcomes. A
    // failed read has no record to take a body from; the conditionals put nullopt there instead of
    // reaching through an empty optional.
    for (const auto& [body, kind, message] :
         {std::tuple(request.value ? request.value->body : std::nullopt, request.kind,
                     request.message),
          std::tuple(response.value ? response.value->body : std::nullopt, response.kind,
                     response.message)}) {
        if (c.fails) {
            EXPECT_EQ(kind, Kind::dataCorrupted);
            EXPECT_EQ(message, "body が base64 で読めません");
        } else {
            EXPECT_EQ(kind, std::nullopt) << message;
            EXPECT_EQ(body, c.expected);
        }
    }
}

// "-_8" and "+/8=" both stand for fb ff: its bits split into 111110, 111111 and 1111 filled up
// with 00, that is 62, 63 and 60, and the alphabets differ only in 62 and 63. A lone "a" carries
// six bits, too few for a byte, and a space inside the text is refused, not skipped. An empty
// string is a body of no bytes; null is no body.
INSTANTIATE_TEST_SUITE_P(Table, BodyRule,
                         ::testing::Values(BodyCase{"\"aGk=\"", toBytes("hi"), false},
                                           BodyCase{"\"aGk\"", toBytes("hi"), false},
                                           BodyCase{"\"-_8\"", Bytes{0xfb, 0xff}, false},
                                           BodyCase{"\"+/8=\"", Bytes{0xfb, 0xff}, false},
                                           BodyCase{"\"\"", Bytes{}, false},
                                           BodyCase{"null", std::nullopt, false},
                                           BodyCase{"\"a\"", std::nullopt, true},
                                           BodyCase{"\"aG k\"", std::nullopt, true}));

// {} as the last field leaves the body absent, while Bytes{} is a body of length zero; the reader
// of a reply can tell them apart only if the key is written for the second. The writer uses the
// standard alphabet with padding, although reading takes both alphabets.
TEST(E2EResponseJson, BodyIsLeftOutWhenAbsentAndWrittenEmptyWhenEmpty) {
    EXPECT_EQ(text(E2EResponse{"r1", 204, {}, {}}.encode()), R"({"id":"r1","status":204})");
    EXPECT_EQ(text(E2EResponse{"r1", 200, "text/plain", Bytes{}}.encode()),
              R"({"body":"","ct":"text/plain","id":"r1","status":200})");
    EXPECT_EQ(text(E2EResponse{"r1", 200, {}, Bytes{0xfb, 0xff}}.encode()),
              R"({"body":"+/8=","id":"r1","status":200})");
}

TEST(E2ERequestJson, WritesSortedKeysAndRoundTrips) {
    E2ERequest request{"r1",
                       1700000000,
                       "POST",
                       "/api/v1/x",
                       "a=1/2",
                       Bytes{0xfb, 0xff},
                       "application/json",
                       std::map<std::string, std::string>{{"X-Language", "ja"}}};
    // The literal catches what a round trip alone would miss: keys come out in alphabetical order,
    // not in field order, and slashes stay unescaped.
    EXPECT_EQ(text(request.encode()),
              R"({"body":"+/8=","ct":"application/json","hdr":{"X-Language":"ja"},"id":"r1",)"
              R"("method":"POST","path":"/api/v1/x","query":"a=1/2","ts":1700000000})");
    EXPECT_EQ(E2ERequest::decode(request.encode()), request);
}

// Writing is not reversible here: an empty map goes in and an absent one comes back, so the test
// compares hdr alone and not the whole record. A header whose value is not a string makes the
// whole request unreadable; it is not just dropped.
TEST(E2ERequestJson, EmptyHeadersAreNotWrittenAndReadBackAbsent) {
    E2ERequest request{"r1", 5, "GET", "/", {}, {}, {}, std::map<std::string, std::string>{}};
    EXPECT_EQ(text(request.encode()), R"({"id":"r1","method":"GET","path":"/","ts":5})");
    EXPECT_EQ(E2ERequest::decode(request.encode()).hdr, std::nullopt);
    // A phone that sends {} gets an empty map, not an error.
    auto sent = read<E2ERequest>(R"({"id":"r","ts":1,"method":"GET","path":"/","hdr":{}})");
    ASSERT_TRUE(sent.value);
    EXPECT_EQ(sent.value->hdr, (std::map<std::string, std::string>{}));
    EXPECT_EQ(read<E2ERequest>(R"({"id":"r","ts":1,"method":"GET","path":"/","hdr":{"a":1}})").kind,
              Kind::typeMismatch);
}

using Headers = std::map<std::string, std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// hdr is what the request carries, expected what may be passed on. expected is a list, not a map,
// so that the right pairs in the wrong order fail.
struct ForwardCase {
    const char* name;
    Headers hdr;
    Pairs expected;
};

class ForwardHeaders : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(ForwardHeaders, PassesOnlyAllowListedUsableValuesInListOrder) {
    E2ERequest request{"r", 1, "GET", "/", {}, {}, {}, GetParam().hdr};
    EXPECT_EQ(request.forwardHeaders(), GetParam().expected);
}

// The length limit counts bytes and includes 1024. Control characters and 0x7f rule a value out,
// while the bytes of UTF-8 text pass. The line feed matters most: written into a header block,
// "a\nX-Evil: 1" would begin a header line of its own. In allFourInListOrder the expected order is
// not the sorted order of the map, so simply walking the map would fail.
INSTANTIATE_TEST_SUITE_P(
    Table, ForwardHeaders,
    ::testing::Values(
        ForwardCase{"caseInsensitiveNameWrittenAsListed",
                    {{"x-LANGUAGE", "ja"}, {"X-Other", "1"}},
                    {{"X-Language", "ja"}}},
        ForwardCase{"value1024Bytes",
                    {{"X-Machine", std::string(1024, 'm')}},
                    {{"X-Machine", std::string(1024, 'm')}}},
        ForwardCase{"value1025Bytes", {{"X-Machine", std::string(1025, 'm')}}, {}},
        ForwardCase{"tab", {{"X-Machine", "a\tb"}}, {}},
        ForwardCase{"lineFeed", {{"X-Machine", "a\nX-Evil: 1"}}, {}},
        ForwardCase{"carriageReturn", {{"X-Machine", "a\rb"}}, {}},
        ForwardCase{"delete", {{"X-Machine", "a\x7f"}}, {}},
        ForwardCase{"empty", {{"X-Machine", ""}}, {}},
        ForwardCase{"nonAsciiKept", {{"X-Filename", "日本語.txt"}}, {{"X-Filename", "日本語.txt"}}},
        ForwardCase{
            "allFourInListOrder",
            {{"x-filename", "f"}, {"X-MACHINE", "m"}, {"x-context-sid", "s"}, {"X-Language", "l"}},
            {{"X-Language", "l"}, {"X-Context-Sid", "s"}, {"X-Machine", "m"}, {"X-Filename", "f"}}},
        ForwardCase{"badOneSkippedOthersKept",
                    {{"X-Language", "ja"}, {"X-Machine", "bad\n"}, {"X-Filename", "f"}},
                    {{"X-Language", "ja"}, {"X-Filename", "f"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ForwardHeadersAbsent, GivesNothing) {
    EXPECT_TRUE((E2ERequest{"r", 1, "GET", "/", {}, {}, {}, {}}.forwardHeaders().empty()));
}

// data is itself JSON text carried as a string, so its quotes are escaped once more and reading
// has to undo exactly that. withId fills id and seq and keeps the event and its data.
TEST(E2EStreamEventJson, PingAndFullEvent) {
    EXPECT_EQ(text(E2EStreamEvent::ping().encode()), R"({"event":"ping"})");
    E2EStreamEvent event = E2EStreamEvent{"message", "{\"a\":\"b/c\"}", {}, {}}.withId("e7", 7);
    EXPECT_EQ(text(event.encode()),
              R"({"data":"{\"a\":\"b/c\"}","event":"message","id":"e7","seq":7})");
    EXPECT_EQ(E2EStreamEvent::decode(event.encode()), event);
}

TEST(E2EPushPayloadJson, WritesOnlyPresentKeys) {
    EXPECT_EQ(text(E2EPushPayload{"件名", "本文", {}, {}, {}, {}, {}}.encode()),
              R"({"body":"本文","title":"件名"})");
    E2EPushPayload full{"t", "b", "s1", "done", "mac", 1700000000, 3};
    EXPECT_EQ(
        text(full.encode()),
        R"({"badge":3,"body":"b","kind":"done","machine":"mac","sid":"s1","title":"t","ts":1700000000})");
    EXPECT_EQ(E2EPushPayload::decode(full.encode()), full);
}

class PairRequestMissingKey : public ::testing::TestWithParam<const char*> {};

// Starts from a complete request and takes out one key, so that key is the only possible cause of
// the failure.
TEST_P(PairRequestMissingKey, FailsToRead) {
    auto json = E2EJSON::decode(E2EPairRequest::pair("123456", "phone", "AAAA").encode());
    json.erase(GetParam());
    EXPECT_EQ(read<E2EPairRequest>(json.dump()).kind, Kind::keyNotFound);
}

INSTANTIATE_TEST_SUITE_P(Table, PairRequestMissingKey,
                         ::testing::Values("op", "code", "deviceName", "devPub"));

// Reading does not judge op: "unpair" is accepted as text, and deciding what to do with it is left
// to the code that receives the record.
TEST(E2EPairRequestJson, ReadsAnyOpAndUnknownKeysAreIgnored) {
    auto result = read<E2EPairRequest>(
        R"({"op":"unpair","code":"1","deviceName":"n","devPub":"k","extra":[1]})");
    ASSERT_TRUE(result.value);
    EXPECT_EQ(result.value->op, "unpair");
    EXPECT_EQ(E2EPairRequest::pair("1", "n", "k").op, "pair");
}

TEST(E2EPairResponseJson, WritesOnlyPresentKeys) {
    EXPECT_EQ(text(E2EPairResponse{false, {}, {}, "bad_code"}.encode()),
              R"({"error":"bad_code","ok":false})");
    E2EPairResponse ok{true, std::string(32, 'a'), "NAVELIX", {}};
    EXPECT_EQ(E2EPairResponse::decode(ok.encode()), ok);
    // ok has to be a JSON boolean; the string "true" is not converted.
    EXPECT_EQ(read<E2EPairResponse>(R"({"ok":"true"})").kind, Kind::typeMismatch);
}

// For a required field null is a wrong type, not a missing key, since the key is there. An array
// at the top level is a wrong type too, while text that breaks off is a syntax error.
TEST(RecordReading, NullCountsAsAbsentForOptionalFields) {
    auto event = read<E2EStreamEvent>(R"({"event":"x","data":null,"id":null,"seq":null})");
    ASSERT_TRUE(event.value);
    EXPECT_EQ(*event.value, (E2EStreamEvent{"x", {}, {}, {}}));
    EXPECT_EQ(read<E2EStreamEvent>(R"({"event":null})").kind, Kind::typeMismatch);
    EXPECT_EQ(read<E2EStreamEvent>(R"(["event"])").kind, Kind::typeMismatch);
    EXPECT_EQ(read<E2EStreamEvent>(R"({"event":)").kind, Kind::syntax);
}

}  // namespace
}  // namespace veltrimora

namespace veltrimora {
namespace {

// The reply and the envelope are written by hand for speed; they must give exactly the bytes
// of the general writer, escapes and all.
class HandWrittenJson : public ::testing::TestWithParam<std::string> {};

TEST_P(HandWrittenJson, MatchesTheGeneralWriter) {
    const std::string& s = GetParam();
    // The three replies take the optional fields through their forms: both present, both absent,
    // and an empty body without a content type. The status is also tried negative and zero.
    for (const E2EResponse& response :
         {E2EResponse{s, -1, s, toBytes(s)}, E2EResponse{s, 200, {}, {}},
          E2EResponse{s, 0, {}, Bytes{}}}) {
        EXPECT_EQ(text(response.encode()), E2EJSON::encodeText(response.toJson()));
    }
    E2EEnvelope envelope{1, s, s, s, s};
    // The keys are spelled out by hand, so a key added to the envelope's JSON has to be added here
    // as well.
    E2EJSON::Json general = {{"v", 1}, {"dev", s}, {"devPub", s}, {"n", s}, {"c", s}};
    EXPECT_EQ(text(envelope.json()), E2EJSON::encodeText(general));
}

// The rows mix plain text with what an escaping writer must treat apart: quotes, backslashes,
// control characters with and without a short escape, 0x7f and multi-byte UTF-8.
INSTANTIATE_TEST_SUITE_P(Table, HandWrittenJson,
                         ::testing::Values("", "r1", "a/b+c=", "text/plain; charset=utf-8",
                                           "quote\"back\\slash", "tab\tnl\n\x01\x7f", "日本語",
                                           "AZaz09-_."));

// 0xff occurs nowhere in UTF-8, and 0xc3 opens a two-byte sequence that is cut off here. The bad
// bytes sit in text fields on purpose: a body may hold any bytes, since it is written as base64.
TEST(HandWrittenJsonInvalidUtf8, IsRefusedLikeTheGeneralWriter) {
    EXPECT_THROW((E2EResponse{"\xff", 200, {}, {}}.encode()), E2EJSON::Error);
    EXPECT_THROW((E2EEnvelope{1, "\xc3", {}, "n", "c"}.json()), E2EJSON::Error);
}

}  // namespace
}  // namespace veltrimora
