// Descriptors: the hub side raises its soft limit to the hard one at start, and a paired phone
// that opens streams through the relay as fast as it can, in a process whose descriptors are
// few, is held to its few streams while another phone is served (each stream holds a connection
// to the hub; without a limit the process ran out of descriptors and another phone's LAN
// requests went unanswered). Real parts: the relay stand-in playing the phone, the stand-in hub,
// the lan-hub tool, or the LAN server, the end-to-end service and the relay client in this
// process.

#include <sys/resource.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kit/api/e2e_service.hpp"
#include "tests/relay_support.hpp"

namespace veltrimora::system_test {
namespace {

using phone::makeRequest;

// Lowers this process's soft limit on descriptors for the test's length.
class LoweredDescriptorLimit {
  public:
    explicit LoweredDescriptorLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        lowered_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~LoweredDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    bool lowered() const { return lowered_; }

  private:
    rlimit saved_{};
    bool lowered_ = false;
};

// The soft and hard limits on open files that /proc shows for a process.
std::pair<std::string, std::string> openFileLimits(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

TEST(LanHub, RaisesItsDescriptorLimitToTheHardOne) {
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    // The child starts with the lowered limit, as a program started from a desktop session.
    std::optional<LoweredDescriptorLimit> limit(std::in_place, 256);
    ASSERT_TRUE(limit->lowered());
    StandInHub hub;
    TempFolder folder;
    Child lanHub(VELTRIMORA_LAN_HUB_PROGRAM,
                 {"--listen", "127.0.0.1:0", "--hub-base", hub.folder().string(), "--devices",
                  (folder / "devices.json").string()});
    limit.reset();
    ASSERT_TRUE(lanHub.nextLine()) << lanHub.errors();
    const auto [soft, hard] = openFileLimits(lanHub.pid());
    EXPECT_EQ(hard, std::to_string(own.rlim_max));
    EXPECT_EQ(soft, hard);
    lanHub.terminate();
    EXPECT_EQ(lanHub.wait(), 0) << lanHub.errors();
}

TEST(RelayStreamFlood, APhonesStreamsStayWithinItsLimitAndAnotherPhoneIsServed) {
    constexpr int flood = 200;
    constexpr std::size_t perDevice = 8;
    InProcessLan::Settings settings;
    settings.streamsPerDevice = perDevice;
    settings.streamsInAll = 32;
    StandInHub hub;
    TempFolder folder;
    InProcessLan lan(hub.folder(), folder / "devices.json", settings);
    pairWithPhone(folder / "attacker.json", lan.openPairing());
    const auto attacker = *phone::PhoneState::load(folder / "attacker.json");
    pairWithPhone(folder / "other.json", lan.openPairing());
    const auto other = *phone::PhoneState::load(folder / "other.json");
    RelayStandIn relay;
    RelayRun run(quickOptions(relay.url()), lan.identity(), lan.sharedService());
    run.client().start();
    ASSERT_TRUE(run.waitFor(RelayClient::Phase::Kind::connected));

    // Room for what the limits allow and a little more, far less than the flood would take.
    const LoweredDescriptorLimit limit(openDescriptors() + 64);
    ASSERT_TRUE(limit.lowered());

    for (int i = 0; i < flood; ++i) {
        const std::string id = "f" + std::to_string(i);
        ASSERT_TRUE(relay.send(
            relayFrame(attacker.session(), id, "stream", makeRequest("GET", "/api/v1/stream"))));
    }
    // Every stream over the limit is answered and ended at once; the others stay live.
    const auto answered = [&] {
        std::set<std::string> ids;
        for (const Json& event : relay.all()) {
            const std::string text = event.value("text", "");
            if (!text.starts_with(R"({"id":"f)")) continue;
            const Json frame = Json::parse(text);
            if (frame["kind"] == "end" || frame["kind"] == "res") ids.insert(frame["id"]);
        }
        return ids.size();
    };
    EXPECT_TRUE(waitUntil([&] { return answered() == flood - perDevice; }));
    EXPECT_TRUE(hub.waitForStreams(static_cast<int>(perDevice)));
    EXPECT_EQ(lan.service().liveStreamCount(attacker.devId()), perDevice);

    // Another phone on the LAN is served, requests and a stream of its own.
    const E2EResponse status =
        phone::Phone(guard).request(other, makeRequest("GET", "/api/v1/status"));
    EXPECT_EQ(status.status, 200);
    std::thread reader([&] {
        try {
            phone::Phone(guard).stream(
                other, makeRequest("GET", "/api/v1/stream"),
                [](const E2EStreamEvent&) { return true; }, guardDeadline());
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    });
    EXPECT_TRUE(hub.waitForStreams(static_cast<int>(perDevice) + 1));
    EXPECT_EQ(lan.service().liveStreamCount(other.devId()), 1u);
    hub.call("POST", "/_test/close-streams");
    reader.join();
    EXPECT_TRUE(waitUntil([&] { return lan.service().liveStreamCount(attacker.devId()) == 0; }));
}

}  // namespace
}  // namespace veltrimora::system_test
