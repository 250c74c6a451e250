/*
 * Pins down how text is repaired, trimmed and shortened when it is held as UTF-8 bytes that may be
 * damaged or cut. Each table gives an input and the exact bytes expected back, so a change in any
 * single byte fails. The two trimming tests share one case type and differ in whether line breaks
 * count as space. The two shortening tests share one rule, that a character the reader sees as one
 * is never split, but one limits characters and the other bytes.
 */
#include "kit/support/unicode_text.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "e2e/hex.hpp"

namespace veltrimora {
namespace {

struct RepairCase {
    // A std::string rather than a C string, so that a case can contain a zero byte.
    std::string input;
    std::string expected;
};

// GoogleTest finds this by argument lookup when it prints a parameter. Hexadecimal keeps the
// output readable for input that is not valid UTF-8.
void PrintTo(const RepairCase& c, std::ostream* out) {
    *out << Hex::encode(toBytes(c.input));
}

class RepairUTF8Test : public ::testing::TestWithParam<RepairCase> {};

TEST_P(RepairUTF8Test, ReplacesEachMaximalInvalidSubsequence) {
    EXPECT_EQ(UnicodeText::repairUTF8(GetParam().input), GetParam().expected);
}

// U+FFFD, the replacement character, in UTF-8.
const std::string fffd = "\xEF\xBF\xBD";

// The number of replacements is the point of these cases. E3 81 could begin a character, so the
// pair gives one. ED may not be followed by A0, nor F4 by 90, so there each byte stands alone:
// three and four replacements. The last case passes its length of 5 because a literal would
// otherwise end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, RepairUTF8Test,
    ::testing::Values(RepairCase{"plain ascii", "plain ascii"},
                      RepairCase{"\xE3\x81\x82\xF0\x9F\x98\x80", "\xE3\x81\x82\xF0\x9F\x98\x80"},
                      // A cut through a three-byte character at the start of a kept tail.
                      RepairCase{"\x81\x82z", fffd + fffd + "z"},
                      // A truncated sequence is one replacement, and the next byte is kept.
                      RepairCase{"a\xE3\x81z", "a" + fffd + "z"},
                      RepairCase{"\xC0\xAF", fffd + fffd},             // overlong "/"
                      RepairCase{"\xED\xA0\x80", fffd + fffd + fffd},  // a surrogate
                      RepairCase{"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
                      RepairCase{"\xFF", fffd}, RepairCase{"end\xF0\x9F\x98", "end" + fffd},
                      RepairCase{std::string("nul\0x", 5), std::string("nul\0x", 5)}));

// Also used by TrimNewlinesTest below.
struct TrimCase {
    std::string input;
    std::string expected;
};

void PrintTo(const TrimCase& c, std::ostream* out) {
    *out << Hex::encode(toBytes(c.input));
}

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, RemovesHorizontalSpaceOnly) {
    EXPECT_EQ(UnicodeText::trimHorizontalSpace(GetParam().input), GetParam().expected);
}

// Unicode spaces such as U+3000 and the no-break space U+00A0 go, but CR, LF and the line
// separator U+2028 stay and shield a space in front of them. Broken bytes are kept: in the case
// with C2 before a final space, only the space is removed.
INSTANTIATE_TEST_SUITE_P(Cases, TrimTest,
                         ::testing::Values(TrimCase{"  a b  ", "a b"},
                                           TrimCase{"\t\xE3\x80\x80x\xC2\xA0", "x"},
                                           TrimCase{"\xE2\x80\x83x\xE2\x80\xAF", "x"},
                                           TrimCase{"\rx\r", "\rx\r"}, TrimCase{"   ", ""},
                                           TrimCase{"\xE1\x9A\x80x\xE2\x81\x9F", "x"},
                                           TrimCase{"\nx \xE2\x80\xA8", "\nx \xE2\x80\xA8"},
                                           TrimCase{" \xFFx\xC2 ", "\xFFx\xC2"}, TrimCase{"", ""}));

TEST(PrefixCharactersTest, CountsUserPerceivedCharacters) {
    // A limit beyond the text returns all of it, and a limit of 0 returns nothing.
    EXPECT_EQ(UnicodeText::prefixCharacters("abcdef", 3), "abc");
    EXPECT_EQ(UnicodeText::prefixCharacters("ab", 3), "ab");
    EXPECT_EQ(UnicodeText::prefixCharacters("ab", 0), "");
    // "が" written as "か" plus a combining mark stays whole.
    EXPECT_EQ(UnicodeText::prefixCharacters("\xE3\x81\x8B\xE3\x82\x99x", 1),
              "\xE3\x81\x8B\xE3\x82\x99");
    // A family emoji joined by zero-width joiners is one character.
    std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    // Five code points in 18 bytes, yet counted as 1.
    EXPECT_EQ(UnicodeText::prefixCharacters(family + "z", 1), family);
}

class TrimNewlinesTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimNewlinesTest, RemovesSpaceAndLineBreaks) {
    EXPECT_EQ(UnicodeText::trimWhitespaceAndNewlines(GetParam().input), GetParam().expected);
}

// Only the ends are trimmed; the blank line between a and b survives.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimNewlinesTest,
    ::testing::Values(TrimCase{"\n\r\n a\n\nb \t\v\f", "a\n\nb"},
                      // NEL, line separator, ideographic space, paragraph separator.
                      TrimCase{"\xC2\x85\xE2\x80\xA8x\xE3\x80\x80\xE2\x80\xA9", "x"},
                      // A zero-width space is no white space and stays.
                      TrimCase{"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"}, TrimCase{"\n\n", ""}));

struct BytePrefixCase {
    std::string text;
    // An upper bound: the result may be shorter when the next character does not fit whole.
    std::size_t maxBytes;
    std::string expected;
};

void PrintTo(const BytePrefixCase& c, std::ostream* out) {
    *out << Hex::encode(toBytes(c.text)) << " within " << c.maxBytes;
}

class PrefixWithinBytesTest : public ::testing::TestWithParam<BytePrefixCase> {};

TEST_P(PrefixWithinBytesTest, KeepsWholeCharactersOnly) {
    EXPECT_EQ(UnicodeText::prefixWithinBytes(GetParam().text, GetParam().maxBytes),
              GetParam().expected);
}

const std::string ka = "\xE3\x81\x8B";                        // か, 3 bytes
const std::string gaDecomposed = ka + "\xE3\x82\x99";         // か + combining mark, 6 bytes
const std::string flag = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5";  // regional indicators J P

// Two か need 6 bytes, so a limit of 5 keeps one, 3 bytes long. The decomposed が needs all 6: a
// limit of 5 gives nothing, although its base alone would fit. Each flag takes 8 bytes, so 12
// would reach halfway into the second one and the result stops at 8.
INSTANTIATE_TEST_SUITE_P(Cases, PrefixWithinBytesTest,
                         ::testing::Values(BytePrefixCase{"abc", 3, "abc"},
                                           BytePrefixCase{"abc", 2, "ab"},
                                           BytePrefixCase{"abc", 0, ""},
                                           BytePrefixCase{ka + ka, 5, ka},
                                           BytePrefixCase{ka, 2, ""},
                                           // The combining mark never leaves its base behind.
                                           BytePrefixCase{gaDecomposed + "x", 5, ""},
                                           BytePrefixCase{gaDecomposed + "x", 6, gaDecomposed},
                                           // A flag is one character of two code points.
                                           BytePrefixCase{flag + flag, 12, flag}));

}  // namespace
}  // namespace veltrimora
