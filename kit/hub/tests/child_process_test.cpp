/*
 * Runs real programs, mainly /bin/sh scripts, through ChildProcess::run and compares what comes
 * back: an exit code or signal number with the kept error output, or nothing when the program
 * could not start or overran its limit. The parameterized suites pass one script per case to
 * shell(), while tests that need another program or environment call run directly. Two tests have
 * the script write a pid into a temporary folder, so that the process can be probed or killed
 * after the call has returned.
 */
#include "kit/hub/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "kit/hub/tests/temp_folder.hpp"

namespace veltrimora {
namespace ChildProcess {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// RunResult. Only the first 200 bytes of the error text are printed, to keep a failed comparison
// of a 16384-byte tail readable.
void PrintTo(const RunResult& result, std::ostream* out) {
    *out << "RunResult{" << result.status << ", " << result.signaled << ", \""
         << result.standardError.substr(0, 200) << "\"}";
}

}  // namespace ChildProcess

namespace {

using namespace std::chrono_literals;
using ChildProcess::RunResult;

const std::string fffd = "\xEF\xBF\xBD";
constexpr Seconds generous = 30s;

// Passing no environment lets the script inherit ours. An empty result means the shell did not
// start or overran the timeout; a script that merely fails still gives a result.
std::optional<RunResult> shell(const std::string& script, Seconds timeout = generous,
                               const ChildProcess::Waits& waits = {}) {
    return ChildProcess::run("/bin/sh", {"-c", script}, std::nullopt, timeout, waits);
}

struct ExitCase {
    const char* name;
    std::string script;
    RunResult expected;
};

void PrintTo(const ExitCase& c, std::ostream* out) {
    *out << c.name;
}

class RunExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(RunExitTest, ReportsHowTheProgramEnded) {
    EXPECT_EQ(shell(GetParam().script), GetParam().expected);
}

// Output on the standard output must not show up in the result, as ErrorTextKept checks. In
// InputIsEmpty, read meets the end of input at once, so it leaves the line empty and returns 1,
// while the script itself ends with the 0 of echo.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunExitTest,
    ::testing::Values(
        ExitCase{"Success", "exit 0", {0, false, ""}},
        ExitCase{"Failure", "exit 3", {3, false, ""}},
        ExitCase{"Status69", "exit 69", {69, false, ""}},
        ExitCase{"ErrorTextKept", "echo to-stdout; echo oops >&2; exit 1", {1, false, "oops\n"}},
        ExitCase{"Segfault", "kill -SEGV $$", {11, true, ""}},
        ExitCase{"Killed", "echo last >&2; kill -KILL $$", {9, true, "last\n"}},
        ExitCase{"InputIsEmpty", "read line; echo \"[$line] $?\" >&2", {0, false, "[] 1\n"}},
        ExitCase{"InvalidUTF8Repaired", "printf 'a\\377b' >&2", {0, false, "a" + fffd + "b"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The pattern runs over the 75 characters from '0' to 'z' and repeats only every 75 bytes, as 7
// and 75 share no factor. A tail cut a few bytes too early or too late therefore does not match.
// The python program below computes the same formula.
std::string asciiPattern(std::size_t size) {
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('0' + (i * 7) % 75);
    return text;
}

TEST(RunTest, KeepsExactlyTheLastBytesOfAMegabyteOfErrorOutput) {
    auto result = ChildProcess::run(
        "/usr/bin/python3",
        {"-c",
         "import sys; sys.stderr.write(''.join(chr(48 + i * 7 % 75) for i in range(1 << 20)))"},
        std::nullopt, generous);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 0);
    EXPECT_FALSE(result->signaled);
    // Of 1048576 bytes the first 1032192 are dropped and the last 16384 must remain.
    EXPECT_EQ(result->standardError, asciiPattern(1 << 20).substr((1 << 20) - 16384));
}

TEST(RunTest, ATailCutInsideACharacterStartsWithAReplacement) {
    // 3-byte characters: the last 16384 bytes begin with the final byte of one.
    auto result = ChildProcess::run(
        "/usr/bin/python3",
        {"-c", "import sys; sys.stderr.buffer.write(b'\\xe3\\x81\\x82' * 100000)"}, std::nullopt,
        generous);
    ASSERT_TRUE(result.has_value());
    // 16384 is 3 * 5461 + 1, so one stray byte comes first and becomes a single replacement
    // character, followed by 5461 whole characters.
    std::string expected = fffd;
    for (int i = 0; i < 16383 / 3; ++i)
        expected += "\xE3\x81\x82";
    EXPECT_EQ(result->standardError, expected);
}

TEST(RunTest, AGivenEnvironmentReplacesOurs) {
    ::setenv("VELTRIMORA_TEST_INHERITED", "inherited", 1);
    EXPECT_EQ(shell("echo \"$VELTRIMORA_TEST_INHERITED\" >&2")->standardError, "inherited\n");
    auto replaced =
        ChildProcess::run("/bin/sh", {"-c", "echo \"$ONLY|$VELTRIMORA_TEST_INHERITED|$HOME\" >&2"},
                          Environment{{"ONLY", "given"}}, generous);
    ASSERT_TRUE(replaced.has_value());
    // The two empty fields show that the given map is the whole environment and is not merged into
    // ours.
    EXPECT_EQ(replaced->standardError, "given||\n");
    ::unsetenv("VELTRIMORA_TEST_INHERITED");
}

TEST(RunTest, ProgramsThatCannotStartGiveNothing) {
    testing::TempFolder temp;
    testing::writeText(temp.path() / "not-executable", "#!/bin/sh\nexit 0\n");
    ::chmod((temp.path() / "not-executable").c_str(), 0600);
    // Three ways to fail at the start: no such file, a file without any execute permission, and a
    // folder. Each must give nothing, not a result with a made-up status.
    EXPECT_EQ(ChildProcess::run(temp.path() / "missing", {}, std::nullopt, generous), std::nullopt);
    EXPECT_EQ(ChildProcess::run(temp.path() / "not-executable", {}, std::nullopt, generous),
              std::nullopt);
    EXPECT_EQ(ChildProcess::run(temp.path(), {}, std::nullopt, generous), std::nullopt);
}

// A program that overruns its limit gives nothing and is gone afterwards: not running and
// not left as a zombie (both would answer a signal-0 probe).
class OverrunTest : public ::testing::TestWithParam<const char*> {
protected:
    testing::TempFolder temp;
};

TEST_P(OverrunTest, IsStoppedAndReaped) {
    auto pidFile = temp.path() / "pid";
    // The pid is written before the wait begins. exec then replaces the shell with sleep under the
    // same pid, so no separate sleep child is left behind, and a SIGTERM ignored by the trap stays
    // ignored across the exec.
    std::string script = "echo $$ > " + pidFile.string() + "; " + GetParam() + "; exec sleep 30";
    ChildProcess::Waits waits{200ms, 10s, 2s};
    EXPECT_EQ(shell(script, 300ms, waits), std::nullopt);
    std::string pidText = testing::readText(pidFile);
    ASSERT_FALSE(pidText.empty());
    pid_t pid = std::stoi(pidText);
    // The probe must fail with ESRCH: a zombie still has a process record, for which kill would
    // return 0.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

INSTANTIATE_TEST_SUITE_P(Cases, OverrunTest,
                         ::testing::Values(":",              // ends on SIGTERM
                                           "trap '' TERM"),  // needs SIGKILL
                         [](const auto& info) {
                             return info.index == 0 ? "Terminated" : "Killed";
                         });

TEST(RunTest, ADescendantHoldingTheOutputOpenDoesNotHoldTheCall) {
    testing::TempFolder temp;
    auto pidFile = temp.path() / "pid";
    ChildProcess::Waits waits{1s, 5s, 200ms};
    // The background sleep inherits the error stream and keeps it open for 30 seconds after the
    // shell has exited, so waiting for the end of that stream would hold the call just as long.
    auto result = shell("sleep 30 & echo $! > " + pidFile.string() + "; echo bye >&2; exit 5",
                        generous, waits);
    // The descendant is killed before the assertions, because a failing ASSERT returns from the
    // test and would leave it running.
    pid_t descendant = std::stoi(testing::readText(pidFile));
    ::kill(descendant, SIGKILL);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (RunResult{5, false, "bye\n"}));
}

}  // namespace
}  // namespace veltrimora
