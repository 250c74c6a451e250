// The lan-hub tool as a real process between the phone tool and the stand-in hub.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>

#include "kit/hub/hub_process.hpp"
#include "kit/reach/relay_settings.hpp"
#include "kit/support/tests/foreign_listener.hpp"
#include "tests/relay_support.hpp"

namespace veltrimora::system_test {
namespace {

// One refused command line. The name becomes the suffix of the generated test's name, so it must
// be unique in the table and made of letters and digits, as GoogleTest requires.
struct BadCommandLine {
    std::string name;
    // The word "FILE" is replaced too, by the path of a devices.json that does not exist yet
    // inside that same folder.
    std::vector<std::string> arguments;  // "HUB" stands for a usable hub folder
    std::string named;                   // what the message must name
};

class LanHubCommandLine : public ::testing::TestWithParam<BadCommandLine> {};

// A refusal goes wholly to standard error: the reason with the offending option or part, then the
// usage text. Standard output stays empty, since that is where a successful start prints the
// pairing link.
TEST_P(LanHubCommandLine, RefusesWithExitTwoAndSaysWhy) {
    TempFolder folder;
    auto arguments = GetParam().arguments;
    // Only whole words are replaced, in a copy of the row's arguments. A row can therefore put
    // "HUB" where a file is expected and hand the tool a real folder: "--devices HUB" becomes
    // "--devices" with the temporary folder's own path.
    for (auto& word : arguments) {
        if (word == "HUB") word = folder.path().string();
        if (word == "FILE") word = (folder / "devices.json").string();
    }
    const auto result = run(VELTRIMORA_LAN_HUB_PROGRAM, arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(GetParam().named), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("usage: lan-hub"), std::string::npos) << result.err;
    EXPECT_TRUE(result.out.empty());
}

// Help that was asked for is a success, so its streams are the reverse of a refusal's: the text on
// standard output and nothing on standard error.
TEST(LanHub, HelpNamesEveryOptionAndExitsZero) {
    const auto result = run(VELTRIMORA_LAN_HUB_PROGRAM, {"--help"});
    EXPECT_EQ(result.status, 0);
    // A new option of the tool has to be added here by hand; the loop checks only the names it
    // lists.
    for (const char* option : {"--listen", "--hub-base", "--devices", "--push-port", "--relay",
                               "--hub-script", "--ping-interval", "--help"})
        EXPECT_NE(result.out.find(option), std::string::npos) << option << "\n" << result.out;
    EXPECT_TRUE(result.err.empty()) << result.err;
}

// After the first row, which gives nothing at all, each row is an otherwise complete command line
// with one thing wrong, so the message can be tied to that one fault. The values sit close to the
// valid ones: 65536 is one above the largest port, "a b:1" has a good port behind a bad address,
// and "ValueMissing" puts --listen last so that no word follows it.
INSTANTIATE_TEST_SUITE_P(
    Table, LanHubCommandLine,
    ::testing::Values(
        BadCommandLine{"Nothing", {}, "--listen"},
        BadCommandLine{"NoListen", {"--hub-base", "HUB", "--devices", "FILE"}, "--listen"},
        BadCommandLine{"NoHubBase", {"--listen", "127.0.0.1:0", "--devices", "FILE"}, "--hub-base"},
        BadCommandLine{"NoDevices", {"--listen", "127.0.0.1:0", "--hub-base", "HUB"}, "--devices"},
        BadCommandLine{"NoPort",
                       {"--listen", "127.0.0.1", "--hub-base", "HUB", "--devices", "FILE"},
                       "--listen"},
        BadCommandLine{"PortTooLarge",
                       {"--listen", "127.0.0.1:65536", "--hub-base", "HUB", "--devices", "FILE"},
                       "port"},
        BadCommandLine{"BadAddress",
                       {"--listen", "a b:1", "--hub-base", "HUB", "--devices", "FILE"},
                       "address"},
        BadCommandLine{
            "MissingHubBase",
            {"--listen", "127.0.0.1:0", "--hub-base", "/no/such/folder", "--devices", "FILE"},
            "--hub-base"},
        BadCommandLine{"DevicesIsAFolder",
                       {"--listen", "127.0.0.1:0", "--hub-base", "HUB", "--devices", "HUB"},
                       "--devices"},
        BadCommandLine{
            "ValueMissing", {"--hub-base", "HUB", "--devices", "FILE", "--listen"}, "--listen"},
        BadCommandLine{
            "UnknownOption",
            {"--listen", "127.0.0.1:0", "--hub-base", "HUB", "--devices", "FILE", "--verbose", "1"},
            "--verbose"},
        BadCommandLine{"PushPortNotANumber",
                       {"--listen", "127.0.0.1:0", "--hub-base", "HUB", "--devices", "FILE",
                        "--push-port", "push"},
                       "--push-port"},
        BadCommandLine{"PushPortTooLarge",
                       {"--listen", "127.0.0.1:0", "--hub-base", "HUB", "--devices", "FILE",
                        "--push-port", "70000"},
                       "--push-port"},
        BadCommandLine{"MissingHubScript",
                       {"--listen", "127.0.0.1:0", "--hub-base", "HUB", "--devices", "FILE",
                        "--hub-script", "/no/such/hub.py"},
                       "--hub-script"},
        BadCommandLine{"HubScriptIsAFolder",
                       {"--listen", "127.0.0.1:0", "--hub-base", "HUB", "--devices", "FILE",
                        "--hub-script", "HUB"},
                       "--hub-script"},
        BadCommandLine{"RelayWsToAnotherHost",
                       {"--listen", "127.0.0.1:0", "--hub-base", "HUB", "--devices", "FILE",
                        "--relay", "ws://relay.example/hub"},
                       "--relay"},
        BadCommandLine{"RelayNotWebSocket",
                       {"--listen", "127.0.0.1:0", "--hub-base", "HUB", "--devices", "FILE",
                        "--relay", "https://relay.example/hub"},
                       "--relay"},
        BadCommandLine{"PingIntervalNotPositive",
                       {"--listen", "127.0.0.1:0", "--hub-base", "HUB", "--devices", "FILE",
                        "--ping-interval", "0"},
                       "--ping-interval"}),
    [](const auto& info) { return info.param.name; });

TEST(LanHub, PairsServesAndStreamsUntilTerminated) {
    StandInHub hub;
    TempFolder folder;
    const auto devicesFile = folder / "devices.json";
    // Port 0 lets the system choose a free port, so the real one is known only from the printed
    // link. The ping interval of 0.02 s brings the two events awaited below almost at once.
    Child lanHub(VELTRIMORA_LAN_HUB_PROGRAM,
                 {"--listen", "127.0.0.1:0", "--hub-base", hub.folder().string(), "--devices",
                  devicesFile.string(), "--ping-interval", "0.02"});
    const auto link = lanHub.nextLine();
    ASSERT_TRUE(link) << lanHub.errors();
    // Its own loopback address first; the relay's web address for this hub last.
    const auto payload = PairingPayload::fromLink(*link);
    // With a single address, front and back would be the same entry and the two checks below could
    // not both describe it.
    ASSERT_GE(payload.urls.size(), 2u);
    EXPECT_EQ(payload.urls.front().rfind("http://127.0.0.1:", 0), 0u) << payload.urls.front();
    EXPECT_EQ(payload.urls.back(), RelaySettings::defaultWebBase() + "/h/" + payload.hubId());

    const auto stateFile = folder / "phone.json";
    pairWithPhone(stateFile, *link);
    // Read only after pairing has returned: by then the phone must already be in the file. Its id
    // is compared with the one in the phone's own state, so both sides must agree on it.
    std::ifstream devices(devicesFile);
    const auto stored = Json::parse(devices);
    ASSERT_EQ(stored["devices"].size(), 1u) << stored.dump();
    EXPECT_EQ(stored["devices"][0]["devId"], phone::PhoneState::load(stateFile)->devId());

    const auto status = runPhone(stateFile, {"request", "GET", "/api/v1/status"});
    ASSERT_EQ(status.status, 0) << status.err;
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // the prefix.
    EXPECT_EQ(status.out.rfind("status 200\n", 0), 0u) << status.out;

    // The event limit is what ends the phone's stream; the tool would otherwise go on sending
    // pings.
    const auto stream = runPhone(stateFile, {"stream", "--max-events", "2"});
    ASSERT_EQ(stream.status, 0) << stream.err;
    EXPECT_NE(stream.out.find("\"event\":\"ping\""), std::string::npos) << stream.out;

    lanHub.terminate();
    EXPECT_EQ(lanHub.wait(), 0) << lanHub.errors();
}

// The whole set of parts in one process: LAN server, hub program, push server and relay link. Each
// is first shown to work, so that the checks after the interrupt prove an ending and not a part
// that never started.
TEST(LanHub, RunsTheHubProgramAndTheRelayLinkAndEndsBothOnInterrupt) {
    const HubBase setup;
    const TempFolder& folder = setup.folder;
    const HubControl& hubProgram = setup.hub;
    RelayStandIn relay;
    // The push port has to be the one the setup's configuration names, because the hub program
    // sends its pushes to the address in that file.
    Child lanHub(VELTRIMORA_LAN_HUB_PROGRAM,
                 {"--listen", "127.0.0.1:0", "--hub-base", setup.base.string(), "--devices",
                  (folder / "devices.json").string(), "--push-port", std::to_string(setup.pushPort),
                  "--relay", relay.url(), "--hub-script", setup.script.string()},
                 {{"VORNO_HUB_TEST_CONTROL", "1"}});
    const auto link = lanHub.nextLine();
    ASSERT_TRUE(link) << lanHub.errors();
    // The relay link registers the hub key of the link; its web address is the relay's.
    const auto payload = PairingPayload::fromLink(*link);
    const Json registered = relay.next("registered");
    ASSERT_TRUE(registered.is_object()) << lanHub.errors();
    EXPECT_EQ(registered["hubId"], payload.hubId());
    EXPECT_EQ(payload.urls.back(),
              RelaySettings::webBaseURL(relay.url()) + "/h/" + payload.hubId());
    // The printed link does not mean that the hub program listens yet, so this is waited for
    // separately. The wait is also told whether the tool still runs.
    ASSERT_TRUE(hubProgram.waitUntilListening([&] { return lanHub.running(); })) << lanHub.errors();
    // Taken while the hub runs and kept, as the number is needed after the interrupt to see that
    // this very process ended.
    const auto hubPID = HubProcess::readPIDFile(setup.base / HubProcess::pidFileName);
    ASSERT_TRUE(hubPID);

    const auto stateFile = folder / "phone.json";
    pairWithPhone(stateFile, *link);
    const auto status = runPhone(stateFile, {"request", "GET", "/api/v1/status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out.rfind("status 200\n", 0), 0u) << status.out;

    // The hub program's push arrives at the push server (which has no relay to send it on).
    const auto pushed = hubProgram.call("POST", "/_test/push", {{"title", "t"}, {"body", "b"}});
    // Two answers are checked: the outer status is that of the control call, the status inside its
    // body is what the hub program got for the push itself.
    ASSERT_EQ(pushed.status, 200) << toString(pushed.body);
    EXPECT_EQ(Json::parse(toString(pushed.body))["status"], 200) << toString(pushed.body);

    ::kill(lanHub.pid(), SIGINT);
    // Exit code 0 shows that the tool handled the signal; a process killed by SIGINT would not end
    // with it. The hub process and both ports are looked at only after this wait.
    EXPECT_EQ(lanHub.wait(), 0) << lanHub.errors();
    EXPECT_TRUE(processEnds(*hubPID));
    EXPECT_FALSE(acceptsConnections(setup.hubPort));
    EXPECT_FALSE(acceptsConnections(setup.pushPort));
    const Json closed = relay.next("closed");
    ASSERT_TRUE(closed.is_object());
    // 1001 is WebSocket's "going away" code: the link was closed with a proper closing message,
    // not just dropped.
    EXPECT_EQ(closed["code"], 1001);
    // The phases went to standard error.
    for (const std::string& phase :
         {"hub: running (pid " + std::to_string(*hubPID) + ")", std::string("hub: stopped"),
          std::string("relay: connected"), std::string("relay: stopped")})
        EXPECT_NE(lanHub.errors().find(phase), std::string::npos) << phase << lanHub.errors();
}

// A program of another user took the hub's port before the start. The phone's requests and
// streams are answered as for an unreachable hub, that program receives nothing (not the hub's
// token, not a phone's opened request), and the hub's state names another user's program.
TEST(LanHub, AHubPortTakenByAnotherUserGetsNothingAndIsNamed) {
    // The listener has to run under another user's id, which needs root; elsewhere the test is
    // skipped, not failed.
    if (!test_ports::ForeignListener::canRun()) {
        GTEST_SKIP() << "only root can run a listener as another user";
    }
    const HubBase setup;
    // Started before the tool, so that the port is already taken when the tool first looks at it.
    test_ports::ForeignListener foreign(static_cast<std::uint16_t>(setup.hubPort), true);
    Child lanHub(VELTRIMORA_LAN_HUB_PROGRAM,
                 {"--listen", "127.0.0.1:0", "--hub-base", setup.base.string(), "--devices",
                  (setup.folder / "devices.json").string(), "--hub-script", setup.script.string()},
                 {{"VORNO_HUB_TEST_CONTROL", "1"}});
    const auto link = lanHub.nextLine();
    ASSERT_TRUE(link) << lanHub.errors();
    // The expected Japanese text says that another user's app is using this address.
    EXPECT_TRUE(lanHub.errorLine("127.0.0.1:" + std::to_string(setup.hubPort) +
                                 " を別のユーザーのアプリが使っていて"))
        << lanHub.errors();

    const auto stateFile = setup.folder / "phone.json";
    // Pairing is between the phone and the tool alone, so it succeeds although the hub cannot be
    // reached.
    pairWithPhone(stateFile, *link);
    const auto status =
        runPhone(stateFile, {"request", "POST", "/api/v1/devices", "--body", "{\"token\":\"t\"}"});
    // The phone tool exits with 0 because it did get an answer; that the answer is a 502 shows
    // only in its output. The stream below ends with 3 instead.
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out.rfind("status 502\n", 0), 0u) << status.out;
    EXPECT_NE(status.out.find("hub_unreachable"), std::string::npos) << status.out;
    // The error line, then the end.
    const auto stream = runPhone(stateFile, {"stream", "--max-events", "2"});
    EXPECT_EQ(stream.status, 3) << stream.out << stream.err;
    EXPECT_NE(stream.err.find("hub_unreachable"), std::string::npos) << stream.err;

    // Checked after both the request and the stream, so it covers either way by which something
    // could have been passed on.
    EXPECT_EQ(foreign.received(), "");
    lanHub.terminate();
    EXPECT_EQ(lanHub.wait(), 0) << lanHub.errors();
}

// Orphaned descendants of this process come to it instead of to process 1 while it lives, as
// they do under a desktop session's service manager.
class Subreaper {
  public:
    // The setting belongs to the whole process, not to this object, so only one should live at a
    // time. The constructor cannot report failure itself; the test must ask ok() before relying on
    // it.
    Subreaper() { ok_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
    ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    bool ok() const { return ok_; }

    // Reaps a process handed to this one; true once it has ended.
    static bool reap(pid_t pid) {
        // Polls every 10 ms without blocking, so a process that never ends gives false at the
        // deadline instead of hanging the test.
        const auto until = guardDeadline();
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            const pid_t ended = waitpid(pid, &status, WNOHANG);
            // waitpid gives 0 while the child still runs. ECHILD means there is no such child
            // here, for example because its own parent has already reaped it, and counts as ended.
            // A caller who needs proof must therefore first make sure that the process is alive
            // and belongs to this one.
            if (ended == pid || (ended < 0 && errno == ECHILD)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

  private:
    bool ok_ = false;
};

// The first tool is killed outright and gets no chance to stop its hub. The second, given the same
// hub folder, must end that leftover and start a hub of its own on the same port.
TEST(LanHub, AHubLeftByAKilledRunIsSweptByTheNextRun) {
    Subreaper subreaper;
    ASSERT_TRUE(subreaper.ok());
    const HubBase setup;
    const std::vector<std::string> arguments{
        "--listen",          "127.0.0.1:0",        "--hub-base",
        setup.base.string(), "--devices",          (setup.folder / "devices.json").string(),
        "--hub-script",      setup.script.string()};
    const fs::path pidFile = setup.base / HubProcess::pidFileName;

    pid_t leftBehind = 0;
    {
        Child first(VELTRIMORA_LAN_HUB_PROGRAM, arguments);
        ASSERT_TRUE(first.nextLine()) << first.errors();
        ASSERT_TRUE(setup.hub.waitUntilListening([&] { return first.running(); }))
            << first.errors();
        // A missing file becomes 0 and stops the test at the next line. This matters because 0 is
        // no process number to kill and waitpid: it would address the test's own process group.
        leftBehind = HubProcess::readPIDFile(pidFile).value_or(0);
        ASSERT_GT(leftBehind, 0);
        first.kill();
        // An orphan is handed over only once its parent has ended, so the parent check below needs
        // this wait.
        ASSERT_TRUE(first.wait());
    }
    // The hub outlived its tool and now belongs to this process, not to process 1.
    ASSERT_EQ(HubProcess::parentPID(leftBehind), getpid());
    // Signal 0 delivers nothing and only asks whether the process exists. It shows that the hub
    // was still there before the second run, which gives the later reap its meaning.
    ASSERT_EQ(::kill(leftBehind, 0), 0);

    Child second(VELTRIMORA_LAN_HUB_PROGRAM, arguments);
    ASSERT_TRUE(second.nextLine()) << second.errors();
    // This process is now the hub's parent, so the ended hub would remain as a zombie until it is
    // reaped here.
    EXPECT_TRUE(Subreaper::reap(leftBehind));
    std::optional<std::int32_t> current;
    // The file may still hold the old number for a while, so the wait is for a different one. The
    // lambda writes to the outer variable, which keeps the new number for the checks below.
    ASSERT_TRUE(waitUntil([&] {
        current = HubProcess::readPIDFile(pidFile);
        return current && *current != leftBehind;
    })) << second.errors();
    ASSERT_TRUE(setup.hub.waitUntilListening([&] { return second.running(); })) << second.errors();
    // The answering hub is a child of the second tool, so it is a fresh one and not the leftover
    // taken over.
    EXPECT_EQ(HubProcess::parentPID(*current), second.pid());
    EXPECT_EQ(setup.hub.call("GET", "/api/v1/status").status, 200);

    second.terminate();
    EXPECT_EQ(second.wait(), 0) << second.errors();
    // Either the second tool has reaped its hub already, which gives ECHILD, or the hub came to
    // this process and is reaped here; both count as ended.
    EXPECT_TRUE(Subreaper::reap(*current));
    EXPECT_FALSE(acceptsConnections(setup.hubPort));
}

}  // namespace
}  // namespace veltrimora::system_test
