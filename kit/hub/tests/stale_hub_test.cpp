#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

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

// ---- A hub left behind under a subreaper ----
//
// On a desktop the session manager ("systemd --user") collects orphans, so the hub of an
// application that was killed is handed to it, not to process 1. The two sides below run as
// processes of their own, the test binary run again with one role test selected.

constexpr const char* kRoleVariable = "VELTRIMORA_STALE_HUB_ROLE";
constexpr const char* kBaseVariable = "VELTRIMORA_STALE_HUB_BASE";

// The test binary run again as `role`, for the hub base folder `base`.
SpawnOptions roleProcess(const std::string& role, const fs::path& base) {
    SpawnOptions options;
    options.program = fs::read_symlink("/proc/self/exe");
    options.arguments = {"--gtest_filter=StaleHubRoles.DISABLED_" + role,
                         "--gtest_also_run_disabled_tests"};
    options.environment = Environment{{kRoleVariable, role},
                                      {kBaseVariable, base.string()},
                                      {"HOME", base.parent_path().string()},
                                      {"PATH", "/usr/bin:/bin"}};
    return options;
}

// The application side: supervises the stand-in hub until SIGTERM, then stops it.
TEST(StaleHubRoles, DISABLED_Application) {
    const char* base = std::getenv(kBaseVariable);
    if (std::getenv(kRoleVariable) == nullptr || base == nullptr) GTEST_SKIP();
    // Blocked before the supervisor's threads exist, so that they inherit the mask and the
    // signal waits here.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &terminate, nullptr), 0);
    HubProcess hub(
        testing::standInOptions(std::make_shared<HubConfigFile>(fs::path(base) / "config.json"),
                                fs::path(base).parent_path()));
    hub.start();
    int received = 0;
    ::sigwait(&terminate, &received);
    hub.stop();
}

// Collects orphans, as a desktop session manager does, and starts the application once.
TEST(StaleHubRoles, DISABLED_Subreaper) {
    const char* base = std::getenv(kBaseVariable);
    if (std::getenv(kRoleVariable) == nullptr || base == nullptr) GTEST_SKIP();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    SpawnOptions application = roleProcess("Application", base);
    std::vector<std::string> entries;
    for (const auto& [name, value] : *application.environment)
        entries.push_back(name + "=" + value);
    std::string program = application.program.string();
    std::vector<char*> argv{program.data()}, envp;
    for (auto& argument : application.arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    // Reaps the application and whatever is handed over, until the test kills this process.
    for (;;) {
        if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) ::sleep(1);
    }
}

TEST(ReapStaleHubTest, SweepsTheHubOfAKilledApplicationFromUnderASubreaper) {
    testing::HubFolder folder;
    const fs::path pidFile = folder.base / HubProcess::pidFileName;
    auto subreaper = SpawnedProcess::launch(roleProcess("Subreaper", folder.base));

    // The first application's hub runs as that application's child.
    pid_t stale = 0, killed = 0;
    ASSERT_TRUE(testing::eventually([&] {
        auto pid = HubProcess::readPIDFile(pidFile);
        auto process = pid ? HubProcess::processArguments(*pid) : std::nullopt;
        if (!process) return false;
        auto launcher = process->environment.find(HubProcess::appPIDEnvironmentKey);
        if (launcher == process->environment.end()) return false;
        stale = *pid;
        killed = static_cast<pid_t>(std::stol(launcher->second));
        return HubProcess::parentPID(stale) == killed &&
               HubProcess::parentPID(killed) == subreaper->pid();
    })) << folder.log();

    // The application is killed; its hub is handed to the subreaper, not to process 1.
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_TRUE(
        testing::eventually([&] { return HubProcess::parentPID(stale) == subreaper->pid(); }));

    // Started again, the application sweeps the old hub and runs a new one.
    auto application = SpawnedProcess::launch(roleProcess("Application", folder.base));
    EXPECT_TRUE(testing::eventually([&] { return testing::hasEnded(stale); })) << folder.log();
    std::optional<std::int32_t> fresh;
    EXPECT_TRUE(testing::eventually([&] {
        fresh = HubProcess::readPIDFile(pidFile);
        return fresh && *fresh != stale && !testing::hasEnded(*fresh) &&
               HubProcess::parentPID(*fresh) == application->pid();
    })) << folder.log();
    EXPECT_EQ(folder.log().find("already running"), std::string::npos) << folder.log();

    EXPECT_TRUE(HubProcess::terminate(*application, std::chrono::seconds(10)));
    if (!testing::hasEnded(stale)) ::kill(stale, SIGKILL);
    HubProcess::terminate(*subreaper, std::chrono::seconds(0));
}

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

    // Our hub, but its launching process (this one) still lives: named by the hub itself or
    // not named at all.
    SpawnOptions options;
    options.program = HubProcess::systemPython;
    options.arguments = {"-c", "import time; time.sleep(60)", script.string()};
    options.environment = Environment{{HubProcess::baseEnvironmentKey, places.base.string()}};
    auto child = SpawnedProcess::launch(options);
    (*options.environment)[HubProcess::appPIDEnvironmentKey] = std::to_string(::getpid());
    auto named = SpawnedProcess::launch(options);
    for (pid_t pid : {child->pid(), named->pid()}) {
        testing::writeText(pidFile, std::to_string(pid));
        HubProcess::reapStaleHub(places.base, script, std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(child->isRunning());
    EXPECT_TRUE(named->isRunning());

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
    EXPECT_TRUE(named->stop(std::chrono::seconds(5), std::chrono::seconds(5)));
    EXPECT_TRUE(testing::zombieChildren().empty());
}

}  // namespace
}  // namespace veltrimora
