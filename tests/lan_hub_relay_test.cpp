// The lan-hub tool with the relay stand-in, as a person tries the relay path by hand: the hub
// program's pushes on a push port of lan-hub's choosing, and the phone tool asking through the
// stand-in's web address.

#include <fstream>

#include <gtest/gtest.h>

#include "e2e/e2e_keys.hpp"
#include "e2e/e2e_push_payload.hpp"
#include "kit/reach/relay_settings.hpp"
#include "tests/relay_support.hpp"

namespace veltrimora::system_test {
namespace {

Json readJson(const fs::path& file) {
    std::ifstream in(file);
    return Json::parse(in);
}

// lan-hub with a relay link, the given hub program and push port.
std::unique_ptr<Child> startLanHub(const fs::path& folder, const fs::path& base,
                                   const fs::path& script, int pushPort,
                                   const std::string& relayURL) {
    return std::make_unique<Child>(
        VELTRIMORA_LAN_HUB_PROGRAM,
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--hub-base", base.string(),
                                 "--devices", (folder / "devices.json").string(), "--push-port",
                                 std::to_string(pushPort), "--relay", relayURL, "--hub-script",
                                 script.string(), "--ping-interval", "0.02"},
        std::map<std::string, std::string>{{"VORNO_HUB_TEST_CONTROL", "1"}});
}

TEST(LanHubPushPort, TheConfigurationItCreatesNamesItsPushPortAndThePushArrivesSealed) {
    TempFolder folder;
    const fs::path base = folder / "hub";
    fs::create_directories(base);
    const int pushPort = freeLoopbackPort();
    RelayStandIn relay;
    // A hub program that only waits: the first run is about the file lan-hub creates, and a hub
    // program on the configuration's default port could meet another one there.
    const fs::path idleScript = folder / "idle_hub.py";
    std::ofstream(idleScript) << "import time\ntime.sleep(600)\n";
    {
        auto lanHub = startLanHub(folder.path(), base, idleScript, pushPort, relay.url());
        ASSERT_TRUE(lanHub->errorLine("push_forward_url")) << lanHub->errors();
        lanHub->terminate();
        EXPECT_EQ(lanHub->wait(), 0) << lanHub->errors();
    }
    Json config = readJson(base / "config.json");
    EXPECT_EQ(config["push_forward_url"], pushURL(pushPort)) << config.dump();
    EXPECT_EQ(config["edition"], "public") << config.dump();
    ASSERT_TRUE(config["app_token"].is_string()) << config.dump();

    // The same file with a free port for the hub program: lan-hub keeps it as it is.
    const int hubPort = freeLoopbackPort();
    config["port"] = hubPort;
    std::ofstream(base / "config.json") << config.dump();
    const HubControl hubProgram(hubPort, config["app_token"].get<std::string>());
    const fs::path script = fs::path(VELTRIMORA_SOURCE_DIR) / "hub" / "vorno_hub.py";
    auto lanHub = startLanHub(folder.path(), base, script, pushPort, relay.url());
    const auto link = lanHub->nextLine();
    ASSERT_TRUE(link) << lanHub->errors();
    ASSERT_TRUE(relay.next("registered").is_object()) << lanHub->errors();
    ASSERT_TRUE(hubProgram.waitUntilListening([&] { return lanHub->running(); }))
        << lanHub->errors();
    EXPECT_EQ(readJson(base / "config.json")["push_forward_url"], pushURL(pushPort));

    const auto stateFile = folder / "phone.json";
    pairWithPhone(stateFile, *link);
    const std::string pushToken(64, 'b');
    const auto registered =
        runPhone(stateFile, {"request", "POST", "/api/v1/devices", "--ct", "application/json",
                             "--body", Json{{"token", pushToken}, {"env", "development"}}.dump()});
    ASSERT_EQ(registered.status, 0) << registered.err;

    const auto pushed = hubProgram.call("POST", "/_test/push", {{"title", "t"}, {"body", "b"}});
    ASSERT_EQ(pushed.status, 200) << toString(pushed.body);
    EXPECT_EQ(Json::parse(toString(pushed.body))["status"], 200) << toString(pushed.body);
    const Json event = relay.next([](const Json& e) {
        return e.value("text", "").find(R"("kind":"push")") != std::string::npos;
    });
    ASSERT_TRUE(event.is_object()) << lanHub->errors();
    const Json message = Json::parse(event["text"].get<std::string>());
    const auto phoneState = phone::PhoneState::load(stateFile);
    EXPECT_EQ(message["devId"], phoneState->devId());
    EXPECT_EQ(message["token"], pushToken);
    const E2EPushPayload payload = phoneState->session().openPush(message["n"].get<std::string>(),
                                                                  message["c"].get<std::string>());
    EXPECT_EQ(payload.title, "t");
    EXPECT_EQ(payload.body, "b");

    lanHub->terminate();
    EXPECT_EQ(lanHub->wait(), 0) << lanHub->errors();
    EXPECT_EQ(lanHub->errors().find("will not reach"), std::string::npos) << lanHub->errors();
}

TEST(LanHubPushPort, AnExistingConfigurationNamingAnotherAddressIsReportedAndKept) {
    const HubBase setup;
    RelayStandIn relay;
    const int otherPort = freeLoopbackPort();
    auto lanHub =
        startLanHub(setup.folder.path(), setup.base, setup.script, otherPort, relay.url());
    const auto reported = lanHub->errorLine("will not reach");
    ASSERT_TRUE(reported) << lanHub->errors();
    EXPECT_NE(reported->find(pushURL(setup.pushPort)), std::string::npos) << *reported;
    EXPECT_NE(reported->find(pushURL(otherPort)), std::string::npos) << *reported;
    // The hub program still starts, with the file as the user left it.
    ASSERT_TRUE(setup.hub.waitUntilListening([&] { return lanHub->running(); }))
        << lanHub->errors();
    EXPECT_EQ(readJson(setup.base / "config.json")["push_forward_url"], pushURL(setup.pushPort));
    lanHub->terminate();
    EXPECT_EQ(lanHub->wait(), 0) << lanHub->errors();
}

TEST(RelayPhone, PairsRequestsAndStreamsThroughTheRelayStandIn) {
    const HubBase setup;
    RelayStandIn relay;
    auto lanHub =
        startLanHub(setup.folder.path(), setup.base, setup.script, setup.pushPort, relay.url());
    const auto link = lanHub->nextLine();
    ASSERT_TRUE(link) << lanHub->errors();
    ASSERT_TRUE(relay.next("registered").is_object()) << lanHub->errors();
    ASSERT_TRUE(setup.hub.waitUntilListening([&] { return lanHub->running(); }))
        << lanHub->errors();
    // The link's last address is the relay's web address for this hub; the phone uses it alone.
    const auto payload = PairingPayload::fromLink(*link);
    const std::string relayWeb = payload.urls.back();
    ASSERT_EQ(relayWeb, RelaySettings::webBaseURL(relay.url()) + "/h/" + payload.hubId());

    const auto stateFile = setup.folder / "phone.json";
    const auto paired = runPhone(stateFile, {"pair", *link, "--url", relayWeb});
    ASSERT_EQ(paired.status, 0) << paired.err << lanHub->errors();
    EXPECT_EQ(phone::PhoneState::load(stateFile)->urls, std::vector<std::string>{relayWeb});
    EXPECT_EQ(relay.next("phone")["kind"], "req");

    const auto status = runPhone(stateFile, {"request", "GET", "/api/v1/status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out.rfind("status 200\n", 0), 0u) << status.out;
    EXPECT_EQ(relay.next("phone")["kind"], "req");

    const auto stream = runPhone(stateFile, {"stream", "--max-events", "2"});
    ASSERT_EQ(stream.status, 0) << stream.err;
    EXPECT_NE(stream.out.find("\"event\":\"ping\""), std::string::npos) << stream.out;
    EXPECT_EQ(relay.next("phone")["kind"], "stream");
    // The phone hung up after its two events: the stand-in cancels the stream at the hub.
    EXPECT_TRUE(setup.hub.waitForStreams(0));

    // Without the hub's relay link the relay answers for it, and the phone says it was refused.
    lanHub->terminate();
    EXPECT_EQ(lanHub->wait(), 0) << lanHub->errors();
    const auto offline = runPhone(stateFile, {"request", "GET", "/api/v1/status"});
    EXPECT_EQ(offline.status, 3) << offline.out << offline.err;
    EXPECT_NE(offline.err.find("hub_offline"), std::string::npos) << offline.err;
}

TEST(RelayPhone, ALinkWithoutAnHttpAddressNamesWhatItTriedAndHowToGiveOne) {
    TempFolder folder;
    const std::string link =
        PairingPayload{
            "123456", PrivateKey::generate().publicKey().raw, {"https://relay.example/h/abc"}}
            .link();
    const auto result = runPhone(folder / "phone.json", {"pair", link});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("https://relay.example/h/abc"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("--url"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(folder / "phone.json"));
}

}  // namespace
}  // namespace veltrimora::system_test
