#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "kit/http/admission.hpp"
#include "kit/http/peer_group.hpp"

namespace veltrimora {
namespace {

using namespace std::chrono_literals;
using Clock = Admission::Clock;

// Four slots, two for one group, one kept for proven groups; room for 100 announced bytes, 40
// for one unproven group, 50 kept for proven ones; proven for a minute; a body moves with every
// 10 bytes and is kept while it moved within a second, and gives way to its own group once
// silent for four.
Admission::Rules smallRules() {
    Admission::Rules rules;
    rules.slots = 4;
    rules.slotsPerGroup = 2;
    rules.provenSlots = 1;
    rules.room = 100;
    rules.roomPerGroup = 40;
    rules.provenRoom = 50;
    rules.provenFor = 60s;
    rules.step = 10;
    rules.kept = 1s;
    rules.silent = 4s;
    return rules;
}

// A connection already admitted: its group, its stage and when it last moved.
struct Held {
    std::string group;
    std::size_t body = 0;  // announced bytes of a body on its way; none: waiting for a head
    Clock::duration movedAgo = 0s;
    enum { waiting, answering, lingering } state = waiting;
    // A byte of the body came this long ago, too few to move it.
    std::optional<Clock::duration> byteAgo = std::nullopt;
};

struct AdmissionCase {
    std::string name;
    std::vector<Held> held;
    // Groups that proved themselves 10 s ago, each its own device.
    std::vector<std::string> proven;
    std::string newcomer;
    std::size_t body;  // none: a newcomer for a slot; else a body of this length from it
    bool admitted;
    std::vector<std::size_t> cut;  // the indices in `held`
};

std::ostream& operator<<(std::ostream& out, const AdmissionCase& c) {
    return out << c.name;
}

class AdmissionRules : public ::testing::TestWithParam<AdmissionCase> {
  protected:
    const Clock::time_point now = Clock::time_point(100h);
    std::shared_ptr<Admission> admission = std::make_shared<Admission>(smallRules());
    std::vector<std::unique_ptr<Admission::Entrant>> entrants;
    std::vector<std::size_t> cuts;

    std::unique_ptr<Admission::Entrant> enter(const std::string& group, std::size_t index,
                                              Clock::time_point at) {
        return admission->enter(
            group, [this, index](Admission::Cut) { cuts.push_back(index); }, at);
    }
};

TEST_P(AdmissionRules, TheOneThatMovedLeastLatelyGivesWayAndProofKeepsRoom) {
    const AdmissionCase& c = GetParam();
    for (const auto& group : c.proven)
        admission->prove(group, group, now - 10s);
    for (std::size_t i = 0; i < c.held.size(); ++i) {
        const Held& held = c.held[i];
        const Clock::time_point moved = now - held.movedAgo;
        auto entrant = enter(held.group, i, moved);
        ASSERT_TRUE(entrant) << "held " << i;
        if (held.body > 0) {
            ASSERT_TRUE(entrant->body(held.body, moved)) << "held " << i;
            if (held.byteAgo) entrant->received(1, now - *held.byteAgo);
        }
        if (held.state == Held::answering) {
            ASSERT_EQ(entrant->answering(moved), Admission::Answer::keepOpen);
        }
        if (held.state == Held::lingering) entrant->refused();
        entrants.push_back(std::move(entrant));
    }
    ASSERT_TRUE(cuts.empty());
    const std::size_t newcomerIndex = c.held.size();
    bool admitted = false;
    if (c.body == 0) {
        auto entrant = enter(c.newcomer, newcomerIndex, now);
        admitted = entrant != nullptr;
        entrants.push_back(std::move(entrant));
    } else {
        // The body's connection takes its slot first; no case here needs a cut for it.
        auto own = enter(c.newcomer, newcomerIndex, now);
        ASSERT_TRUE(own) << "the newcomer's slot";
        ASSERT_TRUE(cuts.empty());
        admitted = own->body(c.body, now);
        entrants.push_back(std::move(own));
    }
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(cuts, c.cut);
    for (std::size_t i = 0; i < c.held.size(); ++i) {
        const bool wasCut = std::find(c.cut.begin(), c.cut.end(), i) != c.cut.end();
        EXPECT_EQ(entrants[i]->cut(), wasCut) << "held " << i;
    }
}

using H = Held;
constexpr auto answering = Held::answering;
constexpr auto lingering = Held::lingering;

INSTANTIATE_TEST_SUITE_P(
    Slots, AdmissionRules,
    ::testing::Values(AdmissionCase{"AFreeSlotIsTaken", {H{"a"}, H{"b"}}, {}, "c", 0, true, {}},
                      AdmissionCase{"UnprovenGroupsHoldTheirPartAndTheLeastMovedGivesWay",
                                    {H{"a", 0, 5s}, H{"b", 0, 1s}, H{"c", 0, 3s}},
                                    {},
                                    "d",
                                    0,
                                    true,
                                    {0}},
                      AdmissionCase{"AProvenNewcomerFindsTheSlotKeptForIt",
                                    {H{"a", 0, 5s}, H{"b", 0, 1s}, H{"c", 0, 3s}},
                                    {"p"},
                                    "p",
                                    0,
                                    true,
                                    {}},
                      AdmissionCase{"AnUnprovenNewcomerNeverCutsAProvenConnection",
                                    {H{"p", 0, 9s}, H{"a", 0, 1s, answering},
                                     H{"b", 0, 1s, answering}, H{"c", 0, 1s, answering}},
                                    {"p"},
                                    "d",
                                    0,
                                    false,
                                    {}},
                      AdmissionCase{"ABodyAtARealRateIsKeptAndAFresherHeadGoes",
                                    {H{"a", 30, 500ms}, H{"b", 0, 100ms}, H{"c", 0, 0s, answering}},
                                    {},
                                    "d",
                                    0,
                                    true,
                                    {1}},
                      AdmissionCase{"ABodyBehindTheFloorGoesLikeAHead",
                                    {H{"a", 30, 5s}, H{"b", 0, 1s}, H{"c", 0, 0s, answering}},
                                    {},
                                    "d",
                                    0,
                                    true,
                                    {0}},
                      AdmissionCase{"AGroupAtItsPartGivesWayWithinItself",
                                    {H{"a", 0, 1s}, H{"a", 0, 2s}, H{"b", 0, 9s}},
                                    {},
                                    "a",
                                    0,
                                    true,
                                    {1}},
                      AdmissionCase{"ALingeringConnectionGoesFirst",
                                    {H{"a", 0, 9s}, H{"b", 0, 0s, lingering}, H{"c", 0, 5s}},
                                    {},
                                    "d",
                                    0,
                                    true,
                                    {1}},
                      AdmissionCase{"NothingToCutTurnsTheNewcomerAway",
                                    {H{"a", 0, 0s, answering}, H{"b", 0, 0s, answering},
                                     H{"c", 0, 0s, answering}},
                                    {},
                                    "d",
                                    0,
                                    false,
                                    {}}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Room, AdmissionRules,
    ::testing::Values(
        AdmissionCase{"ABodyThatFitsTakesItsWholeLength", {H{"a", 30}}, {}, "b", 20, true, {}},
        AdmissionCase{
            "OverItsGroupsPartWhileItsOwnBodyKeepsUp", {H{"a", 30, 100ms}}, {}, "a", 20, false, {}},
        AdmissionCase{"ItsOwnBodyBehindTheFloorButStillMovingIsKept",
                      {H{"a", 30, 5s, Held::waiting, 2s}, H{"b", 20, 9s}},
                      {},
                      "a",
                      20,
                      false,
                      {}},
        AdmissionCase{"ItsOwnDevicesMovingBodyIsKept",
                      {H{"p", 50, 9s, Held::waiting, 1s}},
                      {"p"},
                      "p",
                      50,
                      false,
                      {}},
        AdmissionCase{"ItsGroupsSilentLaggardGivesWayNotAnothers",
                      {H{"a", 30, 5s}, H{"b", 20, 9s}},
                      {},
                      "a",
                      20,
                      true,
                      {0}},
        AdmissionCase{"UnprovenBodiesShareWhatIsNotKeptForProvenOnes",
                      {H{"a", 30, 100ms}, H{"b", 20, 100ms}},
                      {},
                      "c",
                      10,
                      false,
                      {}},
        AdmissionCase{"AProvenBodyTakesTheRoomKeptForIt",
                      {H{"a", 30, 100ms}, H{"b", 20, 100ms}},
                      {"p"},
                      "p",
                      45,
                      true,
                      {}},
        AdmissionCase{"AProvenNewcomerCutsUnprovenLaggardsFirst",
                      {H{"a", 30, 5s}, H{"p", 40, 9s}, H{"b", 20, 100ms}},
                      {"p", "q"},
                      "q",
                      40,
                      true,
                      {0}},
        AdmissionCase{"AnUnprovenNewcomerNeverCutsAProvenBody",
                      {H{"p", 50, 9s}, H{"q", 30, 9s}},
                      {"p", "q"},
                      "b",
                      25,
                      false,
                      {}},
        AdmissionCase{
            "ABodyBeingAnsweredHoldsNoRoom", {H{"a", 40, 0s, answering}}, {}, "a", 40, true, {}},
        AdmissionCase{"LaggardsAreCutOnlyWhenThatMakesItFit",
                      {H{"a", 30, 5s}, H{"b", 20, 100ms}},
                      {},
                      "c",
                      30,
                      true,
                      {0}},
        AdmissionCase{"ABodyLargerThanAnyPartIsRefusedCuttingNothing",
                      {H{"a", 30, 5s}},
                      {},
                      "b",
                      41,
                      false,
                      {}}),
    [](const auto& info) { return info.param.name; });

// A cut reaches the connection's next step: its body finds no room and its whole request is not
// answered; a proof lasts its time.
TEST(Admission, ACutConnectionGoesNoFurtherAndProofsExpire) {
    const Clock::time_point now = Clock::time_point(100h);
    auto admission = std::make_shared<Admission>(smallRules());
    auto laggard = admission->enter("a", {}, now - 9s);
    ASSERT_TRUE(laggard->body(40, now - 9s));
    auto newcomer = admission->enter("a", {}, now);
    ASSERT_TRUE(newcomer->body(40, now));
    EXPECT_TRUE(laggard->cut());
    EXPECT_EQ(laggard->answering(now), Admission::Answer::cut);
    EXPECT_FALSE(laggard->body(10, now));
    EXPECT_EQ(admission->roomHeld(), 40u);
    EXPECT_EQ(admission->slotsHeld(), 1u);
    laggard.reset();
    EXPECT_EQ(admission->slotsHeld(), 1u);

    admission->prove("p", "phone", now);
    EXPECT_TRUE(admission->proven("p", now + 59s));
    EXPECT_FALSE(admission->proven("p", now + 60s));
    EXPECT_FALSE(admission->proven("a", now));
}

// A server that keeps nothing for proven groups, as one on the loopback interface: a proven
// group's body takes room as an unproven one's would, and beyond that part is refused.
TEST(Admission, WithNothingKeptAProvenGroupHoldsAnUnprovenOnesPart) {
    const Clock::time_point now = Clock::time_point(100h);
    Admission::Rules rules = smallRules();
    rules.provenRoom = 0;
    auto admission = std::make_shared<Admission>(rules);
    admission->prove("p", "phone", now);
    auto first = admission->enter("p", {}, now);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->body(40, now));
    auto second = admission->enter("p", {}, now);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->body(1, now));
}

// Proof is of a device: the addresses that one device proved share its slots and its room, a
// stream of it keeps its standing past its time, and withdrawing the device ends it.
TEST(Admission, ProofIsOfADevice) {
    const Clock::time_point now = Clock::time_point(100h);
    auto admission = std::make_shared<Admission>(smallRules());
    admission->prove("p1", "phone", now);
    admission->prove("p2", "phone", now);
    auto first = admission->enter("p1", {}, now);
    auto second = admission->enter("p2", {}, now);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->answering(now), Admission::Answer::keepOpen);
    ASSERT_EQ(second->answering(now), Admission::Answer::keepOpen);
    // Its two addresses hold the device's two slots; a third one of them finds none to take.
    EXPECT_FALSE(admission->enter("p1", {}, now));
    EXPECT_TRUE(admission->enter("q", {}, now));

    first->streaming(now);
    EXPECT_TRUE(admission->proven("p2", now + 10min));
    first.reset();
    EXPECT_FALSE(admission->proven("p2", now + 10min));

    admission->prove("p1", "phone", now);
    admission->withdraw("phone");
    EXPECT_FALSE(admission->proven("p1", now));
    EXPECT_FALSE(admission->proven("p2", now));
}

// Newcomers' places: two, beside the slots. When they are full, a newcomer takes the oldest place
// of the address that holds the most, unproven ones first; a first request that finds no slot is
// answered from its place and its connection then ends; a body beyond the small first one needs
// a slot.
struct FreshCase {
    std::string name;
    std::vector<std::string> fresh;  // oldest first
    std::vector<std::string> proven;
    std::string newcomer;
    bool admitted;
    std::vector<std::size_t> cut;
};

std::ostream& operator<<(std::ostream& out, const FreshCase& c) {
    return out << c.name;
}

class FreshPlaces : public ::testing::TestWithParam<FreshCase> {};

Admission::Rules freshRules() {
    Admission::Rules rules = smallRules();
    rules.freshSlots = 3;
    rules.freshBody = 5;
    return rules;
}

TEST_P(FreshPlaces, TheAddressThatHoldsTheMostGivesWay) {
    const FreshCase& c = GetParam();
    const Clock::time_point now = Clock::time_point(100h);
    auto admission = std::make_shared<Admission>(freshRules());
    for (const auto& group : c.proven)
        admission->prove(group, group, now);
    std::vector<std::size_t> cuts;
    std::vector<std::unique_ptr<Admission::Entrant>> held;
    for (std::size_t i = 0; i < c.fresh.size(); ++i) {
        held.push_back(admission->enter(
            c.fresh[i], [&cuts, i](Admission::Cut) { cuts.push_back(i); },
            now - std::chrono::seconds(10 - i)));
        ASSERT_TRUE(held.back());
    }
    ASSERT_TRUE(cuts.empty());
    EXPECT_EQ(admission->enter(c.newcomer, {}, now) != nullptr, c.admitted);
    EXPECT_EQ(cuts, c.cut);
}

INSTANTIATE_TEST_SUITE_P(
    Newcomers, FreshPlaces,
    ::testing::Values(
        FreshCase{"AFreePlaceIsTaken", {"a", "b"}, {}, "c", true, {}},
        FreshCase{"TheOldestOfTheAddressHoldingMostGoes", {"a", "b", "b"}, {}, "c", true, {1}},
        FreshCase{"AnAddressOpeningWithoutEndDisplacesItself", {"a", "b", "b"}, {}, "b", true, {1}},
        FreshCase{"UnprovenOnesGoFirst", {"p", "p", "a"}, {"p"}, "b", true, {2}},
        FreshCase{"AnUnprovenNewcomerNeverTakesAProvenPlace",
                  {"p", "p", "q"},
                  {"p", "q"},
                  "a",
                  false,
                  {}}),
    [](const auto& info) { return info.param.name; });

TEST(Admission, AFirstRequestWithNoSlotIsAnsweredFromItsPlaceAndEnds) {
    const Clock::time_point now = Clock::time_point(100h);
    auto admission = std::make_shared<Admission>(freshRules());
    // Three unproven slots, each a request being answered.
    std::vector<std::unique_ptr<Admission::Entrant>> busy;
    for (const char* group : {"a", "b", "c"}) {
        busy.push_back(admission->enter(group, {}, now));
        ASSERT_EQ(busy.back()->answering(now), Admission::Answer::keepOpen);
    }
    auto status = admission->enter("d", {}, now);
    EXPECT_EQ(status->answering(now), Admission::Answer::thenClose);
    auto pairing = admission->enter("e", {}, now);
    EXPECT_TRUE(pairing->body(5, now));
    EXPECT_EQ(pairing->answering(now), Admission::Answer::thenClose);
    auto upload = admission->enter("f", {}, now);
    EXPECT_FALSE(upload->body(6, now));

    // A reply that the peer takes nothing of for a while gives way like a head.
    busy[0]->replying(now - 2s);
    auto next = admission->enter("g", {}, now);
    EXPECT_EQ(next->answering(now), Admission::Answer::keepOpen);
    EXPECT_TRUE(busy[0]->cut());
    EXPECT_FALSE(busy[1]->cut());
}

struct GroupCase {
    std::string address;
    std::string group;
};

class PeerGroups : public ::testing::TestWithParam<GroupCase> {};

TEST_P(PeerGroups, TheExactAddressWithItsScope) {
    EXPECT_EQ(peerGroup(boost::asio::ip::make_address(GetParam().address)), GetParam().group);
}

INSTANTIATE_TEST_SUITE_P(Addresses, PeerGroups,
                         ::testing::Values(GroupCase{"192.168.1.20", "192.168.1.20"},
                                           GroupCase{"::ffff:192.168.1.20", "192.168.1.20"},
                                           GroupCase{"2001:db8:1:2:aaaa:bbbb:cccc:dddd",
                                                     "2001:db8:1:2:aaaa:bbbb:cccc:dddd"},
                                           GroupCase{"fd00:77::2", "fd00:77::2"},
                                           GroupCase{"fd00:77::3", "fd00:77::3"},
                                           GroupCase{"fe80::1234%1", "fe80::1234%lo"},
                                           GroupCase{"::1", "::1"}));

}  // namespace
}  // namespace veltrimora
