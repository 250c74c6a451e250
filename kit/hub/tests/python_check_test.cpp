/*
 * Runs HubProcess::checkPython on throwaway shell scripts, so that exit codes, signals, timeouts
 * and error text can be staged without a faulty Python. The fixture writes a script and starts it
 * with a fixed environment, while a table pairs script bodies with expected verdicts. A second
 * table passes text straight to pythonDetail, which needs no process. One test runs the real
 * /usr/bin/python3 and depends on the machine having it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>

#include "kit/hub/hub_process.hpp"
#include "kit/hub/tests/temp_folder.hpp"

namespace veltrimora {

// GoogleTest finds this by argument-dependent lookup, which would miss it inside the unnamed
// namespace below.
void PrintTo(const HubProcess::PythonStatus& status, std::ostream* out) {
    *out << "PythonStatus{" << static_cast<int>(status.kind) << ", " << status.status << ", \""
         << status.detail << "\"}";
}

namespace {

using namespace std::chrono_literals;
using PythonStatus = HubProcess::PythonStatus;

// Stand-in interpreters: small shell scripts that behave like a Python that works or fails.
class PythonCheckTest : public ::testing::Test {
protected:
    std::filesystem::path interpreter(const std::string& body) {
        // The counter gives each script its own name, so a test can make several without
        // overwriting an earlier one.
        auto path = temp.path() / ("python-" + std::to_string(++count));
        testing::writeText(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0700);
        return path;
    }
    PythonStatus check(const std::string& body, Seconds timeout = 30s) {
        // PATH is the only variable passed: it lets the scripts find sleep, and the
        // ArgumentsAndEnvironment case relies on HOME being absent.
        return HubProcess::checkPython(interpreter(body), Environment{{"PATH", "/usr/bin:/bin"}},
                                       timeout);
    }

    testing::TempFolder temp;
    int count = 0;
};

struct Verdict {
    const char* name;
    std::string body;
    PythonStatus expected;
};

void PrintTo(const Verdict& c, std::ostream* out) {
    *out << c.name;
}

// WithParamInterface adds just the parameter; TestWithParam would bring in a second
// ::testing::Test base.
class PythonVerdictTest : public PythonCheckTest, public ::testing::WithParamInterface<Verdict> {};

TEST_P(PythonVerdictTest, SortsTheOutcome) {
    EXPECT_EQ(check(GetParam().body), GetParam().expected);
}

const std::string longLine(500, 'x');

// A tools message decides the verdict even when a signal ended the script; without one, the signal
// number becomes the status, 11 for SEGV. In FirstLineWithText the empty and blank lines are
// skipped, the third is trimmed to "bad magic number" and "more" is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, PythonVerdictTest,
    ::testing::Values(
        Verdict{"Runs", "echo noise >&2; exit 0", PythonStatus::ok()},
        Verdict{"License", "echo 'agree first' >&2; exit 69", PythonStatus::licenseNotAccepted()},
        Verdict{
            "ToolsPathMessage",
            "echo 'xcrun: error: invalid active developer path (/x), missing xcrun' >&2; exit 1",
            PythonStatus::missingTools()},
        Verdict{"NoToolsMessage",
                "echo 'No developer tools were found, requesting install' >&2; exit 2",
                PythonStatus::missingTools()},
        // The exact spelling counts.
        Verdict{"OtherCase", "echo 'no developer tools were found' >&2; exit 1",
                PythonStatus::broken(1, "no developer tools were found")},
        Verdict{"SignaledWithToolsMessage",
                "echo 'invalid active developer path' >&2; kill -SEGV $$",
                PythonStatus::missingTools()},
        Verdict{"Signaled", "kill -SEGV $$", PythonStatus::broken(11, "")},
        Verdict{"NoText", "exit 5", PythonStatus::broken(5, "")},
        Verdict{"FirstLineWithText",
                "printf '\\n   \\n  \\t bad magic number  \\nmore\\n' >&2; exit 1",
                PythonStatus::broken(1, "bad magic number")},
        Verdict{"LongLineCut", "echo " + longLine + " >&2; exit 1",
                PythonStatus::broken(1, std::string(200, 'x'))},
        Verdict{"ArgumentsAndEnvironment",
                "[ $# -eq 2 ] && [ \"$1\" = -c ] && [ -z \"$2\" ] && [ -z \"$HOME\" ] && exit 0; "
                "exit 9",
                PythonStatus::ok()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PythonCheckTest, AnInterpreterThatCannotRunOrAnswerIsBroken) {
    const PythonStatus notRunning = PythonStatus::broken(-1, "起こせない・答えない");
    EXPECT_EQ(HubProcess::checkPython(temp.path() / "missing", {}, 30s), notRunning);
    // exec puts sleep in the shell's own process, so killing that process leaves no separate sleep
    // behind.
    EXPECT_EQ(check("exec sleep 30", 200ms), notRunning);
}

TEST_F(PythonCheckTest, TheToolsProbeGuardsOnlyTheSystemInterpreter) {
    int probes = 0;
    auto noTools = [&] {
        ++probes;
        return false;
    };
    EXPECT_EQ(HubProcess::checkPython("/usr/bin/python3", {}, 30s, noTools),
              PythonStatus::missingTools());
    EXPECT_EQ(probes, 1);
    // The probe would still answer false here, so ok with an unchanged count shows that it was not
    // asked about this path.
    EXPECT_EQ(HubProcess::checkPython(interpreter("exit 0"), {}, 30s, noTools), PythonStatus::ok());
    EXPECT_EQ(probes, 1);
}

TEST_F(PythonCheckTest, LinuxHasNoToolsStepAndChecksTheRealInterpreter) {
    EXPECT_FALSE(HubProcess::platformToolsProbe());
    EXPECT_TRUE(HubProcess::hasDeveloperTools());
    EXPECT_EQ(HubProcess::checkPython("/usr/bin/python3", {}, 30s), PythonStatus::ok());
}

struct DetailCase {
    const char* name;
    std::string text;
    std::string detail;
};

void PrintTo(const DetailCase& c, std::ostream* out) {
    *out << c.name;
}

class PythonDetailTest : public ::testing::TestWithParam<DetailCase> {};

TEST_P(PythonDetailTest, TakesTheFirstLineWithText) {
    EXPECT_EQ(HubProcess::pythonDetail(GetParam().text), GetParam().detail);
}

// WideSpaces shows that multi-byte UTF-8 spaces are trimmed like ASCII ones, while InnerSpacesKept
// loses only its outer spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, PythonDetailTest,
    ::testing::Values(DetailCase{"Empty", "", ""}, DetailCase{"OnlyBlank", "\n \t\n\n", ""},
                      DetailCase{"WideSpaces", "\xE3\x80\x80 エラー \xC2\xA0\n", "エラー"},
                      DetailCase{"InnerSpacesKept", "  a  b  ", "a  b"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two hundred characters, not bytes: a Japanese line is cut after 200 of its letters.
TEST(PythonDetailCutTest, CutsByCharacters) {
    // Each letter takes three bytes in UTF-8, so 200 letters are 600 bytes; a cut at 200 bytes
    // would fall inside the 67th letter.
    std::string line;
    for (int i = 0; i < 300; ++i)
        line += "あ";
    std::string expected;
    for (int i = 0; i < 200; ++i)
        expected += "あ";
    EXPECT_EQ(HubProcess::pythonDetail(line + "\nnext"), expected);
}

}  // namespace
}  // namespace veltrimora
