// Sealed event streams with real parts: the stand-in hub as a real process, the LAN server and
// the end-to-end service in this process (so its counters show what is left of a stream), and
// the phone tool as a real process or the phone library for hand-made requests.

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/e2e_json.hpp"
#include "kit/api/e2e_service.hpp"
#include "kit/api/paired_device_store.hpp"
#include "kit/hub/hub_config_file.hpp"
#include "tests/system_support.hpp"

namespace veltrimora::system_test {
namespace {

using phone::makeRequest;

bool eventually(const std::function<bool()>& condition) {
    const auto until = guardDeadline();
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// After any end of a stream: no live entry, no pump or ping task, no hub stream and no LAN
// connection is left.
void expectNothingLeft(PairedSetup& setup) {
    EXPECT_TRUE(
        eventually([&] { return setup.lan.service().liveStreamCount(setup.devId()) == 0; }));
    EXPECT_TRUE(eventually([&] { return setup.lan.service().runningStreamTasks() == 0; }));
    EXPECT_TRUE(eventually([&] { return setup.lan.connectionCount() == 0; }));
    if (setup.hub.running()) {
        EXPECT_TRUE(setup.hub.waitForStreams(0));
    }
}

std::vector<Json> printedEvents(const std::string& out) {
    std::vector<Json> events;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty()) events.push_back(Json::parse(line));
    return events;
}

void hubEvent(StandInHub& hub, const std::string& name, const std::string& data) {
    hub.call("POST", "/_test/event", Json{{"event", name}, {"data", data}});
}

// Waits until the phone's stream is live on both sides.
void waitForLiveStream(PairedSetup& setup) {
    ASSERT_TRUE(setup.hub.waitForStreams(1));
    ASSERT_TRUE(
        eventually([&] { return setup.lan.service().liveStreamCount(setup.devId()) == 1; }));
}

TEST(E2EStreams, EventsArriveInOrderAndHubPingsStayBehind) {
    // The hub pings its stream every 10 ms; none of those may reach the phone.
    PairedSetup setup({}, {{"VORNO_HUB_PING_MS", "10"}});
    auto phone = setup.startPhone({"stream"});
    waitForLiveStream(setup);

    const std::vector<std::pair<std::string, std::string>> sent = {
        {"job", "{\"n\":1}"}, {"job", "{\"n\":2}"}, {"error", "not the end"},
        {"empty", ""},        {"日本", "データ"},   {"job", "line one\nline two"}};
    for (const auto& [name, data] : sent)
        hubEvent(setup.hub, name, data);
    setup.hub.call("POST", "/_test/close-streams");

    ASSERT_EQ(phone->wait(), 0) << phone->errors();
    const auto events = printedEvents(phone->output());
    ASSERT_EQ(events.size(), sent.size()) << phone->output();
    const auto id = events.front()["id"];
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(events[i]["event"], sent[i].first);
        EXPECT_EQ(events[i]["data"], sent[i].second);  // present also when empty
        EXPECT_EQ(events[i]["seq"], i + 1);
        EXPECT_EQ(events[i]["id"], id);
    }
    expectNothingLeft(setup);
}

TEST(E2EStreams, QueryDefaultsToDeltaAndIsPassedOnWhenGiven) {
    PairedSetup setup;
    // Without "delta=1" the hub starts with a snapshot event.
    auto full = setup.startPhone({"stream", "--query", "full=1", "--max-events", "1"});
    ASSERT_EQ(full->wait(), 0) << full->errors();
    const auto first = printedEvents(full->output());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["event"], "snapshot");
    // The first stream goes away on both sides only after its phone has left (the hub notices
    // at its next ping). Until then it would satisfy the wait for the second stream, and the
    // event would go to it alone.
    expectNothingLeft(setup);

    auto delta = setup.startPhone({"stream", "--max-events", "1"});
    waitForLiveStream(setup);
    hubEvent(setup.hub, "after", "x");
    ASSERT_EQ(delta->wait(), 0) << delta->errors();
    const auto second = printedEvents(delta->output());
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["event"], "after");
    expectNothingLeft(setup);
}

TEST(E2EStreams, PingsComeAtTheConfiguredInterval) {
    InProcessLan::Settings settings;
    settings.pingInterval = 0.02;
    PairedSetup setup(settings);
    auto phone = setup.startPhone({"stream", "--max-events", "3"});
    ASSERT_EQ(phone->wait(), 0) << phone->errors();
    const auto events = printedEvents(phone->output());
    ASSERT_EQ(events.size(), 3u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i], (Json{{"event", "ping"}, {"id", events[0]["id"]}, {"seq", i + 1}}));
    }
    // The phone left: its stream, the hub's stream and the connection go with it.
    expectNothingLeft(setup);
}

TEST(E2EStreams, SlowReaderIsCutOffAtTheBacklogAndStillGetsWhatWasBuffered) {
    PairedSetup setup;
    const auto session = setup.phoneState.session();
    const auto request = makeRequest("GET", "/api/v1/stream");
    phone::HTTPClient client(phone::BaseURL::parse(setup.lan.url()), guardDeadline());
    const auto head = client.openStream("POST", "/e2e/stream", {},
                                        session.sealRequest(request).json(), guardDeadline());
    ASSERT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "application/x-ndjson");
    waitForLiveStream(setup);

    // Large events fill the socket buffers quickly; then the service's backlog fills and the
    // next event ends the stream.
    const std::string data(60000, 'x');
    int sent = 0;
    while (setup.lan.service().liveStreamCount(setup.devId()) == 1 && sent < 5000) {
        hubEvent(setup.hub, "big", data);
        ++sent;
    }
    ASSERT_EQ(setup.lan.service().liveStreamCount(setup.devId()), 0u) << sent << " events sent";

    // Reading again: every line that was buffered arrives in order, sealed, then the end.
    std::int64_t received = 0;
    while (const auto line = client.readLine(guardDeadline())) {
        const auto wire = Json::parse(*line);
        EXPECT_EQ(wire.size(), 3u) << "only c, n and v travel in the clear";
        EXPECT_TRUE(wire.contains("c") && wire.contains("n") && wire["v"] == 1);
        const auto event = session.openStreamLine(toBytes(*line));
        EXPECT_EQ(event.event, "big");
        EXPECT_EQ(event.seq, ++received);
    }
    EXPECT_GE(received, 64);
    EXPECT_LT(received, sent);
    expectNothingLeft(setup);
}

TEST(E2EStreams, RemovingTheDeviceEndsItsOpenStream) {
    PairedSetup setup;
    auto phone = setup.startPhone({"stream"});
    waitForLiveStream(setup);
    hubEvent(setup.hub, "before", "1");
    ASSERT_TRUE(phone->nextLine());

    ASSERT_TRUE(setup.lan.devices().remove(setup.devId()));
    setup.lan.service().forget(setup.devId());
    ASSERT_EQ(phone->wait(), 0) << phone->errors();
    const auto events = printedEvents(phone->output());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "before");
    expectNothingLeft(setup);
}

// How the hub's side of a stream ends, and the phone's last line for it.
struct HubEndCase {
    std::string name;
    std::function<void(PairedSetup&)> beforeOpening;  // may be empty
    std::function<void(PairedSetup&)> whileOpen;      // may be empty
    int exitStatus;
    std::optional<Json> errorLine;  // the data of the last "error" line; none: no such line
};

void writeConfig(PairedSetup& setup, bool withToken) {
    Json config{{"edition", "public"}, {"port", setup.hub.port()}};
    if (withToken) config["app_token"] = setup.hub.token();
    HubConfigFile(setup.hub.folder() / "config.json").write(config);
}

const std::vector<HubEndCase>& hubEndCases() {
    static const std::vector<HubEndCase> cases = {
        {"HubEndsItsStream",
         {},
         [](PairedSetup& s) { s.hub.call("POST", "/_test/close-streams"); },
         0,
         std::nullopt},
        {"HubGoesAway",
         {},
         [](PairedSetup& s) { s.hub.kill(); },
         3,
         Json{{"error", "hub_unreachable"}, {"ok", false}, {"status", 502}}},
        {"HubRefusesTheStream",
         [](PairedSetup& s) {
             s.hub.call("POST", "/_test/behave", Json{{"fail_status", 500}});
         },
         {},
         3,
         Json{{"error", "hub_status"}, {"ok", false}, {"status", 502}}},
        {"NoHubToken",
         [](PairedSetup& s) { writeConfig(s, false); },
         {},
         3,
         Json{{"error", "no_app_token"}, {"ok", false}, {"status", 503}}},
        {"HubNotRunning",
         [](PairedSetup& s) { s.hub.kill(); },
         {},
         3,
         Json{{"error", "hub_unreachable"}, {"ok", false}, {"status", 502}}},
    };
    return cases;
}

class E2EStreamHubEnds : public ::testing::TestWithParam<HubEndCase> {};

TEST_P(E2EStreamHubEnds, EndsThePhoneStreamWithTheRightLastLine) {
    const auto& row = GetParam();
    PairedSetup setup;
    if (row.beforeOpening) row.beforeOpening(setup);
    auto phone = setup.startPhone({"stream"});
    if (row.whileOpen) {
        waitForLiveStream(setup);
        hubEvent(setup.hub, "first", "1");
        ASSERT_TRUE(phone->nextLine());
        row.whileOpen(setup);
    }
    ASSERT_EQ(phone->wait(), row.exitStatus) << phone->errors();
    const auto events = printedEvents(phone->output());
    if (row.errorLine) {
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["event"], "error");
        EXPECT_EQ(Json::parse(events.back()["data"].get<std::string>()), *row.errorLine);
        EXPECT_EQ(events.back()["seq"], events.size());
    } else {
        for (const auto& event : events)
            EXPECT_NE(event["event"], "error");
    }
    expectNothingLeft(setup);
}

INSTANTIATE_TEST_SUITE_P(Table, E2EStreamHubEnds, ::testing::ValuesIn(hubEndCases()),
                         [](const auto& info) { return info.param.name; });

// Requests the stream endpoint refuses, and the one line (or plain reply) each gets.
struct StreamRefusalCase {
    std::string name;
    std::function<E2ERequest()> request;  // absent: a pairing envelope
    int plainStatus;                      // 200 for a refusal in the stream
    Json error;
};

const std::vector<StreamRefusalCase>& streamRefusalCases() {
    static const std::vector<StreamRefusalCase> cases = {
        {"PairingEnvelope", {}, 400, Json{{"error", "pair_only"}, {"ok", false}}},
        {"OtherHubPath", [] { return makeRequest("GET", "/api/v1/status"); }, 200,
         Json{{"error", "stream_only"}, {"ok", false}, {"status", 400}}},
        {"PostToStream", [] { return makeRequest("POST", "/api/v1/stream"); }, 200,
         Json{{"error", "stream_only"}, {"ok", false}, {"status", 400}}},
        {"PolicyFirst", [] { return makeRequest("GET", "/_test/state"); }, 200,
         Json{{"error", "path_not_allowed"}, {"ok", false}, {"status", 403}}},
        {"Stale",
         [] {
             auto request = makeRequest("GET", "/api/v1/stream");
             request.ts -= 1000;
             return request;
         },
         200, Json{{"error", "stale"}, {"ok", false}, {"status", 400}}},
    };
    return cases;
}

class E2EStreamRefusals : public ::testing::TestWithParam<StreamRefusalCase> {};

TEST_P(E2EStreamRefusals, AnswerOneErrorLineOrAPlainReply) {
    const auto& row = GetParam();
    PairedSetup setup;
    const auto session = setup.phoneState.session();
    E2ERequest request;
    Bytes envelope;
    if (row.request) {
        request = row.request();
        envelope = session.sealRequest(request).json();
    } else {
        envelope = session
                       .sealPairRequest(E2EPairRequest::pair(
                           "000000", "x", setup.phoneState.deviceKey.publicKey().base64url()))
                       .json();
    }
    {
        phone::HTTPClient client(phone::BaseURL::parse(setup.lan.url()), guardDeadline());
        const auto head = client.openStream("POST", "/e2e/stream", {}, envelope, guardDeadline());
        ASSERT_EQ(head.status, row.plainStatus);
        if (row.plainStatus != 200) {
            EXPECT_EQ(Json::parse(toString(head.body)), row.error);
        } else {
            const auto line = client.readLine(guardDeadline());
            ASSERT_TRUE(line);
            const auto event = session.openStreamLine(toBytes(*line));
            EXPECT_EQ(event.event, "error");
            EXPECT_EQ(event.seq, 1);
            EXPECT_EQ(event.id, request.id);
            EXPECT_EQ(Json::parse(event.data.value_or("")), row.error);
            EXPECT_FALSE(client.readLine(guardDeadline()));
        }
    }
    EXPECT_EQ(setup.hub.state()["streams"], 0);
    expectNothingLeft(setup);
}

INSTANTIATE_TEST_SUITE_P(Table, E2EStreamRefusals, ::testing::ValuesIn(streamRefusalCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace veltrimora::system_test
