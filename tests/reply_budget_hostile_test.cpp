// A paired phone that asks for large replies on many LAN connections and reads none of them:
// the replies it holds stay within its share of the reply budget, its requests beyond it wait
// for room (a POST the hub has acted on included) and are answered whole once the unread
// replies go, the process stays small, and another phone is served meanwhile, its large reply
// whole.

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_envelope.hpp"
#include "kit/api/e2e_service.hpp"
#include "kit/api/tests/peak_memory.hpp"
#include "tests/relay_support.hpp"

namespace veltrimora::system_test {
namespace reply_budget_hostile_test {
namespace {

using phone::makeRequest;

constexpr std::size_t MiB = 1 << 20;

TEST(ReplyBudgetHostile, APhoneThatReadsNoneOfItsLargeRepliesHoldsOnlyItsShareAndItsNextWaits) {
    // A reply of 6 MiB takes about 17 MiB before its body is read, and holds 11 MiB once sealed
    // until it is written out: the phone's share holds two, the budget room for another phone.
    constexpr std::size_t blobBytes = 6 * MiB;
    constexpr int connections = 16;
    InProcessLan::Settings settings;
    settings.replyBudget = 72 * MiB;
    settings.replyShare = 36 * MiB;
    PairedSetup setup(settings);
    const auto otherFile = setup.folder / "other" / "state.json";
    pairWithPhone(otherFile, setup.lan.openPairing());
    const phone::PhoneState other = *phone::PhoneState::load(otherFile);
    const std::string blob = "/api/v1/blob?bytes=" + std::to_string(blobBytes);
    const auto fetch = [&](const phone::PhoneState& state) {
        return phone::Phone(guard).request(state, makeRequest("GET", blob));
    };
    // Once before, so that what the process keeps for such a reply counts in the level.
    ASSERT_EQ(fetch(other).body.value_or(Bytes{}).size(), blobBytes);

    const veltrimora::testing::PeakMemory memory;
    const E2ESession session = setup.phoneState.session();
    std::vector<std::unique_ptr<UnreadRequest>> attack;
    for (int i = 0; i < connections; ++i)
        attack.push_back(std::make_unique<UnreadRequest>(
            setup.lan.port(), session.sealRequest(makeRequest("GET", blob)).json()));
    const ReplyBudget& budget = setup.lan.service().replyBudget();
    ASSERT_TRUE(waitUntil([&] { return budget.used() >= 2 * 10 * MiB; }));

    // The other phone is served meanwhile, its large reply whole.
    const E2EResponse served = fetch(other);
    EXPECT_EQ(served.status, 200);
    const Bytes body = served.body.value_or(Bytes{});
    EXPECT_EQ(body.size(), blobBytes);
    EXPECT_EQ(toString(Bytes(body.end() - 16, body.end())), "0123456789abcdef");

    EXPECT_LE(budget.peak(), budget.capacity());
    // Without the budget every connection's reply was held: about 270 MiB here.
    if (const auto growth = memory.growth()) {
        RecordProperty("peakGrowthKiB", std::to_string(*growth / 1024));
        EXPECT_LT(*growth, static_cast<long>(120 * MiB));
    }

    // The phone's share is taken: its next reply, to a POST, waits for room once the hub has
    // answered it. Each look at the hub's state counts as a request of its own.
    const int before = setup.hub.state()["requests"].get<int>();
    const std::string upload(blobBytes, 'u');
    auto waiting = std::async(std::launch::async, [&] {
        return phone::Phone(guard).request(
            setup.phoneState,
            makeRequest("POST", "/api/v1/echo", toBytes(upload), std::string("text/plain")));
    });
    int looks = 1;
    ASSERT_TRUE(waitUntil(
        [&] { return setup.hub.state()["requests"].get<int>() - before - looks++ >= 1; }));
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // The connections go, and with them everything their replies held: the waiting reply gets
    // the room and arrives whole.
    attack.clear();
    const E2EResponse answered = waiting.get();
    EXPECT_EQ(answered.status, 200);
    EXPECT_NE(toString(answered.body.value_or(Bytes{}))
                  .find("\"bodyLength\":" + std::to_string(blobBytes)),
              std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return budget.used() == 0; })) << budget.used();
}

}  // namespace
}  // namespace reply_budget_hostile_test
}  // namespace veltrimora::system_test
