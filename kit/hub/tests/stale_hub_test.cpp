#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "kit/hub/hub_process.hpp"
#include "kit/hub/tests/hub_fixture.hpp"

namespace veltrimora {
namespace {

namespace fs = std::filesystem;

// Folders named the way the cases need: the base, a link to it, and two script copies.
struct Places {
    testing::TempFolder temp;
    fs::path base = temp.path() / "hub";
    fs::path link = temp.path() / "link";
    fs::path script = temp.path() / "app" / "vorno_hub.py";
    fs::path copy = temp.path() / "elsewhere" / "vorno_hub.py";

    Places() {
        fs::create_directories(base);
        fs::create_directories(script.parent_path());
        fs::create_directories(copy.parent_path());
        fs::create_symlink(base, link);
        fs::copy_file(testing::standInHub(), script);
        fs::copy_file(testing::standInHub(), copy);
    }
};

struct OurHubCase {
    std::string name;
    // "{script}", "{copy}", "{base}" and "{link}" stand for the places.
    std::vector<std::string> arguments;
    std::optional<std::string> baseVariable;
    bool expected;
};

std::string fill(std::string text, const Places& places) {
    const std::pair<std::string, std::string> names[] = {{"{script}", places.script.string()},
                                                         {"{copy}", places.copy.string()},
                                                         {"{base}", places.base.string()},
                                                         {"{link}", places.link.string()}};
    for (const auto& [name, value] : names) {
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name))
            text.replace(at, name.size(), value);
    }
    return text;
}

class IsOurHubTest : public ::testing::TestWithParam<OurHubCase> {};

TEST_P(IsOurHubTest, RecognisesTheScriptOrItsNameWithTheSameBase) {
    Places places;
    std::vector<std::string> arguments;
    for (const std::string& argument : GetParam().arguments)
        arguments.push_back(fill(argument, places));
    Environment environment = {{"OTHER", "x"}};
    if (GetParam().baseVariable) {
        environment[HubProcess::baseEnvironmentKey] = fill(*GetParam().baseVariable, places);
    }
    EXPECT_EQ(HubProcess::isOurHub(arguments, environment, places.script, places.base),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsOurHubTest,
    ::testing::Values(
        OurHubCase{"ExactScript", {"/usr/bin/python3", "-B", "{script}"}, std::nullopt, true},
        OurHubCase{"CopyWithSameBase", {"/usr/bin/python3", "-B", "{copy}"}, "{base}", true},
        OurHubCase{"CopyWithBaseThroughALink", {"python3", "{copy}"}, "{link}", true},
        OurHubCase{"CopyWithTrailingSlash", {"python3", "{copy}"}, "{base}/", true},
        OurHubCase{"CopyWithDotDot", {"python3", "{copy}"}, "{base}/../hub", true},
        OurHubCase{"CopyWithOtherBase", {"python3", "{copy}"}, "/tmp", false},
        OurHubCase{"CopyWithoutBase", {"python3", "{copy}"}, std::nullopt, false},
        OurHubCase{"OtherScriptSameBase", {"python3", "-B", "/srv/other.py"}, "{base}", false},
        OurHubCase{"NameOnlyAsProgram", {"{copy}"}, "{base}", false}),
    [](const auto& info) { return info.param.name; });

TEST(ProcessRecordsTest, ParentArgumentsAndEnvironmentOfAChild) {
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.arguments = {"30"};
    options.environment = Environment{{"A", "1"}, {"B", "x=y"}, {"", "nameless"}};
    auto child = SpawnedProcess::launch(options);

    EXPECT_EQ(HubProcess::parentPID(child->pid()), ::getpid());
    // Right after the spawn returns, the kernel may still be filling in the new program.
    std::optional<HubProcess::ProcessArguments> process;
    ASSERT_TRUE(testing::eventually([&] {
        process = HubProcess::processArguments(child->pid());
        return process.has_value();
    }));
    EXPECT_EQ(process->arguments, (std::vector<std::string>{"/bin/sleep", "30"}));
    EXPECT_EQ(process->environment, (Environment{{"A", "1"}, {"B", "x=y"}}));

    EXPECT_TRUE(child->stop(std::chrono::seconds(5), std::chrono::seconds(5)));
    EXPECT_EQ(HubProcess::parentPID(child->pid()), std::nullopt);
    EXPECT_EQ(HubProcess::processArguments(child->pid()), std::nullopt);
    EXPECT_EQ(HubProcess::parentPID(::getpid()), ::getppid());
}

// Waits until the stand-in orphan has written its pid and listens.
void awaitHub(const testing::Orphan& orphan, const fs::path& base) {
    ASSERT_GT(orphan.pid(), 0);
    ASSERT_TRUE(testing::eventually([&] {
        return HubProcess::readPIDFile(base / "hub.pid") == orphan.pid() &&
               testing::readText(base.parent_path() / "orphan.log").find("listening on") !=
                   std::string::npos;
    })) << testing::readText(base.parent_path() / "orphan.log");
}

struct StaleCase {
    std::string name;
    bool fromCopy;             // started from another copy of the script
    std::string baseSpelling;  // its VORNO_HUB_BASE
    bool ignoresSIGTERM;
};

class ReapStaleHubTest : public ::testing::TestWithParam<StaleCase> {};

TEST_P(ReapStaleHubTest, StopsAnOrphanedHubOfThisBase) {
    Places places;
    testing::HubFolder hub;  // only for a config with a free port
    fs::copy_file(hub.base / "config.json", places.base / "config.json");
    Environment extra;
    if (GetParam().ignoresSIGTERM) extra["VORNO_HUB_IGNORE_SIGTERM"] = "1";
    auto orphan = testing::orphanHub(places.base, GetParam().fromCopy ? places.copy : places.script,
                                     fill(GetParam().baseSpelling, places), extra);
    awaitHub(*orphan, places.base);
    if (orphan->parent() != 1) {
        GTEST_SKIP() << "the orphan was adopted by process " << orphan->parent().value_or(-1)
                     << ", a subreaper above this test, so it never reaches process 1 here";
    }

    HubProcess::reapStaleHub(places.base, places.script, std::chrono::milliseconds(300));
    EXPECT_TRUE(testing::eventually([&] { return testing::hasEnded(orphan->pid()); }));
    if (GetParam().ignoresSIGTERM) {
        EXPECT_NE(testing::readText(places.temp.path() / "orphan.log").find("SIGTERM ignored"),
                  std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReapStaleHubTest,
    ::testing::Values(StaleCase{"SameScript", false, "{base}", false},
                      StaleCase{"IgnoringSIGTERMGetsSIGKILL", false, "{base}", true},
                      StaleCase{"CopyWithBaseThroughALink", true, "{link}", false},
                      StaleCase{"CopyWithTrailingSlash", true, "{base}/", false}),
    [](const auto& info) { return info.param.name; });

// Processes that the pid file may name but that must be left running.
TEST(ReapStaleHubTest, LeavesEveryOtherProcessAlone) {
    Places places;
    auto pidFile = places.base / "hub.pid";
    const fs::path script = places.script;

    // This process itself, and process 1.
    for (std::string text : {std::to_string(::getpid()), std::string("1"), std::string("0")}) {
        testing::writeText(pidFile, text);
        HubProcess::reapStaleHub(places.base, script, std::chrono::milliseconds(100));
    }

    // Our hub, but its launching process (this one) still lives.
    SpawnOptions options;
    options.program = HubProcess::systemPython;
    options.arguments = {"-c", "import time; time.sleep(60)", script.string()};
    options.environment = Environment{{HubProcess::baseEnvironmentKey, places.base.string()}};
    auto child = SpawnedProcess::launch(options);
    testing::writeText(pidFile, std::to_string(child->pid()));
    HubProcess::reapStaleHub(places.base, script, std::chrono::milliseconds(100));
    EXPECT_TRUE(child->isRunning());

    // An orphan, but an unrelated program (the pid reused by something else).
    testing::Orphan stranger({"/bin/sleep", "60"}, {}, places.temp.path(),
                             places.temp.path() / "stranger.log");
    ASSERT_TRUE(testing::eventually([&] {
        auto process = HubProcess::processArguments(stranger.pid());
        return process && process->arguments.front() == "/bin/sleep";
    }));
    testing::writeText(pidFile, std::to_string(stranger.pid()));
    HubProcess::reapStaleHub(places.base, script, std::chrono::milliseconds(100));
    EXPECT_FALSE(testing::hasEnded(stranger.pid()));

    EXPECT_TRUE(child->stop(std::chrono::seconds(5), std::chrono::seconds(5)));
    EXPECT_TRUE(testing::zombieChildren().empty());
}

}  // namespace
}  // namespace veltrimora
