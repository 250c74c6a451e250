// The application on a desktop without a tray (GNOME without an AppIndicator extension), on X11
// and on Wayland, as a screen reader meets it over the session's accessibility bus: the panel
// opens at launch in a window of its own with the paired phones, their 外す buttons and the login
// switch; pressing 外す removes the phone from "devices.json"; closing the window leaves the
// application running, and another launch brings the window back. The phones are there while the
// keyring's window waits for an answer, and 終了 leaves state files that say the application has
// gone. On the smallest usual screen, fifteen phones leave every control within reach, Tab
// follows the screen from the first focus on, and the guide window reads as a window of its own.

#include <signal.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "VeltrimoraHub/tests/process/app_harness.hpp"
#include "e2e/base64url.hpp"
#include "e2e/key_id.hpp"
#include "kit/api/paired_device_store.hpp"

namespace veltrimora::app_test {
namespace panel_window_test {

using namespace std::chrono_literals;

constexpr auto stopTime = 10s;
constexpr const char* python = "/usr/bin/python3";
constexpr const char* busLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr const char* keyringDaemon = "/usr/bin/gnome-keyring-daemon";
// How long the screen reader waits for the window and for each change it asked for, in seconds.
constexpr const char* readerPatience = "30";
// The smallest usual screen, which fifteen phones overflow.
constexpr ScreenSize smallScreen{1024, 768};

const fs::path screenReaderScript =
    fs::path(VELTRIMORA_SOURCE_DIR) / "VeltrimoraHub" / "tests" / "process" / "screen_reader.py";

// A session bus of the test's own that starts the accessibility bus on demand, as a desktop's
// does; it has no Secret Service, so the hub key goes to its private file.
class AccessibleSession {
  public:
    // Why a screen reader cannot run here, or nothing.
    static std::optional<std::string> missing() {
        std::error_code error;
        for (const char* program : {"/usr/bin/dbus-daemon", busLauncher, python})
            if (!fs::exists(program, error))
                return std::string(program) + " is missing (scripts/install-deps installs it)";
        const RunResult imported = system_test::run(python, {"-c", "import pyatspi"});
        if (imported.status != 0) return "python3-pyatspi is missing: " + imported.err;
        return std::nullopt;
    }

    // `more`: other services the bus starts on demand (bus name to command line).
    std::optional<std::string> start(const AppUser& user,
                                     std::map<std::string, std::string> more = {}) {
        more.emplace("org.a11y.Bus", busLauncher);
        // The launcher reads the desktop's settings: from memory, not from a settings daemon.
        return bus_.start(user, user.home() / "bus", more, {{"GSETTINGS_BACKEND", "memory"}});
    }

    const std::string& address() const { return bus_.address(); }

  private:
    PrivateSessionBus bus_;
};

// Waits until the application's standard error holds `text` `times` times.
bool errorLines(Process& app, const std::string& text, std::size_t times) {
    const auto until = guardDeadline();
    for (;;) {
        const std::string errors = app.errors();
        std::size_t found = 0;
        for (auto at = errors.find(text); at != std::string::npos; at = errors.find(text, at + 1))
            ++found;
        if (found >= times) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(50ms);
    }
}

struct DesktopCase {
    const char* name;
    bool wayland;
};

class WithoutATray : public ::testing::TestWithParam<DesktopCase> {
  protected:
    void SetUp() override {
        if (auto why = fixedPortsUnavailable()) GTEST_SKIP() << *why;
        if (auto why = AccessibleSession::missing()) GTEST_SKIP() << *why;
        if (GetParam().wayland) {
            if (!WaylandDisplay::available())
                GTEST_SKIP() << "weston is missing (scripts/install-deps installs it)";
            const auto why = compositor_.start(user_.runtimeFolder(), smallScreen);
            ASSERT_FALSE(why) << *why;
        } else if (auto why = x11_.start(smallScreen)) {
            GTEST_SKIP() << *why;
        }
        const auto why = session_.start(user_, moreServices());
        ASSERT_FALSE(why) << *why;
    }

    // Services of the session besides the accessibility bus.
    virtual std::map<std::string, std::string> moreServices() const { return {}; }

    void TearDown() override {
        for (auto& app : apps_) {
            if (!app->running()) continue;
            app->signal(SIGTERM);
            if (!app->wait(Clock::now() + stopTime))
                ADD_FAILURE() << "the application did not stop on SIGTERM:\n" << app->errors();
        }
        for (pid_t hub : processesWorkingIn(user_.hubFolder())) {
            ADD_FAILURE() << "a hub process (" << hub << ") outlived the application";
            ::kill(hub, SIGKILL);
        }
    }

    fs::path devicesFile() const {
        return user_.home() / "data" / "jp.pildu.veltrimora.mac" / "devices.json";
    }
    fs::path statusFile() const { return user_.dataFolder() / "status.json"; }
    fs::path pairingFile() const { return user_.dataFolder() / "pairing.json"; }

    // Two phones paired earlier.
    void pairTwoPhones() const { pairPhones({"Aya の iPhone", "仕事用 iPhone 15"}); }

    void pairPhones(const std::vector<std::string>& names) const {
        fs::create_directories(devicesFile().parent_path());
        PairedDeviceStore store(devicesFile());
        std::uint8_t fill = 1;
        for (const std::string& name : names) {
            const Bytes key(32, fill++);
            PairedDevice device;
            device.devPub = Base64URL::encode(key);
            device.devId = KeyId::of(key);
            device.name = name;
            device.pairedAt = 1700000000;
            store.add(device);
        }
    }

    Environment desktop() const {
        Environment environment{{"DBUS_SESSION_BUS_ADDRESS", session_.address()},
                                {"QT_LOGGING_RULES", "veltrimora-hub.windows.info=true"}};
        if (GetParam().wayland) {
            environment["WAYLAND_DISPLAY"] = compositor_.name();
            environment["QT_QPA_PLATFORM"] = "wayland";
        } else {
            environment["DISPLAY"] = x11_.name();
        }
        return environment;
    }

    Process& launch() {
        apps_.push_back(user_.launch(desktop()));
        return *apps_.back();
    }

    // Runs the screen reader with the arguments; what it printed, as JSON.
    Json screenReader(std::vector<std::string> arguments, std::string& log) const {
        arguments.insert(arguments.begin(), screenReaderScript.string());
        Environment environment{{"DBUS_SESSION_BUS_ADDRESS", session_.address()}};
        // Its keyboard presses keys on the X display.
        if (!GetParam().wayland) environment["DISPLAY"] = x11_.name();
        Process reader(python, std::move(arguments), user_.environment(environment),
                       system_test::onlyEnvironment);
        const auto exit = reader.wait();
        log += reader.errors();
        EXPECT_EQ(exit, 0) << log;
        const std::string output = reader.output();
        const Json read = Json::parse(output, nullptr, false);
        EXPECT_FALSE(read.is_discarded()) << output << log;
        return read.is_discarded() ? Json::object() : read;
    }

    std::string diagnostics() const {
        std::string text;
        for (const auto& app : apps_)
            text += "application " + std::to_string(app->pid()) + ":\n" + app->errors();
        return text;
    }

    AppUser user_;
    XDisplay x11_;
    WaylandDisplay compositor_;
    AccessibleSession session_;
    std::vector<std::unique_ptr<Process>> apps_;
};

TEST_P(WithoutATray, AScreenReaderFindsThePhonesAndRemovesOne) {
    pairTwoPhones();
    std::string log;
    // A screen reader runs before the application starts, as at login.
    EXPECT_EQ(screenReader({"enable"}, log).value("bus", false), true) << log;

    Process& app = launch();
    ASSERT_TRUE(app.errorLine("shows no tray", guardDeadline())) << diagnostics();
    ASSERT_TRUE(app.errorLine("panel window on screen", guardDeadline())) << diagnostics();

    std::vector<std::string> reading = {"read", std::to_string(app.pid()), readerPatience,
                                        "--remove", "Aya の iPhone"};
    // Only our title strip's close button is the application's to press; the desktop's title
    // bar on X11 is the window manager's.
    if (GetParam().wayland) reading.push_back("--close");
    const Json read = screenReader(reading, log);
    EXPECT_EQ(read.value("window", ""), "NAVELIX Hub") << read.dump() << log;
    const Json phones = read.value("phones", Json::array());
    ASSERT_EQ(phones.size(), 2u) << read.dump() << log << diagnostics();
    EXPECT_EQ(phones[0].value("name", ""), "Aya の iPhone");
    EXPECT_EQ(phones[1].value("name", ""), "仕事用 iPhone 15");
    for (const Json& phone : phones)
        EXPECT_EQ(phone.value("remove", ""), "外す") << phone.dump();
    const Json loginSwitch = read.value("loginSwitch", Json::object());
    EXPECT_EQ(loginSwitch.value("role", ""), "check box") << read.dump();
    // A copy run from the build folder never registers itself to start at login.
    EXPECT_EQ(loginSwitch.value("checked", true), false) << read.dump();

    EXPECT_EQ(read.value("removed", false), true) << read.dump() << log;
    EXPECT_EQ(read.value("gone", false), true) << read.dump() << log << diagnostics();
    const auto devices = waitForJSON(
        devicesFile(), [](const Json& d) { return d.value("devices", Json::array()).size() == 1; },
        guardDeadline());
    ASSERT_TRUE(devices) << diagnostics();
    EXPECT_EQ((*devices)["devices"][0].value("name", ""), "仕事用 iPhone 15") << devices->dump();

    if (GetParam().wayland) {
        EXPECT_EQ(read.value("closed", false), true) << read.dump() << log;
        EXPECT_TRUE(app.errorLine("panel window closed", guardDeadline())) << diagnostics();
    }
    // Closed or not, the application runs on, and another launch brings its window up.
    EXPECT_TRUE(app.running());
    Process& second = launch();
    EXPECT_EQ(second.wait(guardDeadline()), 0) << diagnostics();
    EXPECT_TRUE(app.errorLine("another launch asked for the window", guardDeadline()))
        << diagnostics();
    if (GetParam().wayland) {
        EXPECT_TRUE(errorLines(app, "panel window on screen", 2)) << diagnostics();
    }
    EXPECT_TRUE(app.running());
}

// Fifteen phones with names of about 40 characters, Japanese and Latin by turns.
std::vector<std::string> fifteenPhones() {
    std::vector<std::string> names;
    for (int n = 1; n <= 15; ++n) {
        names.push_back(n % 2 == 1 ? "第 " + std::to_string(n) +
                                         " 開発部の共有 iPhone 15 Pro（検証用・持ち出し禁止）"
                                   : "Kenji Takahashi's iPhone 13 mini, desk " + std::to_string(n));
    }
    return names;
}

// How a control reads in the screen reader's lines: its name, and the phone whose row holds it.
std::string reading(const Json& element) {
    if (!element.is_object()) return "(no focus)";
    std::string text = element.value("name", "");
    if (element.contains("phone") && element["phone"].is_string())
        text += ":" + element["phone"].get<std::string>();
    return text;
}

TEST_P(WithoutATray, FifteenPhonesLeaveEveryControlWithinReach) {
    const std::vector<std::string> phones = fifteenPhones();
    pairPhones(phones);
    user_.setSetting("welcomeShown", true);
    std::string log;
    EXPECT_EQ(screenReader({"enable"}, log).value("bus", false), true) << log;
    Process& app = launch();
    ASSERT_TRUE(app.errorLine("panel window on screen", guardDeadline())) << diagnostics();

    const Json read =
        screenReader({"layout", std::to_string(app.pid()), readerPatience, "15",
                      std::to_string(smallScreen.width), std::to_string(smallScreen.height)},
                     log);
    const Json window = read.value("window", Json());
    ASSERT_TRUE(window.is_object()) << read.dump() << log << diagnostics();
    EXPECT_LE(window.value("height", 0), smallScreen.height) << read.dump();
    // The panel's own controls on the screen, each phone's 外す in a list that scrolls on it.
    std::vector<std::string> onScreen;
    std::vector<std::string> removable;
    for (const Json& control : read.value("controls", Json::array())) {
        const std::string name = control.value("name", "");
        if (name == "外す") {
            EXPECT_TRUE(control.value("onScreen", false) || control.value("inScrollingList", false))
                << control.dump();
            removable.push_back(reading(control));
        } else if (control.value("onScreen", false)) {
            onScreen.push_back(name);
        }
    }
    for (const char* needed : {"ハブの ID を写す", "つなぐ", "ログイン時に開く", "案内", "終了"})
        EXPECT_NE(std::find(onScreen.begin(), onScreen.end(), needed), onScreen.end())
            << needed << " is out of reach: " << read.dump();
    ASSERT_EQ(removable.size(), phones.size()) << read.dump();
    for (std::size_t n = 0; n < phones.size(); ++n)
        EXPECT_EQ(removable[n], "外す:" + phones[n]);
    // The hub id and the phones' names are read once, not again as their description.
    EXPECT_EQ(read.value("repeated", Json::array()), Json::array()) << read.dump();
}

// Keys pressed on the X display as a keyboard does; the compositor of the Wayland case takes no
// made-up key presses.
TEST_P(WithoutATray, TheKeyboardFollowsTheScreenAndAnUnpairedPhonesFocusGoesOn) {
    if (GetParam().wayland) GTEST_SKIP() << "key presses are made on X11 only";
    const std::vector<std::string> phones = fifteenPhones();
    pairPhones(phones);
    user_.setSetting("welcomeShown", true);
    std::string log;
    EXPECT_EQ(screenReader({"enable"}, log).value("bus", false), true) << log;
    Process& app = launch();
    ASSERT_TRUE(app.errorLine("panel window on screen", guardDeadline())) << diagnostics();

    // Once round the window, on past the top again to the second phone, and Enter on its 外す.
    std::vector<std::string> arguments = {"keys", std::to_string(app.pid()), readerPatience};
    for (int press = 0; press < 23; ++press)
        arguments.push_back("Tab");
    arguments.push_back("Return");
    const Json read = screenReader(arguments, log);
    std::vector<std::string> order;
    for (const Json& focus : read.value("focus", Json::array()))
        order.push_back(reading(focus));

    std::vector<std::string> expected = {"ハブの ID を写す", "つなぐ"};
    for (const std::string& phone : phones)
        expected.push_back("外す:" + phone);
    for (const char* below : {"ログイン時に開く", "案内", "終了", "ハブの ID を写す", "つなぐ"})
        expected.push_back(below);
    expected.push_back("外す:" + phones[0]);
    expected.push_back("外す:" + phones[1]);
    // The second phone is gone, and its focus went to the third.
    expected.push_back("外す:" + phones[2]);
    EXPECT_EQ(order, expected) << read.dump() << log << diagnostics();

    const auto devices = waitForJSON(
        devicesFile(),
        [&](const Json& d) {
            return d.value("devices", Json::array()).size() == phones.size() - 1;
        },
        guardDeadline());
    ASSERT_TRUE(devices) << diagnostics();
    for (const Json& device : (*devices)["devices"])
        EXPECT_NE(device.value("name", ""), phones[1]);
}

TEST_P(WithoutATray, TheGuideReadsAsAWindowOfItsOwn) {
    pairTwoPhones();
    std::string log;
    EXPECT_EQ(screenReader({"enable"}, log).value("bus", false), true) << log;
    // The first launch opens the guide on top of the panel's window.
    Process& app = launch();
    ASSERT_TRUE(app.errorLine("guide window on screen", guardDeadline())) << diagnostics();

    std::vector<std::string> arguments = {"guide", std::to_string(app.pid()), readerPatience};
    if (GetParam().wayland) arguments.push_back("--unfocused");
    const Json guide = screenReader(arguments, log);
    EXPECT_EQ(guide.value("role", ""), "frame") << guide.dump() << log;
    EXPECT_EQ(guide.value("name", ""), "NAVELIX Hub") << guide.dump();
    // Its first focus is its first control, not the scroll area around its content. A Wayland
    // compositor gives the focus to a window opened without the user's asking at its own choice
    // (weston here does not), but the window chooses where the focus goes when it has it.
    if (!GetParam().wayland || guide.value("focus", Json()).is_object()) {
        EXPECT_EQ(reading(guide.value("focus", Json())), "つなぐ") << guide.dump();
    }
    EXPECT_EQ(guide.value("unnamedFrames", -1), 0) << guide.dump();
    EXPECT_EQ(guide.value("repeated", Json::array()), Json::array()) << guide.dump();
    // Read top to bottom: the pairing, the paragraph on this desktop, the folders, then quit.
    const std::vector<std::string> order = guide.value("reading", std::vector<std::string>());
    const auto at = [&](const std::string& start) {
        for (std::size_t index = 0; index < order.size(); ++index)
            if (order[index].rfind(start, 0) == 0) return static_cast<int>(index);
        return -1;
    };
    EXPECT_LT(at("NAVELIX Hub"), at("つなぐ")) << guide.dump();
    EXPECT_LT(at("つなぐ"), at("パネルのトレイ")) << guide.dump();
    EXPECT_LT(at("パネルのトレイ"), at("今確かめる")) << guide.dump();
    EXPECT_LT(at("今確かめる"), at("終了")) << guide.dump();
    EXPECT_GE(at("つなぐ"), 0) << guide.dump();
}

INSTANTIATE_TEST_SUITE_P(Desktops, WithoutATray,
                         ::testing::Values(DesktopCase{"x11", false}, DesktopCase{"wayland", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// 終了 with an offer open: the offer ends with the application, and the status file, kept for the
// programs that read it, says that nothing listens, the hub has stopped and no offer stands.
class QuitFromThePanel : public WithoutATray {};

TEST_P(QuitFromThePanel, EndsTheOfferAndLeavesAStatusOfNothingRunning) {
    pairTwoPhones();
    std::string log;
    EXPECT_EQ(screenReader({"enable"}, log).value("bus", false), true) << log;
    Process& app = launch();
    const auto serving = waitForJSON(
        statusFile(),
        [](const Json& s) {
            return s.value("listening", false) && s.value("hub", std::string()) == "running";
        },
        guardDeadline());
    ASSERT_TRUE(serving && (*serving)["hub"] == "running") << diagnostics();
    std::ofstream(user_.dataFolder() / "pairing_request") << "please";
    const auto offer = waitForJSON(
        pairingFile(), [](const Json& o) { return o.contains("code"); }, guardDeadline());
    ASSERT_TRUE(offer && offer->contains("code")) << diagnostics();
    ASSERT_TRUE(waitForJSON(
        statusFile(), [](const Json& s) { return s.value("pairing", false); }, guardDeadline()));

    const Json read =
        screenReader({"read", std::to_string(app.pid()), readerPatience, "--press", "終了"}, log);
    ASSERT_EQ(read.value("pressed", false), true) << read.dump() << log << diagnostics();
    const auto exit = app.wait(Clock::now() + stopTime);
    ASSERT_TRUE(exit) << "still running after 終了\n" << diagnostics();
    EXPECT_EQ(*exit, 0) << diagnostics();

    EXPECT_FALSE(fs::exists(pairingFile()));
    const Json ended = readJSON(statusFile()).value_or(Json::object());
    EXPECT_EQ(ended.value("listening", true), false) << ended.dump();
    EXPECT_EQ(ended.value("hub", ""), "stopped") << ended.dump();
    EXPECT_EQ(ended.value("relay", ""), "stopped") << ended.dump();
    EXPECT_EQ(ended.value("pairing", true), false) << ended.dump();
    EXPECT_EQ(ended.value("pairedDevices", 0), 2) << ended.dump();
    EXPECT_EQ(ended.value("hubId", ""), (*serving)["hubId"]) << ended.dump();
}

// X11 alone: the quit is the same on Wayland, where the address sanitizer finds memory of the
// Wayland client library still held at the process's end whichever way it quits.
INSTANTIATE_TEST_SUITE_P(Desktops, QuitFromThePanel, ::testing::Values(DesktopCase{"x11", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The keyring's window to make a keyring is up, and the user leaves it so: GNOME Keyring started
// on demand, with a prompter that never answers.
class WhileTheKeyringWindowWaits : public WithoutATray {
  protected:
    void SetUp() override {
        std::error_code error;
        if (!fs::exists(keyringDaemon, error))
            GTEST_SKIP() << keyringDaemon << " is missing (Debian package gnome-keyring)";
        WithoutATray::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        prompter_ = std::make_unique<Process>(
            VELTRIMORA_SILENT_PROMPTER_PROGRAM, std::vector<std::string>{},
            user_.environment({{"DBUS_SESSION_BUS_ADDRESS", session_.address()}}),
            system_test::onlyEnvironment);
        ASSERT_TRUE(prompter_->outputLine("ready", guardDeadline())) << prompter_->errors();
    }

    std::map<std::string, std::string> moreServices() const override {
        return {{"org.freedesktop.secrets",
                 std::string(keyringDaemon) + " --start --foreground --components=secrets"}};
    }

    std::unique_ptr<Process> prompter_;
};

// The phones' file needs no key: they are shown and counted from the start, and つなぐ, which
// needs the key, says so.
TEST_P(WhileTheKeyringWindowWaits, ThePhonesAreShownAndCounted) {
    pairTwoPhones();
    std::string log;
    EXPECT_EQ(screenReader({"enable"}, log).value("bus", false), true) << log;
    Process& app = launch();
    ASSERT_TRUE(app.errorLine("panel window on screen", guardDeadline())) << diagnostics();

    const Json read = screenReader({"read", std::to_string(app.pid()), readerPatience}, log);
    const Json phones = read.value("phones", Json::array());
    ASSERT_EQ(phones.size(), 2u) << read.dump() << log << diagnostics();
    EXPECT_EQ(phones[0].value("name", ""), "Aya の iPhone");
    EXPECT_EQ(phones[1].value("name", ""), "仕事用 iPhone 15");
    const Json connect = read.value("connect", Json::object());
    EXPECT_EQ(connect.value("enabled", true), false) << read.dump();
    EXPECT_EQ(connect.value("description", ""), "ハブの鍵が読めるまではつなげない") << read.dump();

    const auto waiting = waitForJSON(
        statusFile(), [](const Json&) { return true; }, guardDeadline());
    ASSERT_TRUE(waiting) << diagnostics();
    EXPECT_EQ(waiting->value("pairedDevices", 0), 2) << waiting->dump();
    // All of it while the window is still up: no key, and no refusal either.
    const Json still = readJSON(statusFile()).value_or(Json::object());
    EXPECT_EQ(still.value("hubId", "x"), "") << still.dump();
    EXPECT_EQ(still.value("error", "x"), "") << still.dump();

    app.signal(SIGTERM);
    const auto exit = app.wait(Clock::now() + stopTime);
    ASSERT_TRUE(exit) << "still running with the keyring window up\n" << diagnostics();
    EXPECT_EQ(*exit, 0) << diagnostics();
    const Json ended = readJSON(statusFile()).value_or(Json::object());
    EXPECT_EQ(ended.value("hub", ""), "stopped") << ended.dump();
    EXPECT_EQ(ended.value("listening", true), false) << ended.dump();
    EXPECT_EQ(ended.value("pairedDevices", 0), 2) << ended.dump();
}

INSTANTIATE_TEST_SUITE_P(Desktops, WhileTheKeyringWindowWaits,
                         ::testing::Values(DesktopCase{"x11", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace panel_window_test
}  // namespace veltrimora::app_test
