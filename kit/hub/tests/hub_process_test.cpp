// The supervisor with the stand-in hub as its real child.

#include "kit/hub/hub_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "kit/hub/tests/hub_fixture.hpp"
#include "kit/support/tests/foreign_listener.hpp"

namespace veltrimora {
namespace hub_process_test {

namespace fs = std::filesystem;
using Case = HubProcess::Phase::Case;
using Reason = HubProcess::ExitInfo::Reason;
using namespace std::chrono_literals;

// Reduces phases to their kinds, so that a sequence can be compared without pids, messages or
// times that differ from run to run.
std::vector<Case> kinds(const std::vector<HubProcess::Phase>& phases) {
    std::vector<Case> out;
    for (const auto& phase : phases)
        out.push_back(phase.kind);
    return out;
}

// Entries in "cmdline" and "environ" end in NUL bytes, which the returned string keeps. The
// process must still be running for the text to be there.
std::string procText(pid_t pid, const char* name) {
    return testing::readText("/proc/" + std::to_string(pid) + "/" + name);
}

// Owns a supervisor and makes sure that it is stopped and leaves no zombie, whatever the test
// did before.
class Supervised : public ::testing::Test {
  protected:
    // The order matters: the supervisor is stopped and destroyed first, so a zombie found
    // afterwards is a child that it failed to collect. A test that made no supervisor leaves `hub`
    // null.
    void TearDown() override {
        if (hub) hub->stop();
        hub.reset();
        EXPECT_TRUE(testing::zombieChildren().empty());
    }

    // Builds the supervisor without starting it. The observer is attached before the caller can
    // call start(), so the recorder also sees the first phase. Without a port check the real port
    // is probed, which the tests with a taken port rely on.
    HubProcess& make(HubProcess::Options options, HubProcess::PythonCheck python = {},
                     HubProcess::PortCheck port = {}) {
        hub = std::make_unique<HubProcess>(std::move(options), std::move(python), std::move(port));
        hub->onPhaseChange = recorder.observer();
        return *hub;
    }

    // Waits until the running hub has written its start-up line.
    bool listening() {
        // The running phase can be announced before the script has got this far, so tests that
        // signal or inspect the child wait here too. The whole log is searched, which means that a
        // line from an earlier child would also count.
        return testing::eventually(
            [&] { return folder.log().find("listening on") != std::string::npos; });
    }

    testing::HubFolder folder;
    // Declared before `hub`, so it is destroyed after it: the observer handed to the supervisor
    // points into this recorder.
    testing::PhaseRecorder recorder;
    std::unique_ptr<HubProcess> hub;
};

TEST_F(Supervised, RunsTheHubWithItsCommandLineEnvironmentAndFolder) {
    HubProcess& process = make(folder.options({{"PATH", "/usr/bin:/bin"}, {"KEEP", "kept"}}));
    process.start();
    auto running = recorder.waitFor(Case::running);
    ASSERT_TRUE(running.has_value()) << folder.log();
    ASSERT_TRUE(listening()) << folder.log();
    const pid_t pid = running->pid;
    EXPECT_EQ(process.pid(), pid);
    // Compared as a whole, so an extra or repeated announcement fails as well.
    EXPECT_EQ(kinds(recorder.phases()), (std::vector<Case>{Case::starting, Case::running}));

    std::string arguments = procText(pid, "cmdline");
    // Each argument, the last one included, ends in a NUL. The match is exact, so an additional
    // interpreter flag would fail here.
    EXPECT_EQ(arguments, std::string(HubProcess::systemPython) + '\0' + "-B" + '\0' +
                             testing::standInHub().string() + '\0');
    std::string environment = procText(pid, "environ");
    // The child does not get PATH as given but as hubPATH rebuilds it. The fixture sets HOME to
    // the temporary folder, so that folder is the home to pass here. The application's pid is that
    // of this test process.
    for (std::string entry :
         {"VORNO_HUB_BASE=" + folder.base.string(),
          "VELTRIMORA_APP_PID=" + std::to_string(::getpid()), std::string("KEEP=kept"),
          std::string("PYTHONDONTWRITEBYTECODE=1"), std::string("PYTHONUNBUFFERED=1"),
          "PATH=" + HubProcess::hubPATH("/usr/bin:/bin", folder.temp.path().string())}) {
        // The NUL on both sides makes this match a whole entry, not the tail of a longer name or
        // the start of a longer value.
        EXPECT_NE(environment.find(std::string(1, '\0') + entry + '\0'), std::string::npos)
            << entry;
    }
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), folder.base);
    EXPECT_EQ(HubProcess::readPIDFile(folder.base / "hub.pid"), pid);

    // A second start while the child runs changes nothing.
    process.start();
    EXPECT_EQ(process.launches(), 1);
    EXPECT_EQ(process.pid(), pid);

    process.stop();
    // stop() has to finish the work before it returns: the phase, the pid and the end of the
    // process are checked at once, without waiting.
    EXPECT_EQ(process.phase(), HubProcess::Phase::stopped());
    EXPECT_EQ(process.pid(), std::nullopt);
    EXPECT_TRUE(testing::hasEnded(pid));
    // The observer's call is waited for separately, because the return of stop() is not taken as
    // proof that the announcement has been recorded.
    ASSERT_TRUE(recorder.waitFor(Case::stopped).has_value());
    EXPECT_EQ(kinds(recorder.phases()),
              (std::vector<Case>{Case::starting, Case::running, Case::stopped}));
}

TEST_F(Supervised, AKilledHubIsRestartedAfterTheDelay) {
    HubProcess& process = make(folder.options());
    process.start();
    auto first = recorder.waitFor(Case::running);
    ASSERT_TRUE(first.has_value()) << folder.log();
    // The start-up line must be in the log before the kill, since the log tail is searched for it
    // below.
    ASSERT_TRUE(listening()) << folder.log();
    ASSERT_EQ(::kill(first->pid, SIGKILL), 0);

    auto restarting = recorder.waitFor(Case::restarting);
    ASSERT_TRUE(restarting.has_value());
    ASSERT_TRUE(restarting->last.has_value());
    EXPECT_EQ(restarting->last->reason, Reason::crashed());
    EXPECT_TRUE(restarting->last->signaled);
    // For a child ended by a signal, the status holds the signal number, here 9, and not an exit
    // code.
    EXPECT_EQ(restarting->last->status, SIGKILL);
    EXPECT_EQ(restarting->last->message(), "ハブが止められました（シグナル 9）");
    EXPECT_NE(restarting->last->logTail.find("listening on"), std::string::npos);

    // The search starts at the first recorded phase, so the first child's running phase would
    // match again if its pid were not excluded.
    auto second = recorder.waitFor([&](const HubProcess::Phase& phase) {
        return phase.kind == Case::running && phase.pid != first->pid;
    });
    ASSERT_TRUE(second.has_value()) << folder.log();
    EXPECT_EQ(process.launches(), 2);
    EXPECT_EQ(kinds(recorder.phases()),
              (std::vector<Case>{Case::starting, Case::running, Case::restarting, Case::starting,
                                 Case::running}));
}

TEST_F(Supervised, TooManyCrashesGiveUpAndTheRetryAllowsAFreshCount) {
    // The spaces around "boom" are there to show that the log tail is trimmed.
    auto options =
        folder.options({{"VORNO_HUB_EXIT_AT_START", "3"}, {"VORNO_HUB_EXIT_MESSAGE", "  boom  "}});
    // Two restarts allow three launches. The third exit falls within the fixture's window of 60
    // seconds and makes the supervisor give up.
    options.maxRestarts = 2;
    options.giveUpRetry = 50ms;
    HubProcess& process = make(options);
    // Read from the system clock, because the retry time in the phase is a time of that clock.
    const auto before = std::chrono::system_clock::now();
    process.start();

    auto first = recorder.waitFor(Case::gaveUp);
    ASSERT_TRUE(first.has_value()) << folder.log();
    ASSERT_TRUE(first->last.has_value());
    EXPECT_EQ(*first->last, (HubProcess::ExitInfo{3, false, Reason::crashed(), "boom"}));
    EXPECT_EQ(first->last->message(), "ハブが落ちました（終了コード 3）");
    ASSERT_TRUE(first->at.has_value());
    // Only a lower bound can be checked: the three launches take an unknown time before the 50 ms
    // are added.
    EXPECT_GE(*first->at, before + 50ms);

    // Counting the second cycle's phases needs them all announced.
    ASSERT_TRUE(testing::eventually([&] { return recorder.count(Case::gaveUp) >= 2; }));
    process.stop();
    ASSERT_TRUE(
        testing::eventually([&] { return recorder.phases().back().kind == Case::stopped; }));
    // One cycle is three launches with two restarts between them, nine phases in all. A second
    // full cycle shows that the retry began with a fresh count; had the old count stayed, its
    // first crash would have given up at once.
    const std::vector<Case> cycle = {Case::starting, Case::running, Case::restarting,
                                     Case::starting, Case::running, Case::restarting,
                                     Case::starting, Case::running, Case::gaveUp};
    std::vector<Case> seen = kinds(recorder.phases());
    ASSERT_GE(seen.size(), 2 * cycle.size());
    std::vector<Case> expected = cycle;
    expected.insert(expected.end(), cycle.begin(), cycle.end());
    // Just the first 18 phases are compared. A third cycle may already have begun when stop() was
    // called, so what lies between them and the final stopped phase is left open.
    EXPECT_EQ(std::vector<Case>(seen.begin(), seen.begin() + 18), expected);
    EXPECT_EQ(seen.back(), Case::stopped);
}

struct ExitCase {
    std::string name;
    std::string status;
    std::string message;
    // Holds the kind alone, because the port that belongs to some reasons is known only once the
    // test's folder exists.
    Reason::Case expected;
};

// Supervised is already a Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class ExitClassificationTest : public Supervised, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitClassificationTest, TheHubsLastWordsGiveTheReason) {
    auto options = folder.options({{"VORNO_HUB_EXIT_AT_START", GetParam().status},
                                   {"VORNO_HUB_EXIT_MESSAGE", GetParam().message}});
    // With no restarts allowed, the first exit leads straight to gaveUp, which carries the exit to
    // be examined.
    options.maxRestarts = 0;
    make(options).start();
    auto gaveUp = recorder.waitFor(Case::gaveUp);
    ASSERT_TRUE(gaveUp.has_value()) << folder.log();
    EXPECT_EQ(gaveUp->at, std::nullopt);  // no retry when giveUpRetry is 0
    ASSERT_TRUE(gaveUp->last.has_value());
    const HubProcess::ExitInfo& info = *gaveUp->last;
    EXPECT_EQ(info.status, std::stoi(GetParam().status));
    EXPECT_FALSE(info.signaled);
    EXPECT_EQ(info.logTail, GetParam().message);
    switch (GetParam().expected) {
        case Reason::Case::lockHeld:
            // "hub.pid" names the child itself, which is not another holder.
            EXPECT_EQ(info.reason, Reason::lockHeld(std::nullopt));
            break;
        case Reason::Case::portInUse:
            EXPECT_EQ(info.reason, Reason::portInUse(folder.port));
            EXPECT_EQ(info.message(), "127.0.0.1:" + std::to_string(folder.port) +
                                          " をほかのアプリが使っていて、ハブが待ち受けできません"
                                          "。そのアプリを終了してください");
            break;
        case Reason::Case::crashed:
            EXPECT_EQ(info.reason, Reason::crashed());
            break;
        // Keeps the switch complete over the kinds of reason; a table entry that used this kind
        // would fail instead of passing unchecked.
        case Reason::Case::portInUseByOtherUser:
            ADD_FAILURE() << "no other user's program in these cases";
            break;
    }
}

// The text and the status decide together. The words about another hub mean a held lock only with
// status 0; with status 1 the same words are a crash. The port messages count with either status.
// Errno 48 is the macOS number for an address in use, where Linux has 98, and it is recognised
// here as text on any platform.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExitClassificationTest,
    ::testing::Values(
        ExitCase{"AlreadyRunning", "0", "vorno_hub: another hub is already running",
                 Reason::Case::lockHeld},
        ExitCase{"AlreadyRunningWithStatus1", "1", "vorno_hub: another hub is already running",
                 Reason::Case::crashed},
        ExitCase{"Errno48Traceback", "1", "OSError: [Errno 48] Address already in use",
                 Reason::Case::portInUse},
        ExitCase{"PortInUseWithStatus0", "0", "vorno_hub: port in use", Reason::Case::portInUse},
        ExitCase{"Crash", "7", "Traceback: boom", Reason::Case::crashed}),
    [](const auto& info) { return info.param.name; });

TEST_F(Supervised, ALockHeldByAnotherHubIsNamed) {
    // Another holder of the lock, whose pid is in "hub.pid": this test process.
    fs::create_directories(folder.base);
    // A flock lock belongs to the open file description, so the hub's own attempt on "hub.lock"
    // conflicts with this one even though the test is its parent.
    int lock = ::open((folder.base / "hub.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    // The pid must be that of a live process other than the child; the child's own pid would be
    // reported as no known holder.
    testing::writeText(folder.base / "hub.pid", std::to_string(::getpid()) + "\n");
    auto options = folder.options();
    options.maxRestarts = 0;
    make(options).start();

    // The lock is held until the supervisor has given up. Released earlier, it could let the hub
    // start normally.
    auto gaveUp = recorder.waitFor(Case::gaveUp);
    ::close(lock);
    ASSERT_TRUE(gaveUp.has_value()) << folder.log();
    ASSERT_TRUE(gaveUp->last.has_value());
    // Losing the lock is a normal exit for the hub, so the reason comes from its words and not
    // from a failing status.
    EXPECT_EQ(gaveUp->last->status, 0);
    EXPECT_EQ(gaveUp->last->reason, Reason::lockHeld(::getpid()));
    // rfind with position 0 finds the text only at the very start, so this tests a prefix and
    // leaves the rest of the sentence open.
    EXPECT_EQ(
        gaveUp->last->message().rfind("別のハブ（PID " + std::to_string(::getpid()) + "）", 0), 0u);
}

TEST_F(Supervised, APortTakenBeforeTheStartIsWaitedFor) {
    auto options = folder.options();
    options.portRecheck = 20ms;
    auto holder = std::make_unique<testing::PortHolder>(folder.port);
    ASSERT_TRUE(holder->bound());
    HubProcess& process = make(options);
    process.start();

    auto gaveUp = recorder.waitFor(Case::gaveUp);
    ASSERT_TRUE(gaveUp.has_value());
    // No child ran, so the supervisor makes up this exit record itself, with status 0 and an empty
    // log tail.
    EXPECT_EQ(gaveUp->last, (HubProcess::ExitInfo{0, false, Reason::portInUse(folder.port), ""}));
    // A time is announced because a re-check is planned; portRecheck is not 0 here.
    EXPECT_TRUE(gaveUp->at.has_value());
    EXPECT_EQ(process.launches(), 0);

    // Once the other program lets go, the next re-check starts the hub.
    holder.reset();
    ASSERT_TRUE(recorder.waitFor(Case::running).has_value()) << folder.log();
    // The earlier failed port checks do not count as launches.
    EXPECT_EQ(process.launches(), 1);
}

// The owner of every connection, whoever took it.
class FixedSocketOwner final : public SocketOwners {
  public:
    explicit FixedSocketOwner(uid_t uid) : uid_(uid) {}
    // Ignores the connection, so a test can make a listener of its own look like another user's
    // without needing root.
    std::optional<uid_t> peerOwner(const TCPConnection&) const override { return uid_; }

  private:
    uid_t uid_;
};

// The full sentence, so the test also covers the statement that phone requests are not passed to
// that program.
std::string otherUserSentence(int port) {
    return "127.0.0.1:" + std::to_string(port) +
           " を別のユーザーのアプリが使っていて、ハブが待ち受けできません。電話の要求はそのアプリ"
           "には渡しません。そのアプリを終了してもらってください";
}

// The program on the port is another user's: the supervisor says so, starts nothing, and tries
// again as for any other holder of the port.
TEST_F(Supervised, APortHeldByAnotherUsersProgramIsNamedSo) {
    auto options = folder.options();
    // The holder really runs as this user. Any uid other than the effective one makes the
    // supervisor treat it as foreign.
    options.socketOwners = std::make_shared<FixedSocketOwner>(::geteuid() + 1);
    // It never accepts, but a listening socket lets the kernel complete a connection, which is
    // enough for asking who owns the other end.
    testing::PortHolder holder(folder.port);
    ASSERT_TRUE(holder.bound());
    HubProcess& process = make(options);
    process.start();

    auto gaveUp = recorder.waitFor(Case::gaveUp);
    ASSERT_TRUE(gaveUp.has_value());
    EXPECT_EQ(gaveUp->last,
              (HubProcess::ExitInfo{0, false, Reason::portInUseByOtherUser(folder.port), ""}));
    EXPECT_EQ(gaveUp->last->message(), otherUserSentence(folder.port));
    EXPECT_EQ(process.launches(), 0);
}

TEST_F(Supervised, APortHeldByAProgramOfUserNobodyIsNamedSo) {
    // Running the listener under another uid needs root. Without it the test is skipped, and the
    // injected owner above covers the same reason.
    if (!test_ports::ForeignListener::canRun()) {
        GTEST_SKIP() << "only root can run a listener as another user";
    }
    test_ports::ForeignListener foreign(static_cast<std::uint16_t>(folder.port), true);
    // No owner lookup is injected, so the supervisor has to find out the real owner of the
    // listener.
    HubProcess& process = make(folder.options());
    process.start();

    auto gaveUp = recorder.waitFor(Case::gaveUp);
    ASSERT_TRUE(gaveUp.has_value());
    ASSERT_TRUE(gaveUp->last.has_value());
    EXPECT_EQ(gaveUp->last->reason, Reason::portInUseByOtherUser(folder.port));
    EXPECT_EQ(process.launches(), 0);
    // The supervisor only connected: nothing reached the other program.
    EXPECT_EQ(foreign.received(), "");
}

TEST_F(Supervised, APortTakenAfterTheCheckEndsTheHubWithThePortReason) {
    testing::PortHolder holder(folder.port);
    ASSERT_TRUE(holder.bound());
    auto options = folder.options();
    options.maxRestarts = 0;
    // The check that always answers "free" stands for the race in which the port is taken between
    // the check and the hub's own bind. The hub therefore starts and fails by itself.
    make(options, {}, [](int) { return true; }).start();

    auto gaveUp = recorder.waitFor(Case::gaveUp);
    ASSERT_TRUE(gaveUp.has_value()) << folder.log();
    ASSERT_TRUE(gaveUp->last.has_value());
    // Unlike in the tests where the check finds the port taken, a child did run here, so the
    // status and the log tail are its own.
    EXPECT_EQ(gaveUp->last->status, 1);
    EXPECT_EQ(gaveUp->last->reason, Reason::portInUse(folder.port));
    EXPECT_NE(gaveUp->last->logTail.find("Address already in use"), std::string::npos);
}

// A hub that prints without end: its log stays within the limit (and the one read that may pass
// it before the cut) while it runs, and its last words are kept for the panel.
TEST_F(Supervised, AChattyHubsLogStaysBoundedWhileItRunsAndKeepsItsLastWords) {
    constexpr std::uint64_t limit = 65536;
    // The log may pass the limit by one read before it is cut, so the largest size allowed while
    // the hub runs is 65536 + 65536 = 131072 bytes.
    constexpr std::uint64_t oneRead = 65536;
    auto options = folder.options();
    options.script = fs::path(VELTRIMORA_SOURCE_DIR) / "kit/hub/tests/chatty_hub.py";
    options.logLimit = limit;
    options.maxRestarts = 0;
    make(options).start();
    ASSERT_TRUE(recorder.waitFor(Case::running).has_value());

    const fs::path log = folder.base / HubProcess::logFileName;
    std::uintmax_t largest = 0;
    // The hub keeps its count of printed lines in "progress"; while that file is still empty the
    // count is 0.
    auto printed = [&] {
        const std::string text = testing::readText(folder.base / "progress");
        return text.empty() ? 0LL : std::stoll(text);
    };
    // Some forty times the limit.
    EXPECT_TRUE(testing::eventually([&] {
        std::error_code ignored;
        // The form with an error code does not throw when the log cannot be found at this moment;
        // such a sample is skipped.
        const std::uintmax_t size = fs::file_size(log, ignored);
        // The size is sampled between pauses of 10 ms, so this is the largest size seen, not
        // necessarily the largest reached.
        if (!ignored) largest = std::max(largest, size);
        return printed() >= 30000;
    }));
    EXPECT_GT(largest, 0u);
    EXPECT_LE(largest, limit + oneRead);

    // The appearance of this file tells the hub to print its last words and exit.
    testing::writeText(folder.base / "stop", "");
    auto gaveUp = recorder.waitFor(Case::gaveUp);
    ASSERT_TRUE(gaveUp.has_value() && gaveUp->last.has_value());
    EXPECT_EQ(gaveUp->last->status, 3);
    // Built after the hub has ended, so the count in "progress" is final and equals the one in its
    // last line.
    const std::string lastWords = "last words after " + std::to_string(printed()) + " lines";
    // Takes the last line of the tail. If the tail holds a single line, rfind gives npos, and npos
    // + 1 wraps to 0, which selects all of it.
    EXPECT_EQ(gaveUp->last->logTail.substr(gaveUp->last->logTail.rfind('\n') + 1), lastWords);
    const std::string text = folder.log();
    EXPECT_LE(text.size(), limit);
    // One more byte than the words themselves is taken, for the line feed that the log keeps and
    // the tail does not.
    EXPECT_EQ(text.substr(text.size() - lastWords.size() - 1), lastWords + "\n");
}

TEST_F(Supervised, StopKillsAHubThatIgnoresSIGTERM) {
    auto options = folder.options({{"VORNO_HUB_IGNORE_SIGTERM", "1"}});
    // The time after which SIGTERM is given up and the child is killed; it is short because this
    // hub is sure to use all of it.
    options.stopTimeout = 200ms;
    HubProcess& process = make(options);
    process.start();
    auto running = recorder.waitFor(Case::running);
    ASSERT_TRUE(running.has_value()) << folder.log();
    // Without this wait SIGTERM could arrive before the hub has arranged to ignore it, and would
    // simply end it.
    ASSERT_TRUE(listening()) << folder.log();

    process.stop();
    EXPECT_EQ(process.phase(), HubProcess::Phase::stopped());
    EXPECT_TRUE(testing::hasEnded(running->pid));
    // Shows that SIGTERM was really sent first and that the kill came only afterwards.
    EXPECT_NE(folder.log().find("SIGTERM ignored"), std::string::npos);
    EXPECT_EQ(process.launches(), 1);
    ASSERT_TRUE(recorder.waitFor(Case::stopped).has_value());
    // A child killed by stop() must not be taken for a crash, which would start another one.
    EXPECT_EQ(recorder.count(Case::restarting), 0u);
}

TEST_F(Supervised, StopBeforeAnyStartAnnouncesStoppedOnce) {
    HubProcess& process = make(folder.options());
    process.stop();
    process.stop();
    EXPECT_EQ(process.phase(), HubProcess::Phase::stopped());
    ASSERT_TRUE(recorder.waitFor(Case::stopped).has_value());
    // Two calls give one announcement: the second stop() finds the supervisor already stopped.
    EXPECT_EQ(recorder.phases(), (std::vector<HubProcess::Phase>{HubProcess::Phase::stopped()}));
}

struct PythonCase {
    std::string name;
    HubProcess::PythonStatus status;
    HubProcess::Phase expected;
};

class PythonRecheckTest : public Supervised, public ::testing::WithParamInterface<PythonCase> {};

TEST_P(PythonRecheckTest, ADiagnosisThatKeepsFailingIsRepeatedQuietly) {
    auto options = folder.options();
    options.pythonRecheck = 5ms;
    // Atomic because this thread reads the counter while the supervisor may be running the check.
    std::atomic<int> checks{0};
    HubProcess& process = make(options, [&] {
        ++checks;
        return GetParam().status;
    });
    process.start();
    // Four checks prove that the diagnosis is repeated; the comparison below then shows that an
    // unchanged result was announced just once.
    ASSERT_TRUE(testing::eventually([&] { return checks >= 4; }));
    process.stop();
    ASSERT_TRUE(recorder.waitFor(Case::stopped).has_value());
    EXPECT_EQ(recorder.phases(),
              (std::vector<HubProcess::Phase>{GetParam().expected, HubProcess::Phase::stopped()}));
    EXPECT_EQ(process.launches(), 0);
}

// The detail is added after a colon when there is one. With an empty detail the sentence ends at
// the exit code, without a colon.
INSTANTIATE_TEST_SUITE_P(
    Cases, PythonRecheckTest,
    ::testing::Values(
        PythonCase{"MissingTools", HubProcess::PythonStatus::missingTools(),
                   HubProcess::Phase::needsPython()},
        PythonCase{"License", HubProcess::PythonStatus::licenseNotAccepted(),
                   HubProcess::Phase::needsLicense()},
        PythonCase{"BrokenWithDetail", HubProcess::PythonStatus::broken(2, "bad magic"),
                   HubProcess::Phase::failed(
                       "Python（/usr/bin/python3）が動きません（終了コード 2）: bad magic")},
        PythonCase{
            "BrokenSilently", HubProcess::PythonStatus::broken(-1, ""),
            HubProcess::Phase::failed("Python（/usr/bin/python3）が動きません（終了コード -1）")}),
    [](const auto& info) { return info.param.name; });

TEST_F(Supervised, ToolsAnswerStandsForTheDiagnosis) {
    auto options = folder.options();
    // Naming ToolsCheck selects the constructor that takes a yes-or-no answer. make() passes a
    // PythonCheck, so the supervisor is built and given its observer by hand here.
    hub = std::make_unique<HubProcess>(options, HubProcess::ToolsCheck([] { return false; }));
    hub->onPhaseChange = recorder.observer();
    hub->start();
    EXPECT_TRUE(recorder.waitFor(Case::needsPython).has_value());
}

struct FailureCase {
    std::string name;
    // Runs after the folder has been set up and before the supervisor is made, so it can change
    // both the options and the files they point to.
    std::function<void(HubProcess::Options&, testing::HubFolder&)> breakIt;
    std::string sentenceStart;
};

class LaunchFailureTest : public Supervised, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LaunchFailureTest, EndsFailedWithTheSentenceAndNoRetry) {
    auto options = folder.options();
    options.pythonRecheck = 5ms;  // must not matter for these failures
    options.portRecheck = 5ms;
    GetParam().breakIt(options, folder);
    // The diagnosis is fixed to ok, so the failure comes from the launch itself. That also lets
    // the case with a missing interpreter get as far as the spawn.
    HubProcess& process = make(options, [] { return HubProcess::PythonStatus::ok(); });
    process.start();
    auto failed = recorder.waitFor(Case::failed);
    ASSERT_TRUE(failed.has_value());
    // Only the start is compared, since some of these sentences go on with a detail of the error.
    EXPECT_EQ(failed->message.rfind(GetParam().sentenceStart, 0), 0u) << failed->message;
    // A spawn that fails does not count as a launch either.
    EXPECT_EQ(process.launches(), 0);
    // Only the user's restart goes through the launch again.
    process.start();
    // The whole phase is compared, message included: another start() leaves the failed state as it
    // is.
    EXPECT_EQ(process.phase(), *failed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchFailureTest,
    ::testing::Values(FailureCase{"ConfigurationNotWritable",
                                  [](HubProcess::Options& options, testing::HubFolder& folder) {
                                      // A file where the folder should be.
                                      testing::writeText(folder.temp.path() / "file", "x");
                                      // A regular file in the place of a parent folder makes the
                                      // write fail for root as well, which missing permissions
                                      // would not.
                                      options.config = std::make_shared<HubConfigFile>(
                                          folder.temp.path() / "file" / "config.json");
                                  },
                                  "ハブの設定を書けません: "},
                      FailureCase{"ScriptMissing",
                                  [](HubProcess::Options& options, testing::HubFolder& folder) {
                                      options.script = folder.temp.path() / "vorno_hub.py";
                                  },
                                  "ハブの台本（vorno_hub.py）がアプリの中にありません"},
                      FailureCase{"NoScriptGiven",
                                  [](HubProcess::Options& options, testing::HubFolder&) {
                                      options.script.reset();
                                  },
                                  "ハブの台本（vorno_hub.py）がアプリの中にありません"},
                      FailureCase{"InterpreterCannotStart",
                                  [](HubProcess::Options& options, testing::HubFolder& folder) {
                                      options.python = folder.temp.path() / "no-python";
                                  },
                                  "ハブを起こせません: "}),
    [](const auto& info) { return info.param.name; });

TEST_F(Supervised, AnOrphanedHubIsStoppedBeforeTheNextSpawn) {
    auto orphan = testing::orphanHub(folder.base, testing::standInHub(), folder.base.string());
    ASSERT_GT(orphan->pid(), 0);
    // Both conditions are needed: the pid file lets the supervisor find the orphan, and the taken
    // port shows that it is fully up. Otherwise the supervisor could start before there was
    // anything to stop.
    ASSERT_TRUE(testing::eventually([&] {
        return HubProcess::readPIDFile(folder.base / "hub.pid") == orphan->pid() &&
               !HubProcess::isPortFree(folder.port);
    })) << testing::readText(folder.temp.path() / "orphan.log");

    auto options = folder.options();
    // If the new hub cannot run, this ends in gaveUp at once instead of going through restarts.
    options.maxRestarts = 0;
    options.stopTimeout = 10s;
    HubProcess& process = make(options);
    process.start();

    // A parent of 1 marks a hub whose application has gone. The expected outcome therefore depends
    // on where the kernel has put the orphan.
    if (orphan->parent() == 1) {
        auto running = recorder.waitFor(Case::running);
        ASSERT_TRUE(running.has_value()) << folder.log();
        // Checked without waiting: the orphan has to be gone before the new child is announced as
        // running.
        EXPECT_TRUE(testing::hasEnded(orphan->pid()));
        EXPECT_NE(running->pid, orphan->pid());
        ASSERT_TRUE(listening()) << folder.log();
        // The new hub has replaced the orphan's pid in the file; the wait for its start-up line
        // comes first so that it has had time to do so.
        EXPECT_EQ(HubProcess::readPIDFile(folder.base / "hub.pid"), running->pid);
    } else {
        // A subreaper above this test adopted the orphan, so to the sweep it still has a
        // parent and is left alone: the new hub then finds the port taken.
        auto gaveUp = recorder.waitFor(Case::gaveUp);
        ASSERT_TRUE(gaveUp.has_value());
        EXPECT_EQ(gaveUp->last->reason, Reason::portInUse(folder.port));
        // The orphan is still running at this point and is killed when `orphan` is destroyed.
        EXPECT_FALSE(testing::hasEnded(orphan->pid()));
    }
}

}  // namespace hub_process_test
}  // namespace veltrimora
