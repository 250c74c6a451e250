/*
 * Checks the two texts the pairing panel works out, the grouped code and the time left, through
 * static functions that need no window.
 */
#include "VeltrimoraHub/pairing_panel.hpp"

#include <gtest/gtest.h>

namespace veltrimora {
namespace {

using Date = PairingPanel::Date;
using namespace std::chrono_literals;

// A fixed instant, so the results do not depend on the real clock.
const Date now = Date(std::chrono::seconds(1'700'000'000));

struct CodeCase {
    std::string code;
    std::string shown;
};

class CodeGrouping : public ::testing::TestWithParam<CodeCase> {};

TEST_P(CodeGrouping, SplitsSixCharactersIntoTwoGroups) {
    EXPECT_EQ(PairingPanel::groupedCode(GetParam().code), GetParam().shown);
}

// Other lengths stay as they are. The full-width code has six characters but 18 bytes in UTF-8, so
// characters must be counted, not bytes.
INSTANTIATE_TEST_SUITE_P(Codes, CodeGrouping,
                         ::testing::Values(CodeCase{"123456", "123 456"},
                                           CodeCase{"012345", "012 345"},
                                           CodeCase{"12345", "12345"},
                                           CodeCase{"1234567", "1234567"}, CodeCase{"", ""},
                                           CodeCase{"１２３４５６", "１２３ ４５６"}));

struct RemainingCase {
    std::chrono::duration<double> left;
    std::string shown;
};

class Remaining : public ::testing::TestWithParam<RemainingCase> {};

TEST_P(Remaining, CountsWholeSecondsDown) {
    const Date expiresAt = now + std::chrono::duration_cast<Date::duration>(GetParam().left);
    EXPECT_EQ(PairingPanel::remainingText(expiresAt, now), GetParam().shown);
}

// Fractions are dropped: 545.7 seconds become 545, which is 9 × 60 + 5, so 9:05. A time already
// past shows 0:00.
INSTANTIATE_TEST_SUITE_P(
    Times, Remaining,
    ::testing::Values(RemainingCase{600s, "あと 10:00"}, RemainingCase{545.7s, "あと 9:05"},
                      RemainingCase{65s, "あと 1:05"}, RemainingCase{0.9s, "あと 0:00"},
                      RemainingCase{0s, "あと 0:00"}, RemainingCase{-42s, "あと 0:00"}));

}  // namespace
}  // namespace veltrimora
