/*
 * Feeds text to SSEParser in chosen pieces and compares the events that come out with the expected
 * list. The parser keeps state between calls: a partial line, the data lines so far and the event
 * name, so one event may need several feeds, and one feed may return several events. Two limits
 * are exercised, one on the unterminated rest held between calls and one on the data of a single
 * event; passing either throws SSEParseError with its own kind. The last test checks the UTF-8
 * repair on its own, byte sequence by byte sequence.
 */
#include "kit/api/sse_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/support/unicode_text.hpp"

namespace veltrimora {
namespace {

struct ParseCase {
    const char* name;
    std::vector<std::string> pieces;  // fed one call each
    std::vector<SSEEvent> expected;
};

class SSEParserCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SSEParserCases, YieldsExactlyTheseEvents) {
    // The limit of 1 MiB is far above any piece in the table, so no case here can fail on length.
    SSEParser parser(1 << 20);
    std::vector<SSEEvent> got;
    for (const auto& piece : GetParam().pieces) {
        // Each feed returns just the events that its piece completed; gathering them over all
        // pieces makes the result independent of where the input was cut.
        for (auto& ev : parser.feed(piece))
            got.push_back(std::move(ev));
    }
    EXPECT_EQ(got, GetParam().expected);
}

// An event comes out at the blank line, and only if it had a data line, even an empty one. Exactly
// one space after the colon and one CR before the line feed are dropped: "data:  a" gives " a",
// and "a\r\r\n" gives "a\r". In split_every_byte the line "d:" is an unknown field and is ignored,
// so the result is the name "u" with the data "x". A character cut between two calls must come out
// whole, not as two replacements.
INSTANTIATE_TEST_SUITE_P(
    Table, SSEParserCases,
    ::testing::Values(
        ParseCase{"two_data_lines", {"data: a\ndata: b\n\n"}, {{"message", "a\nb"}}},
        ParseCase{"named_then_unnamed",
                  {"event: update\ndata: 1\n\ndata: 2\n\n"},
                  {{"update", "1"}, {"message", "2"}}},
        ParseCase{"data_colon_empty", {"data:\n\n"}, {{"message", ""}}},
        ParseCase{"data_alone_empty", {"data\n\n"}, {{"message", ""}}},
        ParseCase{
            "name_without_data_is_forgotten", {"event: x\n\ndata: d\n\n"}, {{"message", "d"}}},
        ParseCase{"comment_changes_nothing", {"data: a\n: note\n\n"}, {{"message", "a"}}},
        ParseCase{"two_spaces_keep_one", {"data:  a\n\n"}, {{"message", " a"}}},
        ParseCase{"no_space_after_colon", {"data:a\n\n"}, {{"message", "a"}}},
        ParseCase{"crlf_loses_cr", {"data: a\r\n\r\n"}, {{"message", "a"}}},
        ParseCase{"crcrlf_keeps_one_cr", {"data: a\r\r\n\n"}, {{"message", "a\r"}}},
        ParseCase{"lone_cr_is_ordinary", {"data: a\rb\n\n"}, {{"message", "a\rb"}}},
        ParseCase{"split_inside_line", {"da", "ta: he", "llo\n", "\n"}, {{"message", "hello"}}},
        ParseCase{"split_every_byte",
                  {"e", "v",  "e", "n", "t", ":", " ", "u", "\n", "d",
                   ":", "\n", "d", "a", "t", "a", ":", "x", "\n", "\n"},
                  {{"u", "x"}}},
        ParseCase{"other_fields_ignored",
                  {"id: 7\nretry: 10\nfoo: bar\ndata: v\n\n"},
                  {{"message", "v"}}},
        ParseCase{
            "field_names_case_sensitive", {"Data: v\nEVENT: e\ndata: w\n\n"}, {{"message", "w"}}},
        ParseCase{"last_event_name_wins", {"event: a\nevent: b\ndata: 1\n\n"}, {{"b", "1"}}},
        ParseCase{"empty_event_clears_name", {"event: a\nevent:\ndata: 1\n\n"}, {{"message", "1"}}},
        ParseCase{"blank_line_without_data", {"\n\n\ndata: 1\n\n"}, {{"message", "1"}}},
        ParseCase{"value_keeps_later_colons", {"data: a: b\n\n"}, {{"message", "a: b"}}},
        ParseCase{"unterminated_event_pending", {"data: a\n"}, {}},
        ParseCase{"invalid_utf8_replaced",
                  {std::string("data: a\xFF") + "b\xE3\x81\n\n"},
                  {{"message",
                    "a\xEF\xBF\xBD"
                    "b\xEF\xBF\xBD"}}},
        ParseCase{"utf8_split_across_calls",
                  {"data: \xE3\x81", "\x82\n\n"},
                  {{"message", "\xE3\x81\x82"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SSEParser, UnterminatedRestOverTheLimitThrowsExactLimitDoesNot) {
    SSEParser atLimit(8);
    EXPECT_TRUE(atLimit.feed("data: ab").empty());  // exactly 8 bytes held
    EXPECT_EQ(atLimit.feed("\n\n"), (std::vector<SSEEvent>{{"message", "ab"}}));

    // The 5 bytes "data:" stay held and join the next piece into the line "data:data", which the
    // blank line completes as an event. What is left, "data: abc", is 9 bytes against a limit of
    // 8, so the call throws although an event was completed in it.
    SSEParser over(8);
    EXPECT_TRUE(over.feed("data:").empty());
    try {
        over.feed("data\n\ndata: abc");  // one event completed, then 9 bytes held
        FAIL() << "expected lineTooLong";
    } catch (const SSEParseError& e) {
        EXPECT_EQ(e.kind(), SSEParseError::Case::lineTooLong);
    }
}

// An event's data, its lines joined with line feeds, may reach the limit but not pass it, however
// short each line is; the limit is per event, so events that end in time never add up.
struct EventLimitCase {
    const char* name;
    std::string stream;
    std::vector<SSEEvent> expected;
    bool tooLarge;
};

class SSEParserEventLimit : public ::testing::TestWithParam<EventLimitCase> {};

TEST_P(SSEParserEventLimit, DataUpToTheLimitPassesMoreEndsTheParse) {
    // The first limit is set out of reach, so that only the second, 8 bytes of data per event, can
    // end the parse.
    SSEParser parser(1 << 20, 8);
    std::vector<SSEEvent> got;
    bool tooLarge = false;
    try {
        // One byte per call: a feed that throws returns no events, so those completed earlier must
        // already have been handed over by calls of their own.
        for (char c : GetParam().stream) {
            for (auto& ev : parser.feed(std::string(1, c)))
                got.push_back(std::move(ev));
        }
    } catch (const SSEParseError& e) {
        EXPECT_EQ(e.kind(), SSEParseError::Case::eventTooLarge);
        tooLarge = true;
    }
    // Checked after a throw as well, since the events before the large one still count.
    EXPECT_EQ(got, GetParam().expected);
    EXPECT_EQ(tooLarge, GetParam().tooLarge);
}

// The joining line feeds count towards the limit: "123\n1234" is 3 + 1 + 4 = 8 and passes, while
// "1234\n1234" is 9 and does not. Ten empty data lines join to nine line feeds, which is also
// over. The last case has no closing blank line, so the error must come while the event is still
// open.
INSTANTIATE_TEST_SUITE_P(
    Table, SSEParserEventLimit,
    ::testing::Values(
        EventLimitCase{
            "one_line_at_the_limit", "data: 12345678\n\n", {{"message", "12345678"}}, false},
        EventLimitCase{"one_line_over", "data: 123456789\n\n", {}, true},
        EventLimitCase{"lines_joined_at_the_limit",
                       "data: 123\ndata: 1234\n\n",
                       {{"message", "123\n1234"}},
                       false},
        EventLimitCase{"line_feeds_count", "data: 1234\ndata: 1234\n\n", {}, true},
        EventLimitCase{"empty_lines_without_end",
                       "data\ndata\ndata\ndata\ndata\ndata\ndata\ndata\ndata\ndata\n",
                       {},
                       true},
        EventLimitCase{"many_events_each_under",
                       "data: 12345678\n\ndata: 12345678\n\ndata: 12345678\n\n",
                       {{"message", "12345678"}, {"message", "12345678"}, {"message", "12345678"}},
                       false},
        EventLimitCase{"events_before_the_large_one_come_out",
                       "data: a\n\ndata: 12345\ndata: 12345\n",
                       {{"message", "a"}},
                       true}),
    [](const auto& info) { return std::string(info.param.name); });

// The line is 17 bytes against a limit of 4, but it arrives with its line feed in the same call,
// so it is never held as an unterminated rest.
TEST(SSEParser, CompleteLineLongerThanTheLimitIsAccepted) {
    SSEParser parser(4);
    EXPECT_EQ(parser.feed("data: a long line\n\n"),
              (std::vector<SSEEvent>{{"message", "a long line"}}));
}

TEST(RepairUTF8, KeepsValidAndReplacesEachInvalidSequence) {
    struct Case {
        std::string in, out;
    };
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    // A byte that cannot continue a valid sequence is replaced on its own, so the surrogate ED A0
    // 80 gives three replacements. E3 81 is a correct beginning that lacks its last byte, so the
    // two together give one, and the "x" after them is kept.
    for (const auto& c : std::vector<Case>{
             {"plain", "plain"},
             {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
             {"\xC0\xAF", r + r},                  // overlong
             {"\xED\xA0\x80", r + r + r},          // surrogate
             {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
             {"\xE3\x81"
              "x",
              r + "x"},  // cut short
         }) {
        EXPECT_EQ(UnicodeText::repairUTF8(c.in), c.out);
    }
}

}  // namespace
}  // namespace veltrimora
