/*
 * Checks how push tokens, platform names and environment names are brought into one form, using
 * tables of inputs and expected results run through parameterized tests. For tokens, nullopt as
 * the expected value means refused, and the platform picks the rule: long hex for APNs, a wider
 * character set for the exact name "fcm". The name tables expect a default in place of a refusal,
 * so an unknown name still gives a usable value.
 */
#include "kit/api/push_tokens.hpp"

#include <gtest/gtest.h>

namespace veltrimora {
namespace {

// Half letters, half digits: upper() turns it into 32 "A" and 32 "7", so lowering it again is a
// visible change.
const std::string kHex64 = std::string(32, 'a') + std::string(32, '7');

// Made of a valid hex digit, so length alone decides whether the token passes.
std::string hexDigits(std::size_t count) {
    return std::string(count, 'c');
}

struct TokenCase {
    const char* name;
    std::optional<std::string> platform;
    std::string token;
    std::optional<std::string> expected;
};
void PrintTo(const TokenCase& c, std::ostream* os) {
    *os << c.name;
}

std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class NormalizeToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(NormalizeToken, CleansOrRefuses) {
    const TokenCase& c = GetParam();
    std::optional<std::string_view> platform;
    // The view points into the test parameter, which outlives the call.
    if (c.platform) platform = *c.platform;
    EXPECT_EQ(PushTokens::normalizeToken(c.token, platform), c.expected);
}

// Exactly 20 characters, the shortest length accepted, including the permitted marks "-", ":" and
// "_".
const std::string kFcm20 = "abcDEF0123456789-:_x";

// Accepted lengths are even: 65 is refused though 64 and 66 pass, and 200 is the longest. Trimming
// covers tabs, U+00A0 and U+3000, but not a line break or the zero-width U+200B. "FCM" in capitals
// falls under the APNs rule, where the doubled 40-character token fails.
INSTANTIATE_TEST_SUITE_P(
    Apns, NormalizeToken,
    ::testing::Values(
        TokenCase{"UpperCaseWithLeadingSpaceIsLowered", std::nullopt, " " + upper(kHex64), kHex64},
        TokenCase{"NamedApns", "apns", kHex64, kHex64},
        TokenCase{"TabsAndWideSpacesTrimmed", "apns", "\t\xE3\x80\x80" + kHex64 + "\xC2\xA0\t",
                  kHex64},
        TokenCase{"LineBreakRefused", "apns", kHex64 + "\n", std::nullopt},
        TokenCase{"ZeroWidthSpaceIsNotBlank", "apns", "\xE2\x80\x8B" + kHex64, std::nullopt},
        TokenCase{"InnerSpaceRefused", "apns", kHex64.substr(0, 32) + " " + kHex64.substr(32),
                  std::nullopt},
        TokenCase{"SixtyThreeDigits", "apns", hexDigits(63), std::nullopt},
        TokenCase{"SixtyFiveDigits", "apns", hexDigits(65), std::nullopt},
        TokenCase{"SixtySixDigits", "apns", hexDigits(66), hexDigits(66)},
        TokenCase{"TwoHundredDigits", "apns", hexDigits(200), hexDigits(200)},
        TokenCase{"TwoHundredOneDigits", "apns", hexDigits(201), std::nullopt},
        TokenCase{"TwoHundredTwoDigits", "apns", hexDigits(202), std::nullopt},
        TokenCase{"NotHex", "apns", hexDigits(62) + "gg", std::nullopt},
        TokenCase{"Empty", std::nullopt, "", std::nullopt},
        TokenCase{"CapitalFcmUsesApnsRules", "FCM", kFcm20 + kFcm20, std::nullopt},
        TokenCase{"OtherNameUsesApnsRules", "1", kHex64, kHex64}),
    [](const auto& info) { return std::string(info.param.name); });

// Lengths run from 20 to 4096: substr(1) leaves 19 and is refused, as is 4097. Blanks are trimmed
// here too, but case is kept because it is part of an FCM token.
INSTANTIATE_TEST_SUITE_P(
    Fcm, NormalizeToken,
    ::testing::Values(TokenCase{"TwentyCharacters", "fcm", kFcm20, kFcm20},
                      TokenCase{"NineteenCharacters", "fcm", kFcm20.substr(1), std::nullopt},
                      TokenCase{"TrimmedNotLowered", "fcm", " " + kFcm20 + "\t", kFcm20},
                      TokenCase{"Dot", "fcm", kFcm20 + ".", std::nullopt},
                      TokenCase{"Slash", "fcm", kFcm20 + "/x", std::nullopt},
                      TokenCase{"LongestAccepted", "fcm", std::string(4096, 'Z'),
                                std::string(4096, 'Z')},
                      TokenCase{"TooLong", "fcm", std::string(4097, 'Z'), std::nullopt},
                      TokenCase{"NonAsciiLetter", "fcm", kFcm20 + "\xC3\xA9", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct NameCase {
    std::optional<std::string> input;
    std::string expected;
};
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.input.value_or("(none)");
}

class NormalizePlatform : public ::testing::TestWithParam<NameCase> {};

// The match is exact, without trimming or lowering: " fcm" and "FCM" both become "apns", as do an
// empty and an absent name.
TEST_P(NormalizePlatform, OnlyExactFcmIsFcm) {
    std::optional<std::string_view> input;
    if (GetParam().input) input = *GetParam().input;
    EXPECT_EQ(PushTokens::normalizePlatform(input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Names, NormalizePlatform,
                         ::testing::Values(NameCase{std::nullopt, "apns"}, NameCase{"fcm", "fcm"},
                                           NameCase{"FCM", "apns"}, NameCase{" fcm", "apns"},
                                           NameCase{"apns", "apns"}, NameCase{"", "apns"}));

class NormalizeEnv : public ::testing::TestWithParam<NameCase> {};

// "sandbox" and "development" give development; everything else in the table, even "Development"
// with a capital, falls back to production.
TEST_P(NormalizeEnv, SandboxMeansDevelopment) {
    std::optional<std::string_view> input;
    if (GetParam().input) input = *GetParam().input;
    EXPECT_EQ(PushTokens::normalizeEnv(input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NormalizeEnv,
    ::testing::Values(NameCase{"sandbox", "development"}, NameCase{"development", "development"},
                      NameCase{"Development", "production"}, NameCase{"production", "production"},
                      NameCase{"staging", "production"}, NameCase{std::nullopt, "production"}));

}  // namespace
}  // namespace veltrimora
