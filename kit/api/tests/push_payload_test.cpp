/*
 * Checks how posted JSON becomes the payload of a push notification and how that payload is kept
 * within a byte budget. One table feeds build with small objects and compares whole payloads,
 * covering fallbacks, trimming and limits by character count. A second table tests cutBytes alone,
 * and the fit tests then run build on oversized input and measure the encoded result. The time is
 * passed in, so the fallback timestamp is fixed.
 */
#include "kit/api/push_payload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "kit/support/unicode_text.hpp"

namespace veltrimora {
namespace {

using Json = E2EJSON::Json;

// The extra 900 ms show that the fallback timestamp is taken down to whole seconds: rounding would
// give 1700000001.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000900));
constexpr std::int64_t kNowSeconds = 1700000000;

// Counts units, not bytes: repeat(a, 300) is 300 characters but 900 bytes.
std::string repeat(const std::string& unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += unit;
    return out;
}

const std::string a = "\xE3\x81\x82";  // あ, three bytes

// The defaults are what build should yield when the input says nothing, so a case that leaves out
// ts also checks the fallback to kNow. The fields sid and machine stay unset.
E2EPushPayload payload(std::string title, std::string body, std::optional<std::string> kind = {},
                       std::int64_t ts = kNowSeconds, std::optional<std::int64_t> badge = {}) {
    E2EPushPayload p;
    p.title = std::move(title);
    p.body = std::move(body);
    p.kind = std::move(kind);
    p.ts = ts;
    p.badge = badge;
    return p;
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct BuildCase {
    std::string name;
    Json posted;
    E2EPushPayload expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BuildCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const BuildCase& c, std::ostream* out) {
    *out << c.name;
}

class PushPayloadBuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(PushPayloadBuildTest, ComposesTheNotification) {
    EXPECT_EQ(PushPayload::build(GetParam().posted, kNow), GetParam().expected);
}

// Expected result of FieldsFromObjectThenItem: kind comes from the item because the object's is a
// number, sid because the object's is empty, and machine from the object. The title prefix follows
// the kind that was finally chosen.
E2EPushPayload withSessionFields() {
    E2EPushPayload p = payload("判断ページ · NAVELIX", "", "decision");
    p.sid = "s-item";
    p.machine = "m-object";
    return p;
}

// A composed title joins the prefix for the kind with the item's name and project, and a fixed
// name stands in when the item gives neither. A posted title or body is not trimmed, but a title
// is still cut to 120 characters. An empty posted title counts as absent, whereas an empty posted
// body is kept. A timestamp is tried in the object, then in the item, then taken from the clock;
// zero, negative, non-numeric and 1e13 values are passed over. A badge must be a whole number,
// with 99999 accepted and 100000 not.
INSTANTIATE_TEST_SUITE_P(
    Cases, PushPayloadBuildTest,
    ::testing::Values(
        BuildCase{"QuestionWithNameAndProject",
                  {{"kind", "question"}, {"item", {{"name", "build"}, {"project", "web/app"}}}},
                  payload("質問 · build · web/app", "", "question")},
        BuildCase{
            "LimitWithoutItem", {{"kind", "limit"}}, payload("上限で停止 · NAVELIX", "", "limit")},
        BuildCase{"UnknownKindHasNoPrefix", {{"kind", "other"}}, payload("NAVELIX", "", "other")},
        // The object's strings come first; empty or non-string ones fall through to the item.
        BuildCase{"FieldsFromObjectThenItem",
                  {{"kind", 5},
                   {"sid", ""},
                   {"machine", "m-object"},
                   {"item", {{"kind", "decision"}, {"sid", "s-item"}, {"machine", "m-item"}}}},
                  withSessionFields()},
        BuildCase{"ItemThatIsNoObjectIsEmpty",
                  {{"item", Json::array({"name", "x"})}, {"body", "b"}},
                  payload("NAVELIX", "b")},
        BuildCase{"GivenTitleIsNotTrimmed",
                  {{"title", "  Hi \n"}, {"kind", "question"}},
                  payload("  Hi \n", "", "question")},
        BuildCase{"EmptyTitleCountsAsAbsent", {{"title", ""}}, payload("NAVELIX", "")},
        BuildCase{"LongTitleKeepsItsFirst120Characters",
                  {{"title", repeat(a, 300)}},
                  payload(repeat(a, 120), "")},
        BuildCase{"LongComposedTitleIsCutToo",
                  {{"item", {{"name", repeat("n", 200)}}}},
                  payload(repeat("n", 120), "")},
        BuildCase{"EmptyBodyWinsOverItem",
                  {{"body", ""}, {"item", {{"final", "done"}}}},
                  payload("NAVELIX", "")},
        BuildCase{"GivenBodyIsKeptAsItIs",
                  {{"body", "  two\n\n\nlines "}},
                  payload("NAVELIX", "  two\n\n\nlines ")},
        BuildCase{"NonStringBodyIsComposed",
                  {{"body", 7}, {"item", {{"final", "done"}, {"text", "log"}}}},
                  payload("NAVELIX", "done")},
        // "final" was a non-empty string, so "text" is not looked at even though it trims away.
        BuildCase{"BlankFinalGivesEmptyBody",
                  {{"item", {{"final", "   "}, {"text", "log"}}}},
                  payload("NAVELIX", "")},
        BuildCase{"TextIsTrimmedAndLineFeedRunsCollapse",
                  {{"item", {{"text", "\n\n  first\n\n\n\nsecond\n\nthird \n \n"}}}},
                  payload("NAVELIX", "first\nsecond\nthird")},
        BuildCase{"ComposedBodyKeepsItsFirst400Characters",
                  {{"item", {{"final", repeat(a, 450)}}}},
                  payload("NAVELIX", repeat(a, 400))},
        BuildCase{"FractionalTsIsTakenDown",
                  {{"ts", 1700000123.9}},
                  payload("NAVELIX", "", {}, 1700000123)},
        BuildCase{"UnusableTsFallsBackToItem",
                  {{"ts", "1700000001"}, {"item", {{"ts", 42}}}},
                  payload("NAVELIX", "", {}, 42)},
        BuildCase{
            "ZeroTsFallsBackToNow", {{"ts", 0}, {"item", {{"ts", -5}}}}, payload("NAVELIX", "")},
        BuildCase{"TsAtTheLimitFallsBackToNow",
                  {{"ts", 1e13}, {"item", {{"ts", true}}}},
                  payload("NAVELIX", "")},
        BuildCase{"WholeFloatBadge", {{"badge", 3.0}}, payload("NAVELIX", "", {}, kNowSeconds, 3)},
        BuildCase{
            "LargestBadge", {{"badge", 99999}}, payload("NAVELIX", "", {}, kNowSeconds, 99999)},
        BuildCase{"FractionalBadgeIsNone", {{"badge", 3.5}}, payload("NAVELIX", "")},
        BuildCase{"NegativeBadgeIsNone", {{"badge", -1}}, payload("NAVELIX", "")},
        BuildCase{"TooLargeBadgeIsNone", {{"badge", 100000}}, payload("NAVELIX", "")},
        BuildCase{"BooleanBadgeIsNone", {{"badge", true}}, payload("NAVELIX", "")},
        BuildCase{"ItemBadgeIsIgnored", {{"item", {{"badge", 4}}}}, payload("NAVELIX", "")}),
    [](const auto& info) { return info.param.name; });

// Here n is the number of bytes to take off the text, not the length to keep.
struct CutCase {
    std::string text;
    std::size_t n;
    std::string expected;
};

void PrintTo(const CutCase& c, std::ostream* out) {
    *out << c.text.size() << " bytes less " << c.n;
}

class CutBytesTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutBytesTest, KeepsWholeCharactersAndAddsAnEllipsis) {
    EXPECT_EQ(PushPayload::cutBytes(GetParam().text, GetParam().n), GetParam().expected);
}

// Two code points of three bytes each that readers see as one character, so a cut may not fall
// between them.
const std::string ga = "\xE3\x81\x8B\xE3\x82\x99";  // が as か and a combining mark

// The ellipsis is not counted in n: "abcdef" less 2 keeps 4 bytes and then gains 3. Two hiragana
// less 1 leave room for 5 bytes, so one whole character of 3 stays. With ga + "x", 7 bytes less 1
// leave exactly the 6 of ga, but less 2 leave 5, and the base letter is not kept without its mark.
// An n beyond the length gives an empty text.
INSTANTIATE_TEST_SUITE_P(Cases, CutBytesTest,
                         ::testing::Values(CutCase{"abcdef", 2, "abcd\u2026"},
                                           CutCase{"abc", 3, ""}, CutCase{"abc", 9, ""},
                                           CutCase{a + a, 1, a + "\u2026"},
                                           CutCase{"x" + a, 1, "x\u2026"},
                                           // Nothing whole fits: no lone ellipsis.
                                           CutCase{a, 1, ""}, CutCase{ga + "x", 1, ga + "\u2026"},
                                           CutCase{ga + "x", 2, ""}));

// The budget covers the whole encoded payload, so the other fields take room from the body.
std::size_t encodedSize(const E2EPushPayload& p) {
    return p.encode().size();
}

bool isValidUTF8(const std::string& text) {
    return UnicodeText::repairUTF8(text) == text;
}

TEST(PushPayloadFitTest, LongASCIIBodyIsCutOnceToExactlyTheBudget) {
    auto p = PushPayload::build(Json{{"body", repeat("x", 5000)}}, kNow);
    // With one-byte characters the cut can land on the budget exactly, the ellipsis included.
    EXPECT_EQ(encodedSize(p), PushPayload::maxBytes);
    EXPECT_TRUE(p.body.ends_with("\u2026"));
    EXPECT_EQ(p.title, "NAVELIX");
}

struct MultiByteCase {
    std::string name;
    std::string unit;  // one user-perceived character
};

class PushPayloadMultiByteFitTest : public ::testing::TestWithParam<MultiByteCase> {};

TEST_P(PushPayloadMultiByteFitTest, CutNeverSplitsACharacter) {
    const std::string& unit = GetParam().unit;
    // The division plus one gives just over 6000 bytes for any unit: 2001 hiragana make 6003, 334
    // family emoji of 18 bytes make 6012.
    auto p = PushPayload::build(Json{{"body", repeat(unit, 6000 / unit.size() + 1)}}, kNow);
    const std::size_t size = encodedSize(p);
    EXPECT_LE(size, PushPayload::maxBytes);
    // One character more would not have fitted.
    EXPECT_GT(size + unit.size(), PushPayload::maxBytes);
    ASSERT_TRUE(p.body.ends_with("\u2026"));
    // The ellipsis takes 3 bytes in UTF-8.
    const std::string kept = p.body.substr(0, p.body.size() - 3);
    EXPECT_TRUE(isValidUTF8(p.body));
    // Valid UTF-8 is not enough for units of several code points: a cut between a letter and its
    // mark would pass that check but fails here.
    ASSERT_EQ(kept.size() % unit.size(), 0u);
    EXPECT_EQ(kept, repeat(unit, kept.size() / unit.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PushPayloadMultiByteFitTest,
    ::testing::Values(MultiByteCase{"Hiragana", a}, MultiByteCase{"CombiningMark", ga},
                      MultiByteCase{"FourByteEmoji", "\xF0\x9F\x98\x80"},
                      MultiByteCase{"FamilyEmoji",
                                    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"
                                    "\xE2\x80\x8D\xF0\x9F\x91\xA7"}),
    [](const auto& info) { return info.param.name; });

TEST(PushPayloadFitTest, LongSidEmptiesBodyThenTitleThenDropsSidAndMachine) {
    auto p = PushPayload::build(Json{{"title", "Title"},
                                     {"body", "short body"},
                                     {"kind", "question"},
                                     {"sid", repeat("s", 3000)},
                                     {"machine", "mac"}},
                                kNow);
    // The sid alone is too big, so emptying the body and the title does not help. The short
    // machine goes together with it, while kind and ts stay.
    EXPECT_EQ(p, payload("", "", "question"));
}

TEST(PushPayloadFitTest, OversizedKindIsNeverCut) {
    const std::string kind = repeat("k", 3000);
    auto p = PushPayload::build(Json{{"kind", kind}, {"body", "b"}}, kNow);
    EXPECT_EQ(p.kind, kind);
    // So the budget is no hard promise: a caller can get a larger payload when the kind itself is
    // too long.
    EXPECT_GT(encodedSize(p), PushPayload::maxBytes);
}

TEST(PushPayloadFitTest, PayloadWithinBudgetIsUntouched) {
    // Far above the 400 characters allowed for a composed body, which shows that this limit does
    // not apply to a posted one.
    const std::string body = repeat("y", 2000);
    auto p = PushPayload::build(Json{{"body", body}, {"sid", "s"}}, kNow);
    EXPECT_EQ(p.body, body);
    EXPECT_EQ(p.sid, "s");
}

}  // namespace
}  // namespace veltrimora
