/*
 * Exercises a box that offers one pairing code at a time and judges each try against it. Time is
 * passed into the calls, so expiry is tested without waiting. A wrong try leaves the code on offer
 * until the allowance is used up, while ok, expired and locked each take it away, after which
 * checks answer none until the next issue. The fixture scripts the codes, and the last tests look
 * at limits, random codes and comparison on their own.
 */
#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "e2e/pairing_payload.hpp"
#include "kit/api/pairing_code_box.hpp"

namespace veltrimora {
namespace {

using Verdict = PairingCodeBox::Verdict;
using Clock = PairingCodeBox::Clock;

const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1'700'000'000));

// A box whose codes come from a script, so every test knows the code on offer.
class PairingCodeBoxTest : public ::testing::Test {
  protected:
    // Each issue takes the front code, so a test can issue at most three times: front() on an
    // empty deque is undefined. Declared before the box, whose callback reads it, so it is built
    // first and destroyed last.
    std::deque<std::string> codes{"123456", "654321", "000042"};
    PairingCodeBox box{std::chrono::seconds(600), 5, [this] {
                           std::string next = codes.front();
                           codes.pop_front();
                           return next;
                       }};
};

TEST_F(PairingCodeBoxTest, NothingOnOfferAnswersNoneAndCountsNothing) {
    // Ten tries are twice the allowance of five, yet none of them answers locked.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(box.check("123456", t0), Verdict::none);
    box.issue(t0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(box.check("000000", t0), Verdict::wrong);
    EXPECT_EQ(box.check("123456", t0), Verdict::ok);
}

TEST_F(PairingCodeBoxTest, IssueGivesTheCodeWithItsExpiry) {
    PairingCodeBox::Code code = box.issue(t0);
    EXPECT_EQ(code, (PairingCodeBox::Code{"123456", t0 + std::chrono::seconds(600)}));
    EXPECT_EQ(box.activeCode(t0), code);
    EXPECT_EQ(box.activeCode(t0 + std::chrono::seconds(599)), code);
    // The lifetime is half-open: at 599 seconds the code still shows, at 600 it is gone.
    EXPECT_EQ(box.activeCode(t0 + std::chrono::seconds(600)), std::nullopt);
}

TEST_F(PairingCodeBoxTest, RightCodeIsSingleUse) {
    box.issue(t0);
    EXPECT_EQ(box.check("123456", t0 + std::chrono::seconds(599)), Verdict::ok);
    EXPECT_EQ(box.check("123456", t0 + std::chrono::seconds(599)), Verdict::none);
    // Asked at t0, well before the expiry, so only the successful check can explain the missing
    // code.
    EXPECT_EQ(box.activeCode(t0), std::nullopt);
}

TEST_F(PairingCodeBoxTest, ExpiresAtExactlyItsExpiryWithoutCountingAFailure) {
    box.issue(t0);
    EXPECT_EQ(box.check("999999", t0), Verdict::wrong);
    // Even the right code is too late at the expiry.
    EXPECT_EQ(box.check("123456", t0 + std::chrono::seconds(600)), Verdict::expired);
    // The expired answer comes once: that check removed the code, so the next one finds nothing.
    EXPECT_EQ(box.check("123456", t0 + std::chrono::seconds(600)), Verdict::none);
}

TEST_F(PairingCodeBoxTest, ExpiredCodeStaysHiddenUntilACheckNotices) {
    box.issue(t0);
    EXPECT_EQ(box.activeCode(t0 + std::chrono::seconds(700)), std::nullopt);
    // A clock set back makes it visible again: only a check removes it.
    EXPECT_TRUE(box.activeCode(t0).has_value());
}

TEST_F(PairingCodeBoxTest, FifthWrongTryLocksAndTakesTheCodeAway) {
    box.issue(t0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(box.check("000000", t0), Verdict::wrong) << i;
    // The try that uses up the allowance answers locked instead of wrong, so a caller sees four
    // wrong answers at most.
    EXPECT_EQ(box.check("000000", t0), Verdict::locked);
    EXPECT_EQ(box.check("123456", t0), Verdict::none);
    // After a lock a new issue starts with a full allowance.
    box.issue(t0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(box.check("000000", t0), Verdict::wrong) << i;
    EXPECT_EQ(box.check("654321", t0), Verdict::ok);
}

TEST_F(PairingCodeBoxTest, RightCodeAfterThreeWrongTriesResetsTheCount) {
    box.issue(t0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(box.check("000000", t0), Verdict::wrong);
    EXPECT_EQ(box.check("123456", t0), Verdict::ok);
    box.issue(t0);
    // Had the three earlier failures been carried over, the second try here would already lock, as
    // 3 + 2 = 5.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(box.check("000000", t0), Verdict::wrong) << i;
    EXPECT_EQ(box.check("000000", t0), Verdict::locked);
}

class PairingCodeBoxWrongForms : public PairingCodeBoxTest,
                                 public ::testing::WithParamInterface<std::string> {};
TEST_P(PairingCodeBoxWrongForms, CountAsWrongTries) {
    box.issue(t0);
    EXPECT_EQ(box.check(GetParam(), t0), Verdict::wrong);
    EXPECT_EQ(box.check("123456", t0), Verdict::ok);
}
// Near misses of 123456: too short, too long, padded, a full-width last digit, a trailing NUL and
// a wrong last digit. The explicit length 7 keeps the NUL in the string; a comparison that stopped
// at it would accept the code.
INSTANTIATE_TEST_SUITE_P(Table, PairingCodeBoxWrongForms,
                         ::testing::Values("12345", "1234567", "", "123456 ", " 123456",
                                           "12345\xef\xbc\x96", std::string("123456\0", 7),
                                           "123457"));

TEST_F(PairingCodeBoxTest, IssueReplacesTheCodeAndItsFailures) {
    box.issue(t0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(box.check("000000", t0), Verdict::wrong);
    box.issue(t0 + std::chrono::seconds(10));
    // This is the fifth wrong try in all but the first against the new code, so it must not lock.
    // With the three below it makes four, one short of the allowance.
    EXPECT_EQ(box.check("123456", t0), Verdict::wrong);  // the old code is gone
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(box.check("000000", t0), Verdict::wrong);
    // The lifetime runs from the second issue: 609 is past the first expiry at 600 but one second
    // before the new one at 610.
    EXPECT_EQ(box.check("654321", t0 + std::chrono::seconds(609)), Verdict::ok);
}

TEST_F(PairingCodeBoxTest, ClearDropsTheCodeAndTheFailures) {
    box.issue(t0);
    EXPECT_EQ(box.check("000000", t0), Verdict::wrong);
    box.clear();
    EXPECT_EQ(box.check("123456", t0), Verdict::none);
    EXPECT_EQ(box.activeCode(t0), std::nullopt);
    box.clear();
    // Getting the second scripted code shows that neither clear drew one from the source.
    EXPECT_EQ(box.issue(t0).code, "654321");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(box.check("000000", t0), Verdict::wrong);
    EXPECT_EQ(box.check("000000", t0), Verdict::locked);
    box.clear();
    EXPECT_EQ(box.check("000000", t0), Verdict::none);
}

TEST(PairingCodeBoxLimits, OneAllowedFailureLocksAtOnce) {
    PairingCodeBox box(std::chrono::seconds(600), 1, [] { return std::string("111111"); });
    box.issue(t0);
    EXPECT_EQ(box.check("222222", t0), Verdict::locked);
    EXPECT_EQ(box.ttl(), std::chrono::seconds(600));
    EXPECT_EQ(box.maxFailures(), 1);
}

// Among 200 draws about 0.02 equal pairs are expected (200 * 199 / 2 / 1,000,000), and the bound
// still lets nine repeats pass.
TEST(PairingCodeBoxRandom, CodesAreSixDigitsAndVary) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string code = PairingCodeBox::randomCode();
        EXPECT_TRUE(PairingPayload::isValidCode(code)) << code;
        seen.insert(code);
    }
    // 200 draws from a million values: a repeat-heavy source would show here.
    EXPECT_GT(seen.size(), 190u);
}

TEST(PairingCodeBoxCompare, ComparesWholeTexts) {
    EXPECT_TRUE(PairingCodeBox::constantTimeEqual("", ""));
    EXPECT_TRUE(PairingCodeBox::constantTimeEqual("012345", "012345"));
    // The differences sit at the last place, at the first and in the length, so a comparison that
    // skips either end or stops at the shorter text fails.
    EXPECT_FALSE(PairingCodeBox::constantTimeEqual("012345", "012346"));
    EXPECT_FALSE(PairingCodeBox::constantTimeEqual("012345", "112345"));
    EXPECT_FALSE(PairingCodeBox::constantTimeEqual("01234", "012345"));
    EXPECT_FALSE(PairingCodeBox::constantTimeEqual("", "0"));
}

}  // namespace
}  // namespace veltrimora
