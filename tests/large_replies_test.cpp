// One phone asking for many large replies at once, as a person tries it against lan-hub: on the
// local network (four of 46 MiB, ten of 25 MiB) and through the relay stand-in (twenty of
// 12 MiB). Each reply takes its room in the reply budget whole before the hub's body is read,
// so the replies that hold room go out while the others wait, and every one arrives sealed and
// whole, none turned into a failure for want of room.

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/pairing_payload.hpp"
#include "tests/relay_support.hpp"

namespace veltrimora::system_test {
namespace large_replies_test {
namespace {

using phone::makeRequest;

constexpr std::size_t MiB = 1 << 20;

// lan-hub with the given hub program, on loopback, optionally linked to a relay; the phone
// paired through the address it is given (its first, the LAN one, or the relay's, its last).
struct LanHub {
    explicit LanHub(const std::optional<std::string>& relayURL = std::nullopt) {
        std::vector<std::string> arguments{"--listen",     "127.0.0.1:0",
                                           "--hub-base",   setup.base.string(),
                                           "--devices",    (setup.folder / "devices.json").string(),
                                           "--hub-script", setup.script.string(),
                                           "--push-port",  std::to_string(setup.pushPort)};
        if (relayURL) arguments.insert(arguments.end(), {"--relay", *relayURL});
        process = std::make_unique<Child>(
            VELTRIMORA_LAN_HUB_PROGRAM, arguments,
            std::map<std::string, std::string>{{"VORNO_HUB_TEST_CONTROL", "1"}});
        const auto link = process->nextLine();
        if (!link) throw std::runtime_error("lan-hub did not start: " + process->errors());
        if (!setup.hub.waitUntilListening([&] { return process->running(); }))
            throw std::runtime_error("the hub program did not start: " + process->errors());
        const auto payload = PairingPayload::fromLink(*link);
        const std::string url = relayURL ? payload.urls.back() : payload.urls.front();
        const auto stateFile = setup.folder / "phone.json";
        const auto paired = runPhone(stateFile, {"pair", *link, "--url", url});
        if (paired.status != 0) throw std::runtime_error("pairing failed: " + paired.err);
        phoneState = *phone::PhoneState::load(stateFile);
    }

    // `count` blobs of `bytes` asked at once, each on a connection of its own and read as it
    // comes; every reply opened.
    std::vector<E2EResponse> fetchAtOnce(int count, std::size_t bytes) const {
        const std::string target = "/api/v1/blob?bytes=" + std::to_string(bytes);
        std::vector<std::future<E2EResponse>> fetches;
        for (int i = 0; i < count; ++i) {
            fetches.push_back(std::async(std::launch::async, [&] {
                return phone::Phone(guard).request(phoneState, makeRequest("GET", target));
            }));
        }
        std::vector<E2EResponse> replies;
        for (auto& fetch : fetches)
            replies.push_back(fetch.get());
        return replies;
    }

    HubBase setup;
    std::unique_ptr<Child> process;
    phone::PhoneState phoneState;
};

// The stand-in hub's blob: its pattern repeated.
Bytes blob(std::size_t bytes) {
    const std::string pattern = "0123456789abcdef";
    Bytes out(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<std::uint8_t>(pattern[i % pattern.size()]);
    return out;
}

void expectWhole(const std::vector<E2EResponse>& replies, std::size_t bytes) {
    const Bytes expected = blob(bytes);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].status, 200)
            << i << " " << toString(replies[i].body.value_or(Bytes{})).substr(0, 200);
        EXPECT_TRUE(replies[i].body == expected) << i;
    }
}

struct LoadCase {
    std::string name;
    int count = 0;
    std::size_t bytes = 0;
};
void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

class LargeRepliesOnTheLan : public ::testing::TestWithParam<LoadCase> {};

// The hub may answer up to 48 MiB; a phone may ask for any number at once.
TEST_P(LargeRepliesOnTheLan, AllArriveSealedAndWhole) {
    const LoadCase& c = GetParam();
    const LanHub lanHub;
    expectWhole(lanHub.fetchAtOnce(c.count, c.bytes), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, LargeRepliesOnTheLan,
                         ::testing::Values(LoadCase{"FourOf46MiB", 4, 46 * MiB},
                                           LoadCase{"TenOf25MiB", 10, 25 * MiB}),
                         [](const auto& info) { return info.param.name; });

// Through the relay the replies share the link and the relay client's places: twenty fit its
// 64, and the reply budget lets a few at a time take their room.
TEST(LargeRepliesThroughTheRelay, TwentyOf12MiBAllArriveSealedAndWhole) {
    RelayStandIn relay;
    const LanHub lanHub(relay.url());
    expectWhole(lanHub.fetchAtOnce(20, 12 * MiB), 12 * MiB);
}

}  // namespace
}  // namespace large_replies_test
}  // namespace veltrimora::system_test
