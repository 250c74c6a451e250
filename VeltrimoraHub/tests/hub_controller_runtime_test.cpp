// The controller with a real hub runtime on loopback: the stand-in hub as its supervised child,
// the phone tool as a real process pairing through the offer that a "pairing_request" file
// opens, removal that ends a phone's access, the hub's phases as published, and the hand-over
// of the runtime at quit that leaves no hub behind.

#include <QSignalSpy>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "VeltrimoraHub/hub_status_rows.hpp"
#include "VeltrimoraHub/status_row.hpp"
#include "VeltrimoraHub/tests/controller_test_support.hpp"
#include "kit/api/pairing_code_box.hpp"
#include "kit/support/tests/foreign_listener.hpp"
#include "tests/system_support.hpp"

namespace veltrimora::testing {
namespace {

using namespace std::chrono_literals;
using Phase = HubProcess::Phase;

QString q(const char* text) {
    return QString::fromUtf8(text);
}

class ControllerWithRuntime : public ::testing::Test {
  protected:
    void TearDown() override {
        hub.reset();
        // The runtime stopped with the controller, and its hub program with it.
        for (pid_t pid : hubPIDs)
            EXPECT_TRUE(system_test::processEnds(pid)) << "hub " << pid << " outlived the test";
    }

    // The hub supervisor on the stand-in hub, with the runtime's settings except those given.
    std::shared_ptr<HubProcess> hubProcess(Environment extra = {}, int maxRestarts = 5) {
        Environment environment = HubRuntime::processEnvironment();
        environment["VORNO_HUB_TEST_CONTROL"] = "1";
        for (auto& [key, value] : extra)
            environment[key] = value;
        HubProcess::Options options = HubRuntime::hubProcessOptions(
            setup.script, config, "controller test hub", std::move(environment));
        options.maxRestarts = maxRestarts;
        return std::make_shared<HubProcess>(std::move(options));
    }

    void start(std::shared_ptr<HubProcess> process, std::chrono::milliseconds fileInterval = 2s) {
        HubController::Options options =
            testOptions(runtimeMaker({.devicesFile = devicesFile,
                                      .config = config,
                                      .hubProcess = process,
                                      .pushPort = static_cast<std::uint16_t>(setup.pushPort)}),
                        loginItem, folders);
        options.now = [this] { return clock ? *clock : HubController::Clock::now(); };
        options.fileInterval = fileInterval;
        hub = std::make_unique<HubController>(std::move(options));
        // Every pid the hub program ever had, to check that none outlives the test.
        QObject::connect(hub.get(), &HubController::hubPhaseChanged, [this] {
            phases.push_back(hub->hubPhase());
            if (hub->hubPhase().kind == Phase::Case::running)
                hubPIDs.push_back(hub->hubPhase().pid);
        });
    }

    bool waitForPhase(Phase::Case kind) {
        return waitFor([&] { return hub->hubPhase().kind == kind; });
    }

    std::uint16_t lanPort() const { return hub->runtime()->lanKeeper->state().port; }
    fs::path stateFile(const char* name) const { return folders.state() / name; }

    system_test::RunResult phone(std::vector<std::string> arguments) const {
        return system_test::runPhone(phoneState, std::move(arguments));
    }

    TemporaryUserFolders folders;
    system_test::HubBase setup;
    std::shared_ptr<HubConfigFile> config =
        std::make_shared<HubConfigFile>(setup.base / "config.json");
    fs::path devicesFile = setup.folder / "devices.json";
    fs::path phoneState = setup.folder / "phone.json";
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    std::optional<HubController::Clock::time_point> clock;
    std::vector<Phase> phases;
    std::vector<pid_t> hubPIDs;
    std::unique_ptr<HubController> hub;
};

TEST_F(ControllerWithRuntime, StartPublishesTheHubIdTheListenersAndTheHubsPhases) {
    start(hubProcess());
    ASSERT_TRUE(waitFor([&] {
        return hub->listening() && hub->pushListening() &&
               hub->hubPhase().kind == Phase::Case::running;
    })) << hub->statusText().toStdString();

    EXPECT_EQ(hub->hubId().toStdString(), hub->runtime()->identity.hubId());
    EXPECT_EQ(hub->hubId().size(), 32);
    EXPECT_EQ(hub->statusText(), HubController::listeningText(lanPort()));
    EXPECT_EQ(hub->errors().summary(), std::nullopt);
    ASSERT_GE(phases.size(), 2u);
    EXPECT_EQ(phases.front().kind, Phase::Case::starting);
    EXPECT_EQ(phases.back().kind, Phase::Case::running);

    hub->writeFiles();
    const Json status = readJson(stateFile("status.json"));
    EXPECT_EQ(status["hubId"], hub->hubId().toStdString());
    EXPECT_EQ(status["listening"], true);
    EXPECT_EQ(status["hub"], "running");
    EXPECT_EQ(status["hubProblem"], "");
    EXPECT_EQ(status["relay"], "stopped");  // this runtime has no relay client
    EXPECT_EQ(status["pairedDevices"], 0);
}

TEST_F(ControllerWithRuntime, APhonePairsThroughTheRequestFileAndLosesAccessWhenRemoved) {
    // A device file that cannot be decoded is moved aside at start, and the user told.
    testing::writeText(devicesFile, "not json");
    start(hubProcess());
    ASSERT_TRUE(waitFor([&] { return hub->listening(); }));
    const std::optional<std::string> movedAside = hub->errors().text(ErrorBoard::Slot::devicesFile);
    ASSERT_TRUE(movedAside);
    EXPECT_NE(movedAside->find("（devices.broken-"), std::string::npos) << *movedAside;

    fs::create_directories(folders.state());
    testing::writeText(stateFile("pairing_request"), "");
    hub->writeFiles();
    EXPECT_FALSE(fs::exists(stateFile("pairing_request")));
    ASSERT_TRUE(hub->pairing());
    const Json offer = readJson(stateFile("pairing.json"));
    EXPECT_EQ(offer["code"], hub->pairing()->code.toStdString());
    EXPECT_EQ(offer["link"], hub->pairing()->text.toStdString());
    EXPECT_EQ(hub->pairing()->urls.front(), QString("http://127.0.0.1:%1").arg(lanPort()));
    ASSERT_TRUE(hub->pairing()->qr);

    // A second request replaces the offer with a new code on the same tick.
    testing::writeText(stateFile("pairing_request"), "");
    hub->writeFiles();
    const Json second = readJson(stateFile("pairing.json"));
    EXPECT_EQ(second["code"], hub->pairing()->code.toStdString());
    EXPECT_EQ(second["link"], hub->pairing()->text.toStdString());

    QSignalSpy devicesChanged(hub.get(), &HubController::devicesChanged);
    const auto paired = phone({"pair", second["link"].get<std::string>(), "--name", "test phone"});
    ASSERT_EQ(paired.status, 0) << paired.err << paired.out;
    ASSERT_TRUE(waitFor([&] { return hub->devices().size() == 1 && !hub->pairing(); }));
    EXPECT_GE(devicesChanged.count(), 1);
    EXPECT_EQ(hub->devices().front().name, "test phone");
    EXPECT_EQ(hub->notice(), q("「test phone」をつなぎました"));
    EXPECT_EQ(hub->errors().summary(), std::nullopt);  // the finished pairing cleared it

    hub->writeFiles();
    EXPECT_FALSE(fs::exists(stateFile("pairing.json")));
    const Json status = readJson(stateFile("status.json"));
    EXPECT_EQ(status["pairedDevices"], 1);
    EXPECT_EQ(status["pairing"], false);
    EXPECT_EQ(status["notice"], "「test phone」をつなぎました");

    // The pairing needs only the application, so the hub program may still be starting. Its phase
    // changes only while events are processed, which the listening probe below does not do.
    ASSERT_TRUE(waitForPhase(Phase::Case::running));
    ASSERT_TRUE(
        setup.hub.waitUntilListening([&] { return hub->hubPhase().kind == Phase::Case::running; }));
    const auto answered = phone({"request", "GET", "/api/v1/status"});
    ASSERT_EQ(answered.status, 0) << answered.err;
    EXPECT_EQ(answered.out.rfind("status 200\n", 0), 0u) << answered.out;

    // A removal whose save fails keeps the phone: listed, and still answered.
    const PairedDevice phoneDevice = hub->devices().front();
    fs::remove(devicesFile);
    fs::create_directory(devicesFile);
    hub->removeDevice(phoneDevice);
    const std::optional<std::string> failure = hub->errors().text(ErrorBoard::Slot::devices);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->rfind("外せませんでした: ", 0), 0u) << *failure;
    EXPECT_EQ(hub->devices().size(), 1u);
    EXPECT_EQ(hub->notice(), q("「test phone」をつなぎました"));
    EXPECT_EQ(phone({"request", "GET", "/api/v1/status"}).status, 0);

    fs::remove(devicesFile);
    hub->removeDevice(phoneDevice);
    EXPECT_TRUE(hub->devices().empty());
    EXPECT_EQ(hub->notice(), q("「test phone」を外しました"));
    EXPECT_EQ(hub->errors().summary(), std::nullopt);
    // The hub no longer opens this phone's envelopes.
    const auto refused = phone({"request", "GET", "/api/v1/status"});
    EXPECT_EQ(refused.status, 3) << refused.out << refused.err;
}

TEST_F(ControllerWithRuntime, AWithdrawnOfferCannotBeUsedAndAnExpiredOneLeavesTheFiles) {
    start(nullptr);
    ASSERT_TRUE(waitFor([&] { return hub->listening(); }));

    hub->startPairing();
    ASSERT_TRUE(hub->pairing());
    const std::string link = hub->pairing()->text.toStdString();
    hub->cancelPairing();
    EXPECT_FALSE(hub->pairing());
    const auto refused = phone({"pair", link, "--name", "late phone"});
    EXPECT_EQ(refused.status, 3) << refused.out << refused.err;
    EXPECT_TRUE(hub->devices().empty());

    hub->startPairing();
    ASSERT_TRUE(hub->pairing());
    const auto expiresAt = hub->pairing()->expiresAt;
    EXPECT_GE(expiresAt, HubController::Clock::now() + 590s);
    hub->writeFiles();
    ASSERT_TRUE(fs::exists(stateFile("pairing.json")));

    clock = expiresAt;
    hub->writeFiles();
    EXPECT_FALSE(hub->pairing());
    EXPECT_FALSE(fs::exists(stateFile("pairing.json")));
    const Json status = readJson(stateFile("status.json"));
    EXPECT_EQ(status["pairing"], false);
    EXPECT_EQ(status["notice"], "合言葉の時間が切れました。もう一度「つなぐ」を押してください");
}

TEST_F(ControllerWithRuntime, AHubThatKeepsFallingIsShownWithItsOutput) {
    start(hubProcess(
        {{"VORNO_HUB_EXIT_AT_START", "3"}, {"VORNO_HUB_EXIT_MESSAGE", "boom at start"}}, 0));
    ASSERT_TRUE(waitForPhase(Phase::Case::gaveUp));
    const Phase gaveUp = hub->hubPhase();
    ASSERT_TRUE(gaveUp.last);
    EXPECT_NE(gaveUp.last->logTail.find("boom at start"), std::string::npos)
        << gaveUp.last->logTail;
    EXPECT_EQ(hub->hubProblem(), q("ハブが落ちました（終了コード 3）"));
    EXPECT_EQ(phases.front().kind, Phase::Case::starting);

    hub->writeFiles();
    const Json status = readJson(stateFile("status.json"));
    EXPECT_EQ(status["hub"], "gaveUp");
    EXPECT_EQ(status["hubProblem"], "ハブが落ちました（終了コード 3）");
}

// Without a supervisor nothing but the hub client meets the hub's port: when it finds another
// user's program there, the panel and the status file say so in the supervisor's words for it,
// and stop saying so once that program is gone.
TEST_F(ControllerWithRuntime, AnotherUsersProgramThatTheHubClientMeetsIsShown) {
    if (!test_ports::ForeignListener::canRun()) {
        GTEST_SKIP() << "only root can run a listener as another user";
    }
    auto foreign = std::make_unique<test_ports::ForeignListener>(
        static_cast<std::uint16_t>(setup.hubPort), true);
    start(nullptr);
    ASSERT_TRUE(waitFor([&] { return hub->listening(); }));
    hub->startPairing();
    ASSERT_TRUE(hub->pairing());
    const auto paired = phone({"pair", hub->pairing()->text.toStdString(), "--name", "test phone"});
    ASSERT_EQ(paired.status, 0) << paired.err << paired.out;

    const auto refused = phone({"request", "GET", "/api/v1/status"});
    EXPECT_EQ(refused.out.rfind("status 502\n", 0), 0u) << refused.out << refused.err;
    ASSERT_TRUE(waitFor([&] { return hub->hubPortOfOtherUser() == setup.hubPort; }));
    const std::string sentence = otherUserPortText(setup.hubPort);
    EXPECT_EQ(HubStatusRows::hubText(hub->hubPhase(), hub->hubPortOfOtherUser(),
                                     HubController::Clock::now()),
              "（Python）" + sentence);
    hub->writeFiles();
    Json status = readJson(stateFile("status.json"));
    EXPECT_EQ(status["hub"], "idle");
    EXPECT_EQ(status["hubProblem"], sentence);
    EXPECT_EQ(foreign->received(), "");

    foreign.reset();
    const auto unanswered = phone({"request", "GET", "/api/v1/status"});
    EXPECT_EQ(unanswered.out.rfind("status 502\n", 0), 0u) << unanswered.out << unanswered.err;
    ASSERT_TRUE(waitFor([&] { return !hub->hubPortOfOtherUser(); }));
    hub->writeFiles();
    status = readJson(stateFile("status.json"));
    EXPECT_EQ(status["hubProblem"], "");
}

TEST_F(ControllerWithRuntime, DetachingHandsOverARuntimeThatStopsTheHubOnAnyThread) {
    start(hubProcess(), 50ms);
    ASSERT_TRUE(waitForPhase(Phase::Case::running));
    const pid_t pid = hub->hubPhase().pid;

    std::function<void()> stop = hub->detachRuntime();
    ASSERT_TRUE(stop);
    EXPECT_EQ(hub->runtime(), nullptr);
    EXPECT_FALSE(hub->detachRuntime());
    std::thread stopping(stop);
    stopping.join();
    EXPECT_TRUE(system_test::processEnds(pid));

    // The last reports still arrive; the timer is gone, so no file is written any more.
    EXPECT_TRUE(waitFor([&] { return !hub->listening(); }));
    fs::remove_all(folders.state());
    QTest::qWait(200);
    EXPECT_FALSE(fs::exists(folders.state()));
    // Without a runtime, connect does nothing.
    hub->startPairing();
    EXPECT_FALSE(hub->pairing());
}

// At quit the offer ends at once, so that no phone pairs while the hub side stops, and once the
// application has gone the files say so: no offer, nothing listening, the hub and the relay link
// stopped. The application hands the runtime over to be stopped off the GUI thread; the
// will-terminate handler stops one still held itself.
struct QuitCase {
    const char* name;
    bool handedOver;
};

class AtQuit : public ControllerWithRuntime, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(AtQuit, TheStateFilesSayTheApplicationHasGone) {
    start(hubProcess());
    ASSERT_TRUE(waitFor([&] {
        return hub->listening() && hub->hubPhase().kind == Phase::Case::running;
    })) << hub->statusText().toStdString();
    const pid_t pid = hub->hubPhase().pid;
    hub->startPairing();
    ASSERT_TRUE(hub->pairing());
    hub->writeFiles();
    const Json running = readJson(stateFile("status.json"));
    ASSERT_EQ(running["listening"], true);
    ASSERT_EQ(running["hub"], "running");
    ASSERT_EQ(running["pairing"], true);
    ASSERT_TRUE(fs::exists(stateFile("pairing.json")));
    const std::shared_ptr<PairingCodeBox> codes = hub->runtime()->codes;

    if (GetParam().handedOver) {
        std::function<void()> stop = hub->detachRuntime();
        ASSERT_TRUE(stop);
        EXPECT_FALSE(hub->pairing());
        EXPECT_FALSE(codes->activeCode(HubController::Clock::now()));
        EXPECT_FALSE(fs::exists(stateFile("pairing.json")));
        std::thread(stop).join();
    }
    hub->applicationWillTerminate();
    EXPECT_TRUE(system_test::processEnds(pid));

    EXPECT_FALSE(codes->activeCode(HubController::Clock::now()));
    EXPECT_FALSE(fs::exists(stateFile("pairing.json")));
    const Json ended = readJson(stateFile("status.json"));
    EXPECT_EQ(ended["listening"], false) << ended.dump();
    EXPECT_EQ(ended["hub"], "stopped") << ended.dump();
    EXPECT_EQ(ended["hubProblem"], "") << ended.dump();
    EXPECT_EQ(ended["relay"], "stopped") << ended.dump();
    EXPECT_EQ(ended["pairing"], false) << ended.dump();
    // What stays true stays: the hub's id, the paired phones, the problems.
    EXPECT_EQ(ended["hubId"], running["hubId"]);
    EXPECT_EQ(ended["pairedDevices"], running["pairedDevices"]);
    EXPECT_EQ(ended["error"], running["error"]);
    EXPECT_NE(ended["updatedAt"], nullptr);

    // The last reports of the stopped parts, arriving late, change none of it.
    QTest::qWait(50);
    EXPECT_FALSE(hub->listening());
    EXPECT_EQ(hub->hubPhase().kind, Phase::Case::stopped);
}

INSTANTIATE_TEST_SUITE_P(Ways, AtQuit,
                         ::testing::Values(QuitCase{"HandedOver", true},
                                           QuitCase{"StoppedByTheWillTerminateHandler", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A hub key that waits for the user (a locked keyring, no default keyring yet) is tried again
// until it comes, and the hub side then starts without a relaunch; the later attempts' own words
// for the same trouble do not replace the first text meanwhile. A failure that cannot pass by
// itself ends the tries.
struct WaitCase {
    const char* name;
    std::vector<std::int32_t> laterFailures;  // then the key comes, unless the last cannot pass
    bool starts;
};

class KeyWaitingForTheUser : public ControllerWithRuntime,
                             public ::testing::WithParamInterface<WaitCase> {};

TEST_P(KeyWaitingForTheUser, StartsTheHubSideOnceTheKeyComes) {
    const WaitCase& c = GetParam();
    int attempts = 0;
    HubController::RuntimeMaker ready = runtimeMaker({.devicesFile = devicesFile,
                                                      .config = config,
                                                      .hubProcess = nullptr,
                                                      .pushPort = std::nullopt});
    HubController::Options options = testOptions(
        []() -> std::shared_ptr<HubRuntime> {
            throw KeychainError(KeychainError::interactionNotAllowed);
        },
        loginItem, folders);
    options.retryRuntime = [&]() -> std::shared_ptr<HubRuntime> {
        if (static_cast<std::size_t>(attempts) < c.laterFailures.size())
            throw KeychainError(c.laterFailures[static_cast<std::size_t>(attempts++)]);
        ++attempts;
        return ready();
    };
    options.keyRetryInterval = 10ms;
    hub = std::make_unique<HubController>(std::move(options));
    QSignalSpy errorsChanged(hub.get(), &HubController::errorsChanged);
    const std::string locked =
        ErrorBoard::identityText(KeychainError(KeychainError::interactionNotAllowed).description());
    EXPECT_EQ(hub->errors().summary(), locked);
    EXPECT_EQ(hub->statusText(), q("起動できません"));

    if (c.starts) {
        ASSERT_TRUE(waitFor([&] { return hub->listening(); })) << hub->statusText().toStdString();
        EXPECT_EQ(hub->errors().summary(), std::nullopt);
        EXPECT_EQ(errorsChanged.count(), 1);  // only cleared
        EXPECT_EQ(hub->hubId().toStdString(), hub->runtime()->identity.hubId());
        EXPECT_EQ(attempts, static_cast<int>(c.laterFailures.size()) + 1);
    } else {
        const std::string last =
            ErrorBoard::identityText(KeychainError(c.laterFailures.back()).description());
        ASSERT_TRUE(waitFor([&] { return hub->errors().summary() == last; }));
        QTest::qWait(100);
        EXPECT_EQ(attempts, static_cast<int>(c.laterFailures.size()));
        EXPECT_EQ(hub->runtime(), nullptr);
        EXPECT_EQ(hub->hubId(), QString());
    }
    // Nothing is tried after the hand-over at quit.
    hub->detachRuntime();
    const int before = attempts;
    QTest::qWait(50);
    EXPECT_EQ(attempts, before);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyWaitingForTheUser,
                         ::testing::Values(WaitCase{"UnlockedAtOnce", {}, true},
                                           WaitCase{"UnlockedLater",
                                                    {KeychainError::interactionNotAllowed,
                                                     KeychainError::noDefaultKeychain,
                                                     KeychainError::interactionNotAllowed},
                                                    true},
                                           WaitCase{"ServiceGoneMeanwhile",
                                                    {KeychainError::interactionNotAllowed,
                                                     KeychainError::notAvailable},
                                                    false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The hub key on its own thread ----------------------------------------------------------

// The keyring answers only once its window is answered, which may take the user any time: the
// application goes on meanwhile, and the answer, when it comes, is what the start shows.
struct KeyAnswerCase {
    const char* name;
    bool refused;     // the user closes the window rather than answering it
    bool quitsFirst;  // the application is quit while the window is up
};

class KeyOnItsWay : public ControllerWithRuntime,
                    public ::testing::WithParamInterface<KeyAnswerCase> {};

TEST_P(KeyOnItsWay, KeepsTheGuiThreadFreeAndStartsWithTheAnswer) {
    const KeyAnswerCase& c = GetParam();
    // The window stays up until the test answers it; a controller that waited for it on the GUI
    // thread would find it answered only by the patience running out.
    auto answered = std::make_shared<std::promise<void>>();
    std::shared_future<void> answer = answered->get_future().share();
    // Two phones paired earlier: their file needs no key, and the runtime, once its key comes,
    // is built on the store the controller loaded, as the application's own makers build it.
    const PairedDevice kept = pairedPhone("Aya の iPhone", 1);
    const PairedDevice removed = pairedPhone("古い iPhone", 2);
    {
        PairedDeviceStore earlier(devicesFile);
        earlier.add(kept);
        earlier.add(removed);
    }
    auto devices = std::make_shared<PairedDeviceStore>(devicesFile);
    HubController::RuntimeMaker ready = runtimeMaker({.devicesFile = devicesFile,
                                                      .config = config,
                                                      .hubProcess = nullptr,
                                                      .pushPort = std::nullopt,
                                                      .devices = devices});
    const bool refused = c.refused;
    HubController::Options options = testOptions(
        [answer, ready, refused]() -> std::shared_ptr<HubRuntime> {
            answer.wait_for(std::chrono::milliseconds(patienceMs));
            if (refused) throw KeychainError(KeychainError::userCanceled);
            return ready();
        },
        loginItem, folders);
    options.makeOnWorker = true;
    options.fileInterval = 20ms;
    options.makeDeviceStore = [devices] { return devices; };
    hub = std::make_unique<HubController>(std::move(options));

    EXPECT_TRUE(hub->waitingForKeyring());
    EXPECT_EQ(hub->devices(), (HubController::DeviceList{kept, removed}));
    EXPECT_EQ(hub->statusText(), q("起動しています"));
    HubStatusRows rows(*hub);
    const auto hubRow = [&] { return rows.findChildren<StatusRow*>().at(1)->text(); };
    EXPECT_EQ(hubRow(), q(HubStatusRows::keyringWaitText));
    // The state-file timer runs while the window is up.
    ASSERT_TRUE(waitFor([&] { return fs::exists(stateFile("status.json")); }));
    const Json waiting = readJson(stateFile("status.json"));
    EXPECT_EQ(waiting["hubId"], "");
    EXPECT_EQ(waiting["hub"], "idle");
    EXPECT_EQ(waiting["error"], "");
    EXPECT_EQ(waiting["pairedDevices"], 2);
    // A phone removed meanwhile is gone from the file at once, and stays gone once the key comes.
    hub->removeDevice(removed);
    EXPECT_EQ(hub->devices(), HubController::DeviceList{kept});
    EXPECT_EQ(hub->notice(), HubController::removedNotice(removed.name));
    EXPECT_EQ(PairedDeviceStore(devicesFile).devices(), HubController::DeviceList{kept});

    if (c.quitsFirst) {
        EXPECT_FALSE(hub->detachRuntime());
    }
    answered->set_value();
    ASSERT_TRUE(waitFor([&] { return !hub->waitingForKeyring(); }));
    EXPECT_NE(hubRow(), q(HubStatusRows::keyringWaitText));
    if (c.quitsFirst) {
        // A key that comes after the quit starts nothing.
        QTest::qWait(50);
        EXPECT_EQ(hub->runtime(), nullptr);
        EXPECT_FALSE(hub->listening());
        EXPECT_EQ(hub->errors().summary(), std::nullopt);
        // What the files say once the application has gone.
        hub->applicationWillTerminate();
        const Json ended = readJson(stateFile("status.json"));
        EXPECT_EQ(ended["hub"], "stopped");
        EXPECT_EQ(ended["listening"], false);
        EXPECT_EQ(ended["pairedDevices"], 1);
    } else if (c.refused) {
        EXPECT_EQ(hub->statusText(), q("起動できません"));
        EXPECT_EQ(
            hub->errors().summary(),
            ErrorBoard::identityText(KeychainError(KeychainError::userCanceled).description()));
        EXPECT_EQ(hub->runtime(), nullptr);
    } else {
        ASSERT_TRUE(waitFor([&] { return hub->listening(); })) << hub->statusText().toStdString();
        EXPECT_EQ(hub->hubId().toStdString(), hub->runtime()->identity.hubId());
        EXPECT_EQ(hub->errors().summary(), std::nullopt);
        EXPECT_EQ(hub->runtime()->devices, devices);
    }
    // Whatever the answer, the phones stay as they were.
    EXPECT_EQ(hub->devices(), HubController::DeviceList{kept});
}

INSTANTIATE_TEST_SUITE_P(Answers, KeyOnItsWay,
                         ::testing::Values(KeyAnswerCase{"Answered", false, false},
                                           KeyAnswerCase{"Closed", true, false},
                                           KeyAnswerCase{"AnsweredAfterTheQuit", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrimora::testing
