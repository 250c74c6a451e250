// One phone asking for many large replies at once, as a person tries it against lan-hub: on the
// local network (four of 46 MiB, ten of 25 MiB) and through the relay stand-in (twenty of
// 12 MiB). Each reply takes its room in the reply budget whole before the hub's body is read,
// so the replies that hold room go out while the others wait, and every one arrives sealed and
// whole, none turned into a failure for want of room; lan-hub's memory stays bounded meanwhile,
// and so it does for replies that the phone never reads.

#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/pairing_payload.hpp"
#include "kit/support/tests/address_sanitizer.hpp"
#include "tests/relay_support.hpp"

namespace veltrimora::system_test {
namespace large_replies_test {
namespace {

using phone::makeRequest;

constexpr std::size_t MiB = 1 << 20;

// The most memory the process ever held, from its kernel record; none under the address
// sanitizer, whose allocator pads and quarantines every block.
std::optional<std::size_t> peakResident(pid_t pid) {
    if (VELTRIMORA_ADDRESS_SANITIZER) return std::nullopt;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return std::nullopt;
}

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

    // Ended as the user ends it, so that it ends its hub program too.
    ~LanHub() {
        process->terminate();
        process->wait();
    }
    LanHub(const LanHub&) = delete;
    LanHub& operator=(const LanHub&) = delete;

    std::uint16_t lanPort() const {
        const std::string& url = phoneState.urls.front();
        return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    }

    // `count` blobs of `bytes` asked at once, each on a connection of its own and read as it
    // comes; every reply opened, each within `wait`.
    std::vector<E2EResponse> fetchAtOnce(int count, std::size_t bytes,
                                         std::chrono::seconds wait = guard) const {
        const std::string target = "/api/v1/blob?bytes=" + std::to_string(bytes);
        std::vector<std::future<E2EResponse>> fetches;
        for (int i = 0; i < count; ++i) {
            fetches.push_back(std::async(std::launch::async, [&] {
                return phone::Phone(wait).request(phoneState, makeRequest("GET", target));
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
    std::size_t peakBound = 0;  // of lan-hub's memory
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
    if (const auto peak = peakResident(lanHub.process->pid())) {
        RecordProperty("peakResidentMiB", std::to_string(*peak / MiB));
        EXPECT_LT(*peak, c.peakBound);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LargeRepliesOnTheLan,
                         ::testing::Values(LoadCase{"FourOf46MiB", 4, 46 * MiB, 1024 * MiB},
                                           LoadCase{"TenOf25MiB", 10, 25 * MiB, 1024 * MiB}),
                         [](const auto& info) { return info.param.name; });

// Forty replies of 47 MiB that the phone never reads: lan-hub holds what the phone's share of
// the reply budget allows, the rest wait with the hub's answers unread, and it stays small.
TEST(LargeRepliesUnread, FortyOf47MiBStayWithinTheBudget) {
    const LanHub lanHub;
    const std::string target = "/api/v1/blob?bytes=" + std::to_string(47 * MiB);
    // Every request reaches the hub, which answers them all; each look counts as one more.
    const int before = lanHub.setup.hub.state()["requests"].get<int>();
    std::vector<std::unique_ptr<UnreadRequest>> unread;
    for (int i = 0; i < 40; ++i) {
        unread.push_back(std::make_unique<UnreadRequest>(
            lanHub.lanPort(),
            lanHub.phoneState.session().sealRequest(makeRequest("GET", target)).json()));
    }
    int looks = 1;
    ASSERT_TRUE(waitUntil(
        [&] { return lanHub.setup.hub.state()["requests"].get<int>() - before - looks++ >= 40; }));
    // A sealed reply is held for the phone.
    if (const auto peak = peakResident(lanHub.process->pid())) {
        EXPECT_TRUE(waitUntil([&] { return *peakResident(lanHub.process->pid()) > 80 * MiB; }));
        const auto held = *peakResident(lanHub.process->pid());
        RecordProperty("peakResidentMiB", std::to_string(held / MiB));
        EXPECT_LT(held, 1229 * MiB);  // 1.2 GiB
    }
    // The phone is still served meanwhile.
    const auto status =
        phone::Phone(guard).request(lanHub.phoneState, makeRequest("GET", "/api/v1/status"));
    EXPECT_EQ(status.status, 200);
}

// Through the relay the replies share the link and the relay client's places: twenty fit its
// 64, and the reply budget lets a few at a time take their room. Every reply crosses the link
// and the relay stand-in one after another, which the address sanitizer slows down several
// times: there eight, still more than the phone's share at once, each with more time.
TEST(LargeRepliesThroughTheRelay, TwentyOf12MiBAllArriveSealedAndWhole) {
    RelayStandIn relay;
    const LanHub lanHub(relay.url());
    const int count = VELTRIMORA_ADDRESS_SANITIZER ? 8 : 20;
    expectWhole(lanHub.fetchAtOnce(count, 12 * MiB, 3 * guard), 12 * MiB);
}

}  // namespace
}  // namespace large_replies_test
}  // namespace veltrimora::system_test
