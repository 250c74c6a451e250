/*
 * Checks how HubProcess explains the end of a hub: which part of its log is read, how that is
 * shortened for display, which reason is derived from the exit and the log, and how the reason is
 * worded for the user. It also covers the pid file that names the process holding the lock. The
 * tables call static functions directly with literal input and start no hub; files are needed only
 * for the log and pid tests, which write them to a temporary folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "kit/hub/hub_process.hpp"
#include "kit/hub/tests/temp_folder.hpp"

namespace veltrimora {
namespace {

using Reason = HubProcess::ExitInfo::Reason;

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

struct TailCase {
    std::string name;
    std::string text;
    // The line limit counts lines, the other two count characters; a cut line includes its
    // ellipsis in its length.
    std::size_t maxLines, maxLineLength, maxTotal;
    std::string expected;
};

class TailLinesTest : public ::testing::TestWithParam<TailCase> {};

TEST_P(TailLinesTest, KeepsTheLastLinesWithinTheLimits) {
    const TailCase& c = GetParam();
    EXPECT_EQ(HubProcess::tailLines(c.text, c.maxLines, c.maxLineLength, c.maxTotal), c.expected);
}

// Twenty lines of 300 characters each, from 'a' to 't', so the letters left in the result show
// which lines were kept.
std::string twentyLongLines() {
    std::string text;
    for (char c = 'a'; c < 'a' + 20; ++c)
        text += std::string(300, c) + "\n";
    return text;
}

// A line cut to the limit of 200: 199 characters and the ellipsis.
const std::string cut199(char c) {
    return std::string(199, c) + "…";
}

// In TwentyLongLines a fourth line would make 803 characters, over the limit of 700. Blank lines
// are dropped, and trimming covers the ideographic and the no-break space. A line of exactly 3
// characters stays whole under a limit of 3, while one of 4 keeps 2 and the ellipsis. When a
// single line exceeds the total, its last characters are kept without an ellipsis.
INSTANTIATE_TEST_SUITE_P(
    Cases, TailLinesTest,
    ::testing::Values(
        // Six lines cut to 200 characters would be 1205 long: the oldest go until 602 remain.
        TailCase{"TwentyLongLines", twentyLongLines(), 6, 200, 700,
                 cut199('r') + "\n" + cut199('s') + "\n" + cut199('t')},
        TailCase{"OneHugeLine", std::string(5000, 'x'), 6, 200, 700, cut199('x')},
        TailCase{"BlankLinesCarriageReturnsAndSpace",
                 "  first \r\n\r\n\t\u3000second\u00A0\r  \nthird", 6, 200, 700,
                 "first\nsecond\nthird"},
        TailCase{"OnlyTheLastLines", "1\n2\n3\n4\n5\n6\n7\n8\n", 6, 200, 700, "3\n4\n5\n6\n7\n8"},
        // Characters, not bytes: a decomposed é is one character, kana are one each.
        TailCase{"CountsCharacters", "e\u0301e\u0301e\u0301\nハブハブ", 6, 3, 700,
                 "e\u0301e\u0301e\u0301\nハブ…"},
        TailCase{"LastCharactersOfOneLongLine", "abcdefghijklmnop", 6, 100, 5, "lmnop"},
        TailCase{"Nothing", " \n\r\n\t", 6, 200, 700, ""}),
    [](const auto& info) { return info.param.name; });

struct ClassifyCase {
    std::string name;
    std::int32_t status;
    bool signaled;
    std::string log;
    Reason expected;
};

class ClassifyExitTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyExitTest, FirstMatchWins) {
    const ClassifyCase& c = GetParam();
    // 47999 is the port and 4242 the lock holder's pid. Each may appear only in the reason it
    // belongs to.
    EXPECT_EQ(HubProcess::classifyExit(c.status, c.signaled, c.log, 47999, 4242), c.expected);
}

// The lock phrase counts only with exit status 0 and no signal; otherwise the remaining rules
// decide. The port phrases count whatever the status or signal, but are tried after the lock.
// Address already in use is error 48 on macOS and 98 on Linux, and both are recognized.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifyExitTest,
    ::testing::Values(
        ClassifyCase{"LockHeld", 0, false, "hub: another hub is already running\n",
                     Reason::lockHeld(4242)},
        ClassifyCase{"AlreadyRunningWithFailureStatus", 1, false, "already running",
                     Reason::crashed()},
        ClassifyCase{"AlreadyRunningWhenSignaled", 0, true, "already running", Reason::crashed()},
        ClassifyCase{"LockPhraseBeatsPortPhrase", 0, false, "already running; port in use",
                     Reason::lockHeld(4242)},
        ClassifyCase{"TracebackWithBothPortPhrases", 1, false,
                     "Traceback...\nOSError: [Errno 48] Address already in use\n",
                     Reason::portInUse(47999)},
        ClassifyCase{"LinuxErrno", 1, false, "[Errno 98] Address already in use",
                     Reason::portInUse(47999)},
        ClassifyCase{"PortPhraseWithSuccessStatus", 0, false, "port in use",
                     Reason::portInUse(47999)},
        ClassifyCase{"PortPhraseWhenSignaled", 9, true, "[Errno 48]", Reason::portInUse(47999)},
        ClassifyCase{"Crash", 3, false, "Traceback: boom", Reason::crashed()},
        ClassifyCase{"Silent", 0, false, "", Reason::crashed()}),
    [](const auto& info) { return info.param.name; });

TEST(ExitInfoTest, MessagesForTheUser) {
    using Info = HubProcess::ExitInfo;
    const std::string lockTail =
        "が同じ置き場（hub.lock）を使っていて起こせません。古いハブが残っていれば止めてください"
        "（PC を再起動しても止まります）";
    EXPECT_EQ((Info{0, false, Reason::lockHeld(812), ""}).message(),
              "別のハブ（PID 812）" + lockTail);
    // Without a known pid the parenthesis is left out altogether instead of showing a placeholder.
    EXPECT_EQ((Info{0, false, Reason::lockHeld(std::nullopt), ""}).message(),
              "別のハブ" + lockTail);
    EXPECT_EQ((Info{1, false, Reason::portInUse(47810), ""}).message(),
              "127.0.0.1:47810 をほかのアプリが使っていて、ハブが待ち受けできません。"
              "そのアプリを終了してください");
    // The same number field is worded as a signal here and as an exit code below, depending on the
    // signaled flag.
    EXPECT_EQ((Info{9, true, Reason::crashed(), ""}).message(),
              "ハブが止められました（シグナル 9）");
    EXPECT_EQ((Info{3, false, Reason::crashed(), ""}).message(),
              "ハブが落ちました（終了コード 3）");
}

TEST(ReadLogTailTest, ReadsOnlyThisRunsOutput) {
    testing::TempFolder temp;
    auto log = temp.path() / "hub-stdio.log";
    // The older text holds a port phrase on purpose: if it were read along, the new run's end
    // would be put down to a busy port.
    const std::string earlier = "old run: Address already in use\n";
    testing::writeText(log, earlier + "this run\n");
    EXPECT_EQ(HubProcess::readLogTail(log, earlier.size()), "this run\n");
    // "this run\n" is 9 bytes, so this offset is exactly the end of the file.
    EXPECT_EQ(HubProcess::readLogTail(log, earlier.size() + 9), "");  // nothing new
    EXPECT_EQ(HubProcess::readLogTail(log, HubProcess::noLog), "");
    EXPECT_EQ(HubProcess::readLogTail(temp.path() / "missing.log", 0), "");
}

TEST(ReadLogTailTest, KeepsTheLast8192BytesAndRepairsACutCharacter) {
    testing::TempFolder temp;
    auto log = temp.path() / "hub-stdio.log";
    // 3-byte characters: 8192 bytes from the end starts on the last two bytes of one.
    const std::string text = repeat("あ", 3000);
    testing::writeText(log, text);
    std::string tail = HubProcess::readLogTail(log, 0);
    // The 9000 bytes are cut at 808, which is 3 * 269 + 1, so two stray bytes come first and each
    // becomes its own replacement character. The other 8190 bytes are 2730 whole characters. The
    // limit applies to the bytes read: the repaired text is slightly longer.
    EXPECT_EQ(tail, "\uFFFD\uFFFD" + repeat("あ", 2730));
    // A run that began within the last 8192 bytes is read from its start.
    EXPECT_EQ(HubProcess::readLogTail(log, text.size() - 30), repeat("あ", 10));
}

struct PIDFileCase {
    std::string name;
    std::string text;
    std::optional<std::int32_t> expected;
};

class ReadPIDFileTest : public ::testing::TestWithParam<PIDFileCase> {};

// Parsing only: a negative number is returned as it stands, so callers have to check the range
// before they use it as a pid.
TEST_P(ReadPIDFileTest, ParsesATrimmedSignedNumber) {
    testing::TempFolder temp;
    testing::writeText(temp.path() / "hub.pid", GetParam().text);
    EXPECT_EQ(HubProcess::readPIDFile(temp.path() / "hub.pid"), GetParam().expected);
}

// The whole trimmed text must be one number that fits in 32 signed bits; 2147483648 is one too
// many and gives nothing instead of wrapping round.
INSTANTIATE_TEST_SUITE_P(Cases, ReadPIDFileTest,
                         ::testing::Values(PIDFileCase{"Plain", "1234", 1234},
                                           PIDFileCase{"WithLineBreaks", "\r\n 1234 \n\n", 1234},
                                           PIDFileCase{"UnicodeSpace", "\u3000 77\u00A0\n", 77},
                                           PIDFileCase{"Plus", "+88", 88},
                                           PIDFileCase{"Minus", "-88", -88},
                                           PIDFileCase{"Largest", "2147483647", 2147483647},
                                           PIDFileCase{"TooLarge", "2147483648", std::nullopt},
                                           PIDFileCase{"Empty", " \n", std::nullopt},
                                           PIDFileCase{"SignOnly", "+", std::nullopt},
                                           PIDFileCase{"Words", "12 34", std::nullopt},
                                           PIDFileCase{"NotUTF8", "12\xff", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

TEST(LockHolderTest, NamesOnlyALiveProcessOtherThanTheChild) {
    testing::TempFolder temp;
    auto file = temp.path() / "hub.pid";
    EXPECT_EQ(HubProcess::lockHolderPID(file, 99), std::nullopt);  // no file
    // The test's own process serves as one that is certain to be alive.
    testing::writeText(file, std::to_string(::getpid()) + "\n");
    EXPECT_EQ(HubProcess::lockHolderPID(file, 99), ::getpid());
    // A pid file naming the child itself says nothing about another hub, even though that process
    // is alive.
    EXPECT_EQ(HubProcess::lockHolderPID(file, ::getpid()), std::nullopt);
    // Process 1 exists, so a check for life alone would accept it; it has to be ruled out by its
    // number.
    testing::writeText(file, "1");
    EXPECT_EQ(HubProcess::lockHolderPID(file, 99), std::nullopt);
    testing::writeText(file, "2147483647");  // beyond any pid the kernel hands out
    EXPECT_EQ(HubProcess::lockHolderPID(file, 99), std::nullopt);
}

}  // namespace
}  // namespace veltrimora
