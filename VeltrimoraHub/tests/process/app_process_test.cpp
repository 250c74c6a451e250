// The application as one program: started the way a user starts it, driven through the files,
// signals and bus requests that other programs use, with the stand-in hub as its child.

#include <signal.h>
#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "VeltrimoraHub/tests/process/app_harness.hpp"
#include "e2e/pairing_payload.hpp"
#include "kit/support/tests/show_window_bus_lock.hpp"

namespace veltrimora::app_test {
namespace {

using namespace std::chrono_literals;

// The hub program gets 3 seconds after SIGTERM and 5 more after SIGKILL; the rest of the hub side
// stops within a moment of that.
constexpr auto hubStopTime = 8s;
constexpr auto stopMargin = 2s;

std::string loopbackURL() {
    return "http://127.0.0.1:" + std::to_string(lanPort);
}

class Application : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = sessionUnavailable()) GTEST_SKIP() << *why;
        if (auto why = fixedPortsUnavailable()) GTEST_SKIP() << *why;
    }

    // A stopped test never leaves the program or a hub of its user behind.
    void TearDown() override {
        for (auto& app : apps_) {
            if (!app->running()) continue;
            app->signal(SIGTERM);
            if (!app->wait(Clock::now() + hubStopTime + stopMargin))
                ADD_FAILURE() << "the application did not stop on SIGTERM:\n" << app->errors();
        }
        for (pid_t hub : processesWorkingIn(user_.hubFolder())) {
            ADD_FAILURE() << "a hub process (" << hub << ") outlived the application";
            ::kill(hub, SIGKILL);
        }
    }

    fs::path statusFile() const { return user_.dataFolder() / "status.json"; }
    fs::path pairingFile() const { return user_.dataFolder() / "pairing.json"; }

    Process& launch(const Environment& extra = {}) {
        apps_.push_back(user_.launch(extra));
        return *apps_.back();
    }

    // Waits until the application serves: its status says the LAN listener listens and the hub
    // runs. The status, or nothing.
    std::optional<Json> waitUntilServing() {
        auto status = waitForJSON(
            statusFile(),
            [](const Json& s) {
                return s.value("listening", false) && s.value("hub", std::string()) == "running";
            },
            guardDeadline());
        if (!status || !(*status)["listening"].get<bool>() || (*status)["hub"] != "running")
            return std::nullopt;
        return status;
    }

    std::string diagnostics() {
        std::string text = "status: " + readJSON(statusFile()).value_or(Json()).dump() + "\n";
        for (auto& app : apps_)
            text += "application " + std::to_string(app->pid()) + ":\n" + app->errors();
        return text;
    }

    // The applications listen on the run's shared session bus for the show-window request, which
    // other test programs send there: held from before the first launch until every copy ended.
    const testing_support::ShowWindowBusLock busLock_;
    AppUser user_;
    std::vector<std::unique_ptr<Process>> apps_;
};

class StopSignal : public Application, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, EndsTheApplicationAndItsHubInTime) {
    Process& app = launch();
    const auto status = waitUntilServing();
    ASSERT_TRUE(status) << diagnostics();
    EXPECT_EQ((*status)["hubProblem"], "");
    EXPECT_EQ((*status)["error"], "");
    EXPECT_FALSE((*status)["hubId"].get<std::string>().empty());

    const auto hub = waitForHubPid(user_.hubFolder(), guardDeadline());
    ASSERT_TRUE(hub) << diagnostics();
    EXPECT_TRUE(processRuns(*hub));
    EXPECT_EQ(processesWorkingIn(user_.hubFolder()), std::vector<pid_t>{*hub});
    // An offer stands when the signal comes.
    std::ofstream(user_.dataFolder() / "pairing_request") << "please";
    const auto offered = waitForJSON(
        statusFile(), [](const Json& s) { return s.value("pairing", false); }, guardDeadline());
    ASSERT_TRUE(offered && fs::exists(pairingFile())) << diagnostics();

    app.signal(GetParam());
    const auto exit = app.wait(Clock::now() + hubStopTime + stopMargin);
    ASSERT_TRUE(exit) << "still running after the hub's stop time\n" << diagnostics();
    EXPECT_EQ(*exit, 0) << diagnostics();
    EXPECT_FALSE(processRuns(*hub));
    EXPECT_TRUE(processesWorkingIn(user_.hubFolder()).empty());

    // The offer ended with the application, and the status file, kept for the programs that
    // read it, says that nothing runs any more.
    EXPECT_FALSE(fs::exists(pairingFile()));
    const Json ended = readJSON(statusFile()).value_or(Json::object());
    EXPECT_EQ(ended.value("listening", true), false) << ended.dump();
    EXPECT_EQ(ended.value("hub", ""), "stopped") << ended.dump();
    EXPECT_EQ(ended.value("hubProblem", "x"), "") << ended.dump();
    EXPECT_EQ(ended.value("relay", ""), "stopped") << ended.dump();
    EXPECT_EQ(ended.value("pairing", true), false) << ended.dump();
    EXPECT_EQ(ended.value("hubId", ""), (*status)["hubId"]) << ended.dump();
}

// SIGHUP: the terminal it was started from closed; SIGQUIT: Ctrl+\ there.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(Application, ASecondLaunchHandsOverToTheFirstAndEnds) {
    Process& first = launch();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    const auto hub = waitForHubPid(user_.hubFolder(), guardDeadline());
    ASSERT_TRUE(hub);

    Process& second = launch();
    EXPECT_EQ(second.wait(guardDeadline()), 0) << diagnostics();
    EXPECT_TRUE(first.errorLine("another launch asked for the window", guardDeadline()))
        << diagnostics();

    // The second copy started nothing: the first still serves with the same hub.
    EXPECT_TRUE(first.running());
    EXPECT_EQ(processesWorkingIn(user_.hubFolder()), std::vector<pid_t>{*hub});
    EXPECT_TRUE(readJSON(statusFile()).value_or(Json::object()).value("listening", false));
}

// A build copy and an installed one (or /usr/local and ~/.local) are one application: the second
// hands over to the first whichever folder each was started from.
TEST_F(Application, ACopyStartedFromAnotherFolderHandsOverToTheRunningOne) {
    Process& first = launch();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    const auto hub = waitForHubPid(user_.hubFolder(), guardDeadline());
    ASSERT_TRUE(hub);

    TempFolder elsewhere;
    const fs::path installed =
        elsewhere.path() / "bin" / fs::path(VELTRIMORA_HUB_PROGRAM).filename();
    fs::create_directories(installed.parent_path());
    fs::copy_file(VELTRIMORA_HUB_PROGRAM, installed);
    apps_.push_back(user_.launch(installed, {}));
    Process& second = *apps_.back();
    EXPECT_EQ(second.wait(guardDeadline()), 0) << diagnostics();
    EXPECT_TRUE(first.errorLine("another launch asked for the window", guardDeadline()))
        << diagnostics();
    EXPECT_TRUE(first.running());
    EXPECT_EQ(processesWorkingIn(user_.hubFolder()), std::vector<pid_t>{*hub});
}

// Without a display nobody sees the first-launch guide, so it is still there for the first run
// on a display.
TEST_F(Application, ARunWithoutADisplayKeepsTheFirstLaunchGuide) {
    launch();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    const auto settings = readJSON(user_.settingsFile());
    ASSERT_TRUE(settings);
    EXPECT_FALSE(settings->value("welcomeShown", false)) << settings->dump();
}

TEST_F(Application, APairingRequestFileOpensAnOfferThatAPhonePairsWith) {
    launch();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();

    const fs::path request = user_.dataFolder() / "pairing_request";
    std::ofstream(request) << "please";
    const auto offer = waitForJSON(
        pairingFile(), [](const Json& o) { return o.contains("link"); }, guardDeadline());
    ASSERT_TRUE(offer) << diagnostics();
    EXPECT_TRUE(waitForFile(request, false, guardDeadline()));
    EXPECT_TRUE(PairingPayload::isValidCode((*offer)["code"].get<std::string>()));

    // The link names this machine's addresses; the phone takes the loopback one instead.
    PairingPayload link = PairingPayload::fromLink((*offer)["link"].get<std::string>());
    EXPECT_EQ(link.code, (*offer)["code"]);
    link.urls = {loopbackURL()};
    TempFolder phoneFolder;
    const fs::path phoneState = phoneFolder.path() / "phone.json";
    const RunResult paired = runPhone(phoneState, {"pair", link.link(), "--name", "テスト"});
    ASSERT_EQ(paired.status, 0) << paired.out << paired.err << diagnostics();

    const RunResult asked = runPhone(phoneState, {"request", "GET", "/api/v1/status"});
    ASSERT_EQ(asked.status, 0) << asked.out << asked.err;
    EXPECT_EQ(asked.out.rfind("status 200\n", 0), 0u) << asked.out;

    // The finished pairing closes the offer, and the status counts the phone.
    const auto status = waitForJSON(
        statusFile(),
        [](const Json& s) { return s.value("pairedDevices", 0) == 1 && !s.value("pairing", true); },
        guardDeadline());
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["pairedDevices"], 1);
    EXPECT_EQ((*status)["pairing"], false);
    EXPECT_TRUE(waitForFile(pairingFile(), false, guardDeadline()));
}

// Without a display no window is seen: the line on standard error says how to stop it instead.
TEST_F(Application, WithoutADisplayItsLineSpeaksOfNoWindow) {
    Process& app = launch();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    EXPECT_TRUE(app.errorLine("no display", guardDeadline())) << diagnostics();
    EXPECT_EQ(app.errors().find("window"), std::string::npos) << app.errors();
}

// On a desktop: the icon goes into the tray when the panel has a tray host, and the panel opens
// in a window of its own when it has none.
class OnADesktop : public Application {
  protected:
    void SetUp() override {
        Application::SetUp();
        if (IsSkipped()) return;
        if (auto why = display_.start()) GTEST_SKIP() << *why;
    }

    Process& launchOnDisplay(Environment extra = {}) {
        extra["DISPLAY"] = display_.name();
        return launch(extra);
    }

    XDisplay display_;
};

TEST_F(OnADesktop, TheIconRegistersWithThePanelsTrayHost) {
    Process watcher(VELTRIMORA_TRAY_WATCHER_PROGRAM, {}, user_.environment(),
                    system_test::onlyEnvironment);
    ASSERT_TRUE(watcher.outputLine("ready", guardDeadline())) << watcher.errors();

    Process& app = launchOnDisplay();
    const auto item = watcher.outputLine("item ", guardDeadline());
    ASSERT_TRUE(item) << watcher.errors() << diagnostics();
    EXPECT_NE(item->find(" pid=" + std::to_string(app.pid()) + " "), std::string::npos) << *item;
    EXPECT_NE(item->find(" status=Active "), std::string::npos) << *item;
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    EXPECT_EQ(app.errors().find("shows no tray"), std::string::npos) << app.errors();
}

TEST_F(OnADesktop, WithoutATrayHostThePanelOpensInAWindowOfItsOwn) {
    Process& app = launchOnDisplay({{"QT_LOGGING_RULES", "veltrimora-hub.windows.info=true"}});
    EXPECT_TRUE(app.errorLine("shows no tray", guardDeadline())) << diagnostics();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    // The relay's and the hub's rows, under the desktop's title bar with close and minimise.
    const auto shown = app.errorLine("panel window on screen", guardDeadline());
    ASSERT_TRUE(shown) << diagnostics();
    EXPECT_NE(shown->find(" rows=2"), std::string::npos) << *shown;
    EXPECT_TRUE(shown->ends_with(" buttons=close,minimise")) << *shown;
}

TEST_F(OnADesktop, TheFirstLaunchsGuideIsRecordedOnceShownOnTheDisplay) {
    Process& app = launchOnDisplay({{"QT_LOGGING_RULES", "veltrimora-hub.windows.info=true"}});
    EXPECT_TRUE(app.errorLine("guide window on screen", guardDeadline())) << diagnostics();
    const auto settings = waitForJSON(
        user_.settingsFile(), [](const Json& s) { return s.value("welcomeShown", false); },
        guardDeadline());
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->value("welcomeShown", false)) << settings->dump();
}

// --help says where the application lives on this desktop: in the panel's tray, or, without one,
// in a window of its own; and it still starts nothing.
TEST_F(OnADesktop, HelpSaysWhereTheApplicationLivesOnThisDesktop) {
    auto withoutTray = user_.launchWith({"--help"}, {{"DISPLAY", display_.name()}});
    ASSERT_EQ(withoutTray->wait(guardDeadline()), 0) << withoutTray->errors();
    const std::string windowText = withoutTray->output();
    EXPECT_NE(windowText.find("This desktop has no tray: its panel opens in a\nwindow of its own"),
              std::string::npos)
        << windowText;
    EXPECT_NE(windowText.find("shows the running copy's panel window."), std::string::npos)
        << windowText;
    EXPECT_EQ(windowText.find("guide window"), std::string::npos) << windowText;

    Process watcher(VELTRIMORA_TRAY_WATCHER_PROGRAM, {}, user_.environment(),
                    system_test::onlyEnvironment);
    ASSERT_TRUE(watcher.outputLine("ready", guardDeadline())) << watcher.errors();
    auto withTray = user_.launchWith({"--help"}, {{"DISPLAY", display_.name()}});
    ASSERT_EQ(withTray->wait(guardDeadline()), 0) << withTray->errors();
    const std::string trayText = withTray->output();
    EXPECT_NE(trayText.find("It lives in the panel's tray"), std::string::npos) << trayText;
    EXPECT_NE(trayText.find("shows the running copy's\nguide window."), std::string::npos)
        << trayText;
    EXPECT_FALSE(fs::exists(user_.dataFolder()));
}

TEST_F(Application, WithoutADisplayHelpSpeaksOfNoWindow) {
    auto help = user_.launchWith({"--help"});
    ASSERT_EQ(help->wait(guardDeadline()), 0) << help->errors();
    EXPECT_NE(help->output().find("Without a display it shows no window"), std::string::npos)
        << help->output();
    EXPECT_EQ(help->output().find("tray"), std::string::npos) << help->output();
}

// At login the application often starts before the panel's tray host: the icon goes into the
// tray once the host comes.
TEST_F(OnADesktop, ATrayHostThatComesLaterGetsTheIcon) {
    Process& app = launchOnDisplay();
    ASSERT_TRUE(app.errorLine("shows no tray", guardDeadline())) << diagnostics();

    Process watcher(VELTRIMORA_TRAY_WATCHER_PROGRAM, {}, user_.environment(),
                    system_test::onlyEnvironment);
    ASSERT_TRUE(watcher.outputLine("ready", guardDeadline())) << watcher.errors();
    const auto item = watcher.outputLine("item ", guardDeadline());
    ASSERT_TRUE(item) << watcher.errors() << diagnostics();
    EXPECT_NE(item->find(" pid=" + std::to_string(app.pid()) + " "), std::string::npos) << *item;
    EXPECT_TRUE(app.errorLine("a tray appeared", guardDeadline())) << diagnostics();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
}

// On Wayland (GNOME with its AppIndicator extension, KDE Plasma): the panel opens where the
// compositor puts it, shows its rows and closes on the next click; a second launch brings the
// guide window up with the activation token the desktop gave it.
class OnWayland : public Application {
  protected:
    void SetUp() override {
        Application::SetUp();
        if (IsSkipped()) return;
        if (!WaylandDisplay::available())
            GTEST_SKIP() << "weston is missing (scripts/install-deps installs it)";
        const auto why = compositor_.start(user_.runtimeFolder());
        ASSERT_FALSE(why) << *why;
        // The guide of the very first launch would be on screen already.
        user_.setSetting("welcomeShown", true);
        watcher_ =
            std::make_unique<Process>(VELTRIMORA_TRAY_WATCHER_PROGRAM, std::vector<std::string>{},
                                      user_.environment(), system_test::onlyEnvironment);
        ASSERT_TRUE(watcher_->outputLine("ready", guardDeadline())) << watcher_->errors();
    }

    Environment onWayland() const {
        return {{"WAYLAND_DISPLAY", compositor_.name()},
                {"QT_QPA_PLATFORM", "wayland"},
                {"QT_LOGGING_RULES", "veltrimora-hub.windows.info=true"}};
    }

    WaylandDisplay compositor_;
    std::unique_ptr<Process> watcher_;  // the panel's tray host
};

TEST_F(OnWayland, TheIconsClickOpensThePanelWithItsRowsAndTheNextClosesIt) {
    Process& app = launch(onWayland());
    const auto item = watcher_->outputLine("item ", guardDeadline());
    ASSERT_TRUE(item) << watcher_->errors() << diagnostics();
    // "item SERVICE pid=..."
    const std::string service = item->substr(5, item->find(' ', 5) - 5);
    ASSERT_TRUE(waitUntilServing()) << diagnostics();

    // What the panel's host does when the icon is clicked.
    const auto click = [&] {
        const RunResult clicked = system_test::run(
            "/usr/bin/dbus-send",
            {"--session", "--print-reply", "--dest=" + service, "/StatusNotifierItem",
             "org.kde.StatusNotifierItem.Activate", "int32:0", "int32:0"});
        EXPECT_EQ(clicked.status, 0) << clicked.err;
    };
    click();
    const auto shown = app.errorLine("panel on screen", guardDeadline());
    ASSERT_TRUE(shown) << diagnostics();
    // The relay's and the hub's rows.
    EXPECT_NE(shown->find(" rows=2"), std::string::npos) << *shown;
    // A close button only, as the platform window carries it to the compositor.
    EXPECT_TRUE(shown->ends_with(" buttons=close")) << *shown;
    click();
    EXPECT_TRUE(app.errorLine("panel closed", guardDeadline())) << diagnostics();
}

TEST_F(OnWayland, ASecondLaunchBringsUpTheGuideWindowWithItsActivationToken) {
    Process& first = launch(onWayland());
    ASSERT_TRUE(watcher_->outputLine("item ", guardDeadline())) << diagnostics();
    ASSERT_TRUE(waitUntilServing()) << diagnostics();
    // With the tray there, no window opened by itself.
    EXPECT_EQ(first.errors().find("guide window on screen"), std::string::npos) << diagnostics();
    Environment second = onWayland();
    second["XDG_ACTIVATION_TOKEN"] = "token-from-the-launcher";
    EXPECT_EQ(launch(second).wait(guardDeadline()), 0) << diagnostics();
    EXPECT_TRUE(first.errorLine("another launch asked for the window, with an activation token",
                                guardDeadline()))
        << diagnostics();
    const auto guide = first.errorLine("guide window on screen", guardDeadline());
    ASSERT_TRUE(guide) << diagnostics();
    EXPECT_TRUE(guide->ends_with(" buttons=close")) << *guide;
}

}  // namespace
}  // namespace veltrimora::app_test
