// What one paired phone, or anyone who saw a pairing link, can take from the others: room in the
// replay guards and streams. Real parts with the limits scaled down: the stand-in hub as a real
// process, the LAN server and the end-to-end service in this process, phones through the phone
// library. Each attacker is cut off while another phone is served.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_envelope.hpp"
#include "e2e/e2e_keys.hpp"
#include "e2e/e2e_pair_request.hpp"
#include "e2e/pairing_payload.hpp"
#include "kit/api/e2e_service.hpp"
#include "kit/api/paired_device_store.hpp"
#include "tests/relay_support.hpp"

namespace veltrimora::system_test {
namespace {

using phone::makeRequest;

// Runs `work(i)` for i in [0, count) on `threads` threads at once.
void inParallel(int threads, int count, const std::function<void(int)>& work) {
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = next++; i < count; i = next++)
                work(i);
        });
    for (auto& worker : workers)
        worker.join();
}

// The status and error code of a sealed reply.
struct Outcome {
    int status = 0;
    std::string code;
};

Outcome ask(const phone::PhoneState& state, const std::string& target) {
    const E2EResponse answer = phone::Phone(guard).request(state, makeRequest("GET", target));
    Outcome outcome{static_cast<int>(answer.status), {}};
    const Bytes body = answer.body.value_or(Bytes{});
    const auto json = Json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_object() && json.contains("error") && json["error"].is_string())
        outcome.code = json["error"].get<std::string>();
    return outcome;
}

// A second paired phone beside the setup's own.
phone::PhoneState pairAnother(PairedSetup& setup, const std::string& name) {
    const auto stateFile = setup.folder / name / "state.json";
    pairWithPhone(stateFile, setup.lan.openPairing());
    return *phone::PhoneState::load(stateFile);
}

// One phone floods cheap sealed requests for a path the policy refuses: none of them is
// remembered, so the guard keeps its room for everyone, the flooding phone included.
TEST(HostilePhones, RequestsForARefusedPathTakeNoRoomInTheReplayGuard) {
    InProcessLan::Settings settings;
    settings.replayCapacity = 20;
    PairedSetup setup(settings);
    const auto other = pairAnother(setup, "other");

    std::atomic<int> refused{0};
    inParallel(4, 200, [&](int) {
        const Outcome outcome = ask(setup.phoneState, "/_test/state");
        if (outcome.status == 403 && outcome.code == "path_not_allowed") ++refused;
    });
    EXPECT_EQ(refused.load(), 200);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(ask(other, "/api/v1/status").status, 200) << i;
        EXPECT_EQ(ask(setup.phoneState, "/api/v1/status").status, 200) << i;
    }
}

// One phone floods requests the hub would serve: it fills the guard, and from then on gives up
// its own oldest pairs for room. Nobody is answered "busy"; the flood's requests stamped within
// a second it gave up pairs of are stale, while another phone is served throughout.
TEST(HostilePhones, APhoneFillingTheReplayGuardShortensOnlyItsOwnWindow) {
    InProcessLan::Settings settings;
    settings.replayCapacity = 30;
    PairedSetup setup(settings);
    const auto other = pairAnother(setup, "other");

    std::atomic<int> served{0}, stale{0}, otherServed{0};
    std::thread flood([&] {
        inParallel(3, 120, [&](int) {
            const Outcome outcome = ask(setup.phoneState, "/api/v1/status");
            if (outcome.status == 200) ++served;
            if (outcome.status == 400 && outcome.code == "stale") ++stale;
        });
    });
    for (int i = 0; i < 10; ++i)
        if (ask(other, "/api/v1/status").status == 200) ++otherServed;
    flood.join();
    // Until the room was full every request was served; the other phone holds at most ten.
    EXPECT_GE(served.load(), 20);
    EXPECT_EQ(served.load() + stale.load(), 120);
    EXPECT_EQ(otherServed.load(), 10);
}

// Anyone who saw a pairing link can seal pairing requests under keys of their own making. A
// flood of them before the offer leaves no trace, and a flood of copies during it is answered
// "replay" after the first: the phone with the right code pairs within the offer's time.
TEST(HostilePhones, APairingFloodLeavesTheGenuinePairingItsCode) {
    InProcessLan::Settings settings;
    settings.pairingReplayCapacity = 4;
    PairedSetup setup(settings);
    const auto hubKey = E2EKeys::publicKey(setup.lan.hubPublicKey());
    const std::string url = setup.lan.url();

    // A stranger's pairing envelope, and what the hub answered it.
    struct Sealed {
        E2ESession session;
        Bytes envelope;
    };
    const auto seal = [&](const std::string& code) {
        const PrivateKey key = PrivateKey::generate();
        const E2ESession session = E2ESession::deviceSide(key, hubKey);
        const Bytes envelope = session
                                   .sealPairRequest(E2EPairRequest::pair(
                                       code, "stranger", key.publicKey().base64url()))
                                   .json();
        return Sealed{session, envelope};
    };
    const auto answer = [&](const Sealed& sealed) {
        const auto reply = phone::Phone(guard).post({url}, "/e2e", sealed.envelope);
        if (reply.status != 200) return "http " + std::to_string(reply.status);
        return sealed.session.openPairResponse(E2EEnvelope::decode(reply.body))
            .error.value_or("ok");
    };

    std::atomic<int> noCode{0};
    inParallel(4, 200, [&](int) {
        if (answer(seal("000000")) == "no_code") ++noCode;
    });
    EXPECT_EQ(noCode.load(), 200);

    const std::string link = setup.lan.openPairing();
    const std::string code = PairingPayload::fromLink(link).code;
    const Sealed copied = seal(code == "000000" ? "111111" : "000000");
    std::mutex lock;
    std::map<std::string, int> answers;
    std::thread flood([&] {
        inParallel(4, 100, [&](int) {
            const std::string got = answer(copied);
            std::lock_guard guard(lock);
            ++answers[got];
        });
    });
    const auto genuine = runPhone(setup.folder / "genuine.json", {"pair", link, "--name", "mine"});
    flood.join();
    EXPECT_EQ(genuine.status, 0) << genuine.err;
    EXPECT_EQ(setup.lan.devices().devices().size(), 2u);
    // The copy was judged once at most; every other copy was a replay, or came after the
    // pairing had used up the code.
    EXPECT_LE(answers["bad_code"], 1);
    EXPECT_EQ(answers["bad_code"] + answers["replay"] + answers["no_code"], 100);
}

// A phone's live streams, read as they come on threads of their own.
class Streams {
  public:
    ~Streams() {
        for (auto& reader : readers_)
            reader.join();
    }

    // Opens one stream; its lines are collected until it ends.
    std::size_t open(const phone::PhoneState& state) {
        std::lock_guard guard(lock_);
        const std::size_t index = lines_.size();
        lines_.emplace_back();
        ended_.push_back(false);
        readers_.emplace_back([this, state, index] {
            try {
                phone::Phone(system_test::guard)
                    .stream(
                        state, makeRequest("GET", "/api/v1/stream"),
                        [&](const E2EStreamEvent& event) {
                            std::lock_guard guard(lock_);
                            lines_[index].push_back(event);
                            return true;
                        },
                        guardDeadline());
            } catch (const std::exception&) {
            }
            std::lock_guard guard(lock_);
            ended_[index] = true;
        });
        return index;
    }

    bool ended(std::size_t index) {
        std::lock_guard guard(lock_);
        return ended_[index];
    }
    // Whether the stream ended with just the sealed "busy" line.
    bool busy(std::size_t index) {
        std::lock_guard guard(lock_);
        return ended_[index] && lines_[index].size() == 1 && lines_[index][0].event == "error" &&
               lines_[index][0].data.value_or("").find("\"busy\"") != std::string::npos;
    }

  private:
    std::mutex lock_;
    std::vector<std::vector<E2EStreamEvent>> lines_;
    std::vector<bool> ended_;
    std::vector<std::thread> readers_;
};

// Each stream holds a hub connection: one phone gets its few streams and is answered "busy"
// beyond them, another phone still opens its own, and past the limit in all every phone is
// busy until a stream ends.
TEST(HostilePhones, StreamsOverAPhonesLimitOrTheLimitInAllAreBusy) {
    InProcessLan::Settings settings;
    settings.streamsPerDevice = 3;
    settings.streamsInAll = 5;
    PairedSetup setup(settings);
    const auto other = pairAnother(setup, "other");
    Streams streams;

    for (int i = 0; i < 3; ++i) {
        streams.open(setup.phoneState);
        ASSERT_TRUE(setup.hub.waitForStreams(i + 1));
    }
    for (int i = 0; i < 3; ++i) {
        const auto refused = streams.open(setup.phoneState);
        EXPECT_TRUE(waitUntil([&] { return streams.ended(refused); }));
        EXPECT_TRUE(streams.busy(refused));
    }
    EXPECT_EQ(ask(other, "/api/v1/status").status, 200);
    streams.open(other);
    streams.open(other);
    ASSERT_TRUE(setup.hub.waitForStreams(5));
    const auto overAll = streams.open(other);
    EXPECT_TRUE(waitUntil([&] { return streams.ended(overAll); }));
    EXPECT_TRUE(streams.busy(overAll));
    EXPECT_EQ(setup.lan.service().liveStreamCount(setup.devId()), 3u);
    EXPECT_EQ(setup.lan.service().liveStreamCount(other.devId()), 2u);

    // Ending the streams frees their places.
    setup.hub.call("POST", "/_test/close-streams");
    EXPECT_TRUE(waitUntil([&] { return setup.lan.service().liveStreamCount(other.devId()) == 0; }));
    EXPECT_TRUE(setup.hub.waitForStreams(0));
    streams.open(other);
    EXPECT_TRUE(setup.hub.waitForStreams(1));
    setup.hub.call("POST", "/_test/close-streams");
}

}  // namespace
}  // namespace veltrimora::system_test
