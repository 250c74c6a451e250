// The hub side as the application runs it (lan-hub, with the runtime's relay settings) against a
// relay that floods it with requests and never reads the answers: the process stays small while
// the link is stuck, a phone on the local network is served meanwhile, and once the link ends
// the memory is back where it was.

#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kit/support/tests/address_sanitizer.hpp"
#include "tests/relay_support.hpp"

namespace veltrimora::system_test {
namespace {

using namespace std::chrono_literals;

// The address sanitizer keeps freed memory in its quarantine, so resident sizes say nothing there.
constexpr bool residentMemoryTells = !VELTRIMORA_ADDRESS_SANITIZER;

// A "kB" line of /proc/PID/status, in bytes.
std::optional<long> memoryField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size())) * 1024;
    }
    return std::nullopt;
}

struct FloodCase {
    std::string name;
    std::string frame;  // "{n}" numbers the frames
};
void PrintTo(const FloodCase& c, std::ostream* os) {
    *os << c.name;
}

class RelayFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(RelayFlood, StaysSmallAndGivesItsMemoryBackWhenTheLinkEnds) {
    StandInHub hub;
    TempFolder folder;
    RelayStandIn relay;
    Child lanHub(VELTRIMORA_LAN_HUB_PROGRAM,
                 {"--listen", "127.0.0.1:0", "--hub-base", hub.folder().string(), "--devices",
                  (folder / "devices.json").string(), "--relay", relay.url()});
    const auto link = lanHub.nextLine();
    ASSERT_TRUE(link) << lanHub.errors();
    ASSERT_TRUE(relay.next("registered").is_object()) << lanHub.errors();
    const auto stateFile = folder / "phone.json";
    pairWithPhone(stateFile, *link);
    const auto served = [&] {
        const auto status = runPhone(stateFile, {"request", "GET", "/api/v1/status"});
        return status.status == 0 && status.out.rfind("status 200\n", 0) == 0;
    };

    // The same frames read and answered first, so that what the process keeps for its threads
    // and pools counts in the level before the flood.
    const std::string& frame = GetParam().frame;
    constexpr int warmUp = 5000;
    ASSERT_TRUE(relay.flood(frame, warmUp));
    std::string last = frame.substr(frame.find("\"id\":\"") + 6);
    last = last.substr(0, last.find('"'));
    last.replace(last.find("{n}"), 3, std::to_string(warmUp - 1));
    ASSERT_FALSE(relay.nextFrameFor(last).empty());
    const auto before = memoryField(lanHub.pid(), "VmRSS:");
    ASSERT_TRUE(before);

    // The relay stops reading and sends frame after frame, as fast as the hub takes them.
    ASSERT_TRUE(relay.pause(10min));
    constexpr std::uint64_t flood = 300000;
    ASSERT_TRUE(relay.flood(frame, flood));
    const auto flooded = [&]() -> std::uint64_t {
        const Json state = relay.state();
        for (const Json& connection : state["connections"])
            if (connection["registered"] == true) return connection["flooded"].get<std::uint64_t>();
        return 0;
    };
    // The flood stands still: either the hub stopped taking frames once its answers filled the
    // socket and the requests in flight, or it took them all with their small answers queued
    // within the cap. Which of the two depends on how fast the loop answers; the memory is what
    // must stay bounded either way.
    std::uint64_t seen = 0;
    ASSERT_TRUE(waitUntil([&] {
        const std::uint64_t now = flooded();
        const bool still = now > 0 && now == seen;
        seen = now;
        if (!still) std::this_thread::sleep_for(250ms);
        return still;
    }));
    const auto peak = memoryField(lanHub.pid(), "VmHWM:");
    ASSERT_TRUE(peak);
    RecordProperty("framesTaken", std::to_string(seen));
    RecordProperty("residentBeforeKiB", std::to_string(*before / 1024));
    RecordProperty("peakKiB", std::to_string(*peak / 1024));
    // Without limits each frame cost some kilobytes that stayed: about a gigabyte here.
    if (residentMemoryTells) {
        EXPECT_LT(*peak - *before, 32l << 20);
    }
    EXPECT_TRUE(served());

    // The relay gives up on the link; the hub connects again after its wait.
    ASSERT_TRUE(relay.drop());
    ASSERT_TRUE(relay.next("registered").is_object()) << lanHub.errors();
    if (residentMemoryTells) {
        std::optional<long> after;
        EXPECT_TRUE(waitUntil([&] {
            after = memoryField(lanHub.pid(), "VmRSS:");
            return after && *after <= *before + (8l << 20);
        })) << "resident "
            << after.value_or(0) / 1024 << " KiB, before the flood " << *before / 1024 << " KiB";
        RecordProperty("residentAfterKiB", std::to_string(after.value_or(0) / 1024));
    }
    EXPECT_TRUE(served());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayFlood,
    ::testing::Values(
        FloodCase{"EmptyRequests", R"({"id":"f{n}","kind":"req","body":{}})"},
        FloodCase{"UnknownDevices",
                  R"({"id":"u{n}","kind":"req","body":{"c":"AAAAAAAAAAAAAAAAAAAAAA",)"
                  R"("dev":"00000000000000000000000000000000","n":"AAAAAAAAAAAAAAAA","v":1}})"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace veltrimora::system_test
