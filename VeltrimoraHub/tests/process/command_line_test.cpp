// The program's command line: its own options answer without starting anything, an option it
// does not know is refused with the usage, and Qt's own options still reach Qt.

#include <signal.h>

#include <gtest/gtest.h>

#include "VeltrimoraHub/tests/process/app_harness.hpp"

namespace veltrimora::app_test {
namespace {

struct OptionCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    // On standard output with nothing on standard error, else the reverse.
    bool answersOnOutput;
    std::string begins;        // what the answer begins with
    std::string alsoMentions;  // further text in the answer, or empty
};

class CommandLineOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(CommandLineOption, AnswersAndEndsWithoutStartingAnything) {
    const OptionCase& c = GetParam();
    AppUser user;
    auto program = user.launchWith(c.arguments);
    ASSERT_EQ(program->wait(guardDeadline()), c.status) << program->errors();
    const std::string answer = c.answersOnOutput ? program->output() : program->errors();
    const std::string other = c.answersOnOutput ? program->errors() : program->output();
    EXPECT_EQ(answer.rfind(c.begins, 0), 0u) << answer;
    EXPECT_NE(answer.find(c.alsoMentions), std::string::npos) << answer;
    EXPECT_EQ(other, "");
    // No lock, no state files, no hub folder: nothing ran.
    EXPECT_FALSE(fs::exists(user.dataFolder())) << answer;
}

const std::string usage = "usage: veltrimora-hub";

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineOption,
    ::testing::Values(
        OptionCase{"Help", {"--help"}, 0, true, usage, "--version"},
        OptionCase{"ShortHelp", {"-h"}, 0, true, usage, "--help, -h"},
        OptionCase{"Version", {"--version"}, 0, true, "veltrimora-hub ", "."},
        OptionCase{"HelpAfterAQtOption", {"-platform", "offscreen", "--help"}, 0, true, usage, ""},
        OptionCase{"Unknown",
                   {"--verbose"},
                   2,
                   false,
                   "veltrimora-hub: unknown option: --verbose\n" + usage,
                   ""},
        OptionCase{"UnknownAfterAQtOption",
                   {"-platform", "offscreen", "-x"},
                   2,
                   false,
                   "veltrimora-hub: unknown option: -x\n" + usage,
                   ""},
        OptionCase{"AStrayArgument",
                   {"pairing.json"},
                   2,
                   false,
                   "veltrimora-hub: unknown option: pairing.json\n",
                   usage},
        // An answer never hides what the program does not understand, wherever it stands.
        OptionCase{"UnknownAfterVersion",
                   {"--version", "--bogus"},
                   2,
                   false,
                   "veltrimora-hub: unknown option: --bogus\n" + usage,
                   ""},
        OptionCase{"UnknownBeforeHelp",
                   {"-x", "--help"},
                   2,
                   false,
                   "veltrimora-hub: unknown option: -x\n" + usage,
                   ""},
        OptionCase{"UnknownBetweenQtOptionsAndHelp",
                   {"-platform", "offscreen", "stray", "-reverse", "--help"},
                   2,
                   false,
                   "veltrimora-hub: unknown option: stray\n" + usage,
                   ""},
        // The toolkit takes its options with two dashes too, and some with "=".
        OptionCase{"VersionAmongQtOptions",
                   {"--platform", "offscreen", "-style=Fusion", "-reverse", "--version"},
                   0,
                   true,
                   "veltrimora-hub ",
                   "."},
        // An option that wants a value and has none is not the toolkit's.
        OptionCase{"QtOptionWithoutItsValue",
                   {"--version", "-platform"},
                   2,
                   false,
                   "veltrimora-hub: unknown option: -platform\n" + usage,
                   ""}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

TEST(CommandLine, TheVersionIsTheBuildsOwn) {
    AppUser user;
    auto program = user.launchWith({"--version"});
    ASSERT_EQ(program->wait(guardDeadline()), 0);
    EXPECT_EQ(program->output(), std::string("veltrimora-hub ") + VELTRIMORA_VERSION + "\n");
}

// -platform goes to Qt, which runs the application on the platform named.
TEST(CommandLine, QtsOwnOptionsReachQt) {
    if (auto why = sessionUnavailable()) GTEST_SKIP() << *why;
    if (auto why = fixedPortsUnavailable()) GTEST_SKIP() << *why;
    AppUser user;
    auto app = user.launchWith({"-platform", "minimal"});
    const auto status = waitForJSON(
        user.dataFolder() / "status.json",
        [](const Json& s) { return s.value("listening", false); }, guardDeadline());
    ASSERT_TRUE(status) << app->errors();
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(guardDeadline()), 0) << app->errors();
    EXPECT_EQ(app->errors().find("unknown option"), std::string::npos) << app->errors();
}

}  // namespace
}  // namespace veltrimora::app_test
