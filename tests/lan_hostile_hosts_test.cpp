// The runtime's LAN server as the application builds it (its own slots, head time and body
// budget, on every interface), against hosts that never paired: heads trickled on every slot it
// would give them, bodies announced large and sent a byte at a time, bodies all but sent and
// then trickled, from several addresses. A paired phone, through the phone tool, is served
// meanwhile and its uploads reach the stand-in hub whole; so do its large uploads at once and a
// slow one on an idle server. Long attacks are played out in seconds through shorter times and
// smaller bodies given to the runtime.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/api/paired_device_store.hpp"
#include "kit/api/secret_store.hpp"
#include "kit/hub/hub_config_file.hpp"
#include "kit/reach/hub_runtime.hpp"
#include "kit/support/tests/address_sanitizer.hpp"
#include "tests/lan_attackers.hpp"
#include "tests/system_support.hpp"

namespace veltrimora::system_test {
namespace lan_hostile_hosts_test {

using namespace std::chrono_literals;
using namespace lan_attackers;

// Every slot that four addresses may hold, each trickling a head and reopened at once when the
// server ends it: heads never whole, they hold no more than the newcomers' places, where they
// push out their own, and each of the phone's connections finds a place and a slot.
TEST(LanHostileHosts, HeadsTrickledOnEverySlotLeaveAPairedPhoneServed) {
    LanRuntime lan;
    Attack attack(lan.port, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 16,
                  "GET /e2e HTTP/1.1\r\nX-Pad: ", "a");
    ASSERT_TRUE(waitUntil([&] { return attack.opened() >= 64; }));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(lan.served()) << i;
    EXPECT_TRUE(lan.uploads(2600000));
    EXPECT_GT(attack.opened(), 64u);  // the hosts came back for the slots they lost
}

// Connections of one host that each announce the largest body and send a byte now and then
// hold at most their address's part of the room (all that unproven addresses may take), refused
// at their heads past it: the phone that just paired from another address finds the room kept
// for it, and its upload arrives whole.
TEST(LanHostileHosts, AnnouncedBodiesOfOneHostLeaveRoomForAPhonesUpload) {
    LanRuntime lan;
    Attack attack(lan.port, {"127.0.0.2"}, 8,
                  "POST /e2e HTTP/1.1\r\nContent-Length: 33554432\r\n\r\nb", "b");
    ASSERT_TRUE(waitUntil([&] { return attack.opened() >= 8; }));
    std::this_thread::sleep_for(100ms);  // room for their heads to be read first
    EXPECT_TRUE(lan.uploads(2600000));
    EXPECT_TRUE(lan.served());
}

// Sixteen connections from each of four addresses announce the largest body, send one byte of it
// and then a byte now and then (every 20 s in the field, 200 ms here), and reopen at once when
// cut. A paired phone from another address is served in at least 90 % of its tries, and its
// large upload started meanwhile arrives whole.
TEST(LanHostileHosts, AnnouncedBodiesOnEverySlotFromFourAddressesKeepNoPhoneOut) {
    // The address sanitizer slows the server and the hosts, here on one machine's processors,
    // several times: the hosts keep a slower rhythm there, still a hundredth of the field's.
    const auto rhythm = VELTRIMORA_ADDRESS_SANITIZER ? 1000ms : 200ms;
    LanRuntime lan;
    ASSERT_TRUE(lan.served());  // the phone has proved itself
    Attack attack(lan.port, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 16,
                  "POST /e2e HTTP/1.1\r\nContent-Length: 33554432\r\n\r\nb", "b", rhythm);
    ASSERT_TRUE(waitUntil([&] { return attack.opened() >= 64; }));
    auto upload = std::async(std::launch::async, [&] { return lan.uploads(15000000); });
    EXPECT_GE(lan.servedOf(10, 100ms), 9);
    EXPECT_TRUE(upload.get());
}

// Two connections from each of four addresses each send a body of the largest size all but 65
// bytes, then a byte now and then: they hold what unproven addresses may hold, and the phone's
// 2 MB uploads are answered 200 in at least 90 % of its tries. Bodies of 4 MiB in a room of
// 32 MiB stand for 32 MiB in 256 MiB.
TEST(LanHostileHosts, BodiesAllButSentFromFourAddressesLeaveRoomForAPhonesUploads) {
    HTTPServerLimits limits{.request = {.maxHeaderBytes = 16384, .maxBodyBytes = 4194304},
                            .bodyBudget = 33554432,
                            .addressBodyBudget = 8388608,
                            .provenBodyBudget = 16777216,
                            .rateWindow = 500ms,
                            .headTimeout = 2s};
    LanRuntime lan(limits);
    ASSERT_TRUE(lan.served());
    const std::size_t body = 4194304;
    Attack attack(lan.port, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 2,
                  "POST /e2e HTTP/1.1\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n" +
                      std::string(body - 65, 'b'),
                  "b", 200ms);
    ASSERT_TRUE(waitUntil([&] { return attack.opened() >= 8; }));
    int answered = 0;
    for (int i = 0; i < 10; ++i)
        if (lan.uploads(2000000)) ++answered;
    EXPECT_GE(answered, 9);
}

// One phone's four largest uploads at once are all read and answered, whether its address has
// proved itself lately or not (its first request after a while): the room of the runtime's
// limits, and the same with proofs that never last.
class LanPhoneLargestUploads : public ::testing::TestWithParam<bool> {};

TEST_P(LanPhoneLargestUploads, FourAtOnceAreAllAnswered) {
    std::optional<HTTPServerLimits> limits;
    if (!GetParam()) {
        limits = HTTPServerLimits{.request = {.maxHeaderBytes = 16384, .maxBodyBytes = 33554432},
                                  .bodyBudget = 268435456,
                                  .addressBodyBudget = 134217728,
                                  .provenBodyBudget = 134217728,
                                  .provenFor = std::chrono::seconds(0)};
    }
    LanRuntime lan(limits);
    ASSERT_TRUE(lan.served());
    // Sealed, 18 MB of plain text make a body of 32 MB, within the largest of 32 MiB.
    std::vector<std::future<bool>> uploads;
    for (int i = 0; i < 4; ++i) {
        uploads.push_back(std::async(std::launch::async, [&lan, i] {
            return lan.uploads(18000000, "upload-" + std::to_string(i) + ".bin");
        }));
    }
    for (auto& upload : uploads)
        EXPECT_TRUE(upload.get());
}

INSTANTIATE_TEST_SUITE_P(Proofs, LanPhoneLargestUploads, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Proven" : "Unproven"; });

// A phone at the edge of Wi-Fi uploads far below the floor rate on an idle server: each piece
// comes well within the idle time, and the body is served, as the floor applies only when the
// room is short. In the field 1.4 MiB at 30 KiB/s against 64 KiB/s and 30 s; here about 360 kB
// at 300 kB/s against 640 KiB/s and 0.3 s, where the old floor cut it after about 0.6 s.
TEST(LanPhoneUploads, ASlowBodyOnAnIdleServerIsServed) {
    HTTPServerLimits limits{.request = {.maxHeaderBytes = 16384, .maxBodyBytes = 33554432},
                            .minBodyRate = 655360,
                            .headTimeout = 300ms};
    LanRuntime lan(limits, 300ms);
    SlowLink link(lan.port, 300000);
    EXPECT_TRUE(lan.uploads(200000, "slow.bin", link.url()));
}

}  // namespace lan_hostile_hosts_test
}  // namespace veltrimora::system_test
