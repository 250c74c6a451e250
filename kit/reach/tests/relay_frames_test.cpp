// The texts the hub sends to the relay, byte for byte, and the rules they are built by: the body
// rule, the trimming of stream lines and the request id.

#include "kit/reach/relay_frames.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kit/reach/relay_client.hpp"

namespace veltrimora {
namespace {

struct FrameCase {
    std::string name;
    std::string built;
    std::string expected;
};

class RelayFrameTextTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(RelayFrameTextTest, IsExactlyTheFixedText) {
    EXPECT_EQ(GetParam().built, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, RelayFrameTextTest,
    ::testing::Values(
        FrameCase{"Hello", RelayFrames::hello("0123456789abcdef0123456789abcdef", "a/b-c_d"),
                  R"({"hello":1,"hubId":"0123456789abcdef0123456789abcdef","hubPub":"a/b-c_d"})"},
        FrameCase{"Proof", RelayFrames::proof("p_-q"), R"({"proof":"p_-q"})"},
        FrameCase{"Ping", RelayFrames::ping(12), R"({"ping":12})"},
        FrameCase{"Response",
                  RelayFrames::response("r1", 200, toBytes(R"({"c":"x/y","n":"z","v":1})")),
                  R"({"id":"r1","kind":"res","status":200,"body":{"c":"x/y","n":"z","v":1}})"},
        FrameCase{
            "ErrorResponse",
            RelayFrames::response("r-2_", 400, toBytes(R"({"error":"bad_envelope","ok":false})")),
            R"({"id":"r-2_","kind":"res","status":400,"body":{"error":"bad_envelope","ok":false}})"},
        FrameCase{"EmptyResponse", RelayFrames::response("r1", 204, {}),
                  R"({"id":"r1","kind":"res","status":204,"body":null})"},
        FrameCase{"ChunkWithCRLF", RelayFrames::chunk("s1", toBytes("{\"v\":1}\r\n")),
                  R"({"id":"s1","kind":"chunk","body":{"v":1}})"},
        FrameCase{"ChunkWithTwoLineFeeds", RelayFrames::chunk("s1", toBytes("{\"v\":1}\n\n")),
                  R"({"id":"s1","kind":"chunk","body":{"v":1}})"},
        FrameCase{"ChunkOfLineBreaksOnly", RelayFrames::chunk("s1", toBytes("\r\n\n\r")),
                  R"({"id":"s1","kind":"chunk","body":null})"},
        FrameCase{"ChunkKeepsInnerBreaks", RelayFrames::chunk("s1", toBytes("[1,\n2] \n")),
                  "{\"id\":\"s1\",\"kind\":\"chunk\",\"body\":[1,\n2] }"},
        FrameCase{"End", RelayFrames::end("s1"), R"({"id":"s1","kind":"end"})"}),
    [](const auto& info) { return info.param.name; });

struct BodyCase {
    std::string name;
    std::string body;
    std::string expected;
};

class RelayBodyRuleTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(RelayBodyRuleTest, WritesTheBodyAsJSON) {
    EXPECT_EQ(RelayClient::bodyJSON(GetParam().body), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, RelayBodyRuleTest,
    ::testing::Values(BodyCase{"Empty", "", "null"}, BodyCase{"BlanksOnly", " \t\r\n", "null"},
                      BodyCase{"Object", R"({"a":"/"})", R"({"a":"/"})"},
                      BodyCase{"ArrayAfterBlanks", " \n[1, 2]", " \n[1, 2]"},
                      BodyCase{"NotCheckedAsJSON", "{not json", "{not json"},
                      BodyCase{"PlainText", "hello", R"("hello")"},
                      BodyCase{"SlashEscaped", "a/b//c", R"("a\/b\/\/c")"},
                      BodyCase{"QuoteAndBackslash", R"(say "hi" \o/)", R"("say \"hi\" \\o\/")"},
                      BodyCase{"ControlCharacters", std::string("a\nb\x01", 4), R"("a\nb\u0001")"},
                      BodyCase{"LeadingBlankKept", " 5", R"(" 5")"},
                      BodyCase{"TheWordNull", "null", R"("null")"},
                      BodyCase{"UTF8AsItIs", "日本/語", "\"日本\\/語\""},
                      BodyCase{"InvalidUTF8InText",
                               "a\xff"
                               "b",
                               "\"a\xEF\xBF\xBD"
                               "b\""},
                      BodyCase{"InvalidUTF8InJSON", "{\"a\":\"\xc3\"}",
                               "{\"a\":\"\xEF\xBF\xBD\"}"}),
    [](const auto& info) { return info.param.name; });

struct IDCase {
    std::string id;
    bool valid;
};

class RelayIDTest : public ::testing::TestWithParam<IDCase> {};

TEST_P(RelayIDTest, AcceptsOneTo64SafeCharacters) {
    EXPECT_EQ(RelayClient::isValidID(GetParam().id), GetParam().valid) << GetParam().id;
}

INSTANTIATE_TEST_SUITE_P(IDs, RelayIDTest,
                         ::testing::Values(IDCase{"r1", true}, IDCase{"AZaz09_-", true},
                                           IDCase{std::string(64, 'x'), true},
                                           IDCase{std::string(65, 'x'), false}, IDCase{"", false},
                                           IDCase{"a b", false}, IDCase{"a/b", false},
                                           IDCase{"a\"b", false}, IDCase{"a.b", false},
                                           IDCase{"é", false},
                                           IDCase{std::string("a\0b", 3), false}));

}  // namespace
}  // namespace veltrimora
