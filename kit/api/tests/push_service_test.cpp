/*
 * Exercises the push handler in memory: a request goes through a PushService built on a real
 * device store, real session keys and a relay that records its texts, and the tests then read the
 * reply, those texts and the store. The fixture builds the service on first use, so a test can
 * pair phones, take away sessions or set the relay's answer beforehand. Later tests feed relay
 * reports back into the same service, which matches them by push id with the sends it still holds
 * as pending. Time comes from a clock member moved by hand, so expiry needs no waiting.
 */
#include "kit/api/push_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <ostream>
#include <regex>

#include "e2e/e2e_error.hpp"
#include "kit/api/json_text.hpp"
#include "push_test_support.hpp"

namespace veltrimora {
namespace {

using Json = E2EJSON::Json;
using testing::PairedPhone;
using testing::PushFixture;

// Runs the handler's coroutine to its end on a private io_context and turns it into a plain return
// value. The completion handler may capture locals by reference because io.run() returns before
// they go out of scope.
HTTPResponse run(PushService& service, HTTPRequest request) {
    boost::asio::io_context io;
    std::optional<HTTPReply> reply;
    std::exception_ptr error;
    boost::asio::co_spawn(io, service.handle(std::move(request)),
                          [&](std::exception_ptr e, HTTPReply r) {
                              error = e;
                              reply = std::move(r);
                          });
    io.run();
    // Must come before the check on reply: after an exception the completion handler still stores
    // a default-made reply, and the real cause would be lost behind the "no whole response" error.
    if (error) std::rethrow_exception(error);
    if (!reply || !reply->response()) throw std::runtime_error("no whole response");
    return *reply->response();
}

// Method, path, Host and Content-Type all pass the handler's checks here, so the body alone
// decides the outcome.
HTTPRequest pushRequest(std::string body) {
    return HTTPRequest{"POST",
                       "/push",
                       "HTTP/1.1",
                       {{"Host", "127.0.0.1:47901"}, {"Content-Type", "application/json"}},
                       toBytes(body)};
}

// The arguments are sent, skipped, dropped: counts(0, 1, 2) is one skipped and two dropped.
// Replies are compared with it as parsed JSON, so key order in the text plays no part.
Json counts(int sent, int skipped, int dropped) {
    return Json{{"dropped", dropped}, {"ok", true}, {"sent", sent}, {"skipped", skipped}};
}

class PushServiceTest : public PushFixture {
  protected:
    // The instance is kept for the whole test, so a push recorded by post() is still pending when
    // handlePushed() is called later. The clock lambda reads the member at each call, so moving
    // clock also affects a service that is already built.
    PushService& service() {
        if (!service_) {
            service_ =
                std::make_unique<PushService>(store, sessions(), relay, [this] { return clock; });
        }
        return *service_;
    }
    HTTPResponse post(const std::string& body) { return run(service(), pushRequest(body)); }
    static Json bodyOf(const HTTPResponse& response) { return E2EJSON::decode(response.body); }
    // Parses the relay's texts afresh at each call, in the order they were sent; a list taken
    // before a post does not grow with it.
    std::vector<Json> messages() const {
        std::vector<Json> out;
        for (const auto& text : relay->texts())
            out.push_back(E2EJSON::decode(text));
        return out;
    }

    // A fixed start makes the payload's ts predictable: 1700000000 until a test moves the clock.
    std::chrono::system_clock::time_point clock{std::chrono::seconds(1700000000)};
    // Declared after clock, and in the derived class, so it is destroyed before the clock, store
    // and relay it uses.
    std::unique_ptr<PushService> service_;
};

// The request's checks, in the order the handler makes them.

struct CheckCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and hold nothing
    // but letters, digits and underscores.
    std::string name;
    std::string method;
    std::string target;
    HTTPHeaders headers;
    std::string body;
    int status;
    std::string code;  // empty for a success
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const CheckCase& c, std::ostream* out) {
    *out << c.name;
}

const HTTPHeaders kJsonFromLoopback = {{"Host", "127.0.0.1:47901"},
                                       {"Content-Type", "application/json"}};

// Varies the Host value and nothing else, so a 403 can be put down to it.
HTTPHeaders withHost(std::string host) {
    return {{"Host", std::move(host)}, {"Content-Type", "application/json"}};
}

// With nullopt the header is left out altogether, which is not the same as sending it empty.
HTTPHeaders withContentType(std::optional<std::string> type) {
    HTTPHeaders headers{{"Host", "localhost"}};
    if (type) headers.push_back({"Content-Type", *type});
    return headers;
}

class PushRequestCheckTest : public PushServiceTest,
                             public ::testing::WithParamInterface<CheckCase> {};

TEST_P(PushRequestCheckTest, AnswersAsTheChecksSay) {
    const CheckCase& c = GetParam();
    // One phone with a token gives an accepted request exactly one push to send. It also gives
    // meaning to the empty relay in the refused cases: there was a phone to reach, but the check
    // stopped the request first.
    pair("phone", testing::kApnsToken);
    HTTPResponse response =
        run(service(), HTTPRequest{c.method, c.target, "HTTP/1.1", c.headers, toBytes(c.body)});
    EXPECT_EQ(response.status, c.status);
    if (c.code.empty()) {
        EXPECT_EQ(response.headers, (HTTPHeaders{{"Content-Type", "application/json"}}));
        EXPECT_EQ(bodyOf(response), counts(1, 0, 0));
    } else {
        EXPECT_EQ(response.headers,
                  (HTTPHeaders{{"Content-Type", "application/json; charset=utf-8"}}));
        // Compares the raw text, so key order and the lack of spaces count too: a refused host
        // must read {"error":"bad_host","ok":false}.
        EXPECT_EQ(toString(response.body), R"({"error":")" + c.code + R"(","ok":false})");
        EXPECT_TRUE(relay->texts().empty());
    }
}

// TrailingSlashBeforeMethod has both a wrong path and a wrong method, and its 404 shows that the
// path is checked first. EmptyOrigin spells the header "origin" and leaves it empty: the name
// matches in any case, and presence alone is enough for the refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, PushRequestCheckTest,
    ::testing::Values(
        CheckCase{"Accepted", "POST", "/push", kJsonFromLoopback, "{}", 200, ""},
        CheckCase{"QueryIsIgnored", "POST", "/push?from=hub", kJsonFromLoopback, "{}", 200, ""},
        CheckCase{"TrailingSlashBeforeMethod", "GET", "/push/", kJsonFromLoopback, "{}", 404,
                  "not_found"},
        CheckCase{"CapitalPath", "POST", "/PUSH", kJsonFromLoopback, "{}", 404, "not_found"},
        CheckCase{"GetIsNotAllowed", "GET", "/push", kJsonFromLoopback, "{}", 405,
                  "method_not_allowed"},
        CheckCase{"LowerCaseMethod", "post", "/push", kJsonFromLoopback, "{}", 405,
                  "method_not_allowed"},
        // Host: only the loopback names, with or without a port.
        CheckCase{"LocalhostInCapitals", "POST", "/push", withHost("LOCALHOST:47901"), "{}", 200,
                  ""},
        CheckCase{"LocalhostInSpaces", "POST", "/push", withHost(" \tlocalhost "), "{}", 200, ""},
        CheckCase{"IPv6LoopbackWithPort", "POST", "/push", withHost("[::1]:47901"), "{}", 200, ""},
        CheckCase{"UnclosedBracket", "POST", "/push", withHost("[::1"), "{}", 403, "bad_host"},
        CheckCase{"OtherIPv6", "POST", "/push", withHost("[::2]:47901"), "{}", 403, "bad_host"},
        CheckCase{"LANAddress", "POST", "/push", withHost("192.168.1.20:47901"), "{}", 403,
                  "bad_host"},
        // A rebound DNS name resolves to 127.0.0.1 but still names a web site.
        CheckCase{"ReboundName", "POST", "/push", withHost("attacker.example:47901"), "{}", 403,
                  "bad_host"},
        CheckCase{"LoopbackAsPrefixOfAName", "POST", "/push", withHost("localhost.example"), "{}",
                  403, "bad_host"},
        CheckCase{"OtherLoopbackAddress", "POST", "/push", withHost("127.0.0.2"), "{}", 403,
                  "bad_host"},
        CheckCase{"EmptyHost", "POST", "/push", withHost("  "), "{}", 403, "bad_host"},
        CheckCase{"NoHost",
                  "POST",
                  "/push",
                  {{"Content-Type", "application/json"}},
                  "{}",
                  403,
                  "bad_host"},
        // Any Origin means a browser sent it.
        CheckCase{"Origin",
                  "POST",
                  "/push",
                  {{"Host", "localhost"},
                   {"Origin", "http://localhost"},
                   {"Content-Type", "application/json"}},
                  "{}",
                  403,
                  "origin_not_allowed"},
        CheckCase{"EmptyOrigin",
                  "POST",
                  "/push",
                  {{"Host", "localhost"}, {"origin", ""}, {"Content-Type", "application/json"}},
                  "{}",
                  403,
                  "origin_not_allowed"},
        CheckCase{"JsonWithCharsetInCapitals", "POST", "/push",
                  withContentType("APPLICATION/JSON; charset=UTF-8"), "{}", 200, ""},
        CheckCase{"NoContentType", "POST", "/push", withContentType({}), "{}", 415, "json_only"},
        CheckCase{"FormContentType", "POST", "/push",
                  withContentType("application/x-www-form-urlencoded"), "{}", 415, "json_only"},
        CheckCase{"MalformedJson", "POST", "/push", kJsonFromLoopback, R"({"title": )", 400,
                  "bad_json"},
        CheckCase{"EmptyBody", "POST", "/push", kJsonFromLoopback, "", 400, "bad_json"},
        CheckCase{"ArrayBody", "POST", "/push", kJsonFromLoopback, "[{}]", 400, "bad_json"},
        CheckCase{"InvalidUTF8", "POST", "/push", kJsonFromLoopback, "{\"title\":\"\xC3\x28\"}",
                  400, "bad_json"},
        CheckCase{"StringTargets", "POST", "/push", kJsonFromLoopback, R"({"targets":"all"})", 400,
                  "bad_targets"},
        CheckCase{"ObjectTargets", "POST", "/push", kJsonFromLoopback, R"({"targets":{}})", 400,
                  "bad_targets"},
        CheckCase{"BooleanTargets", "POST", "/push", kJsonFromLoopback, R"({"targets":false})", 400,
                  "bad_targets"},
        CheckCase{"NullTargetsMeansEveryone", "POST", "/push", kJsonFromLoopback,
                  R"({"targets":null})", 200, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(PushServiceTest, EachPhoneOpensItsOwnPushAndNotTheOther) {
    PairedPhone& apns = pair("iPhone", testing::kApnsToken, "development");
    PairedPhone& fcm = pair("Pixel", testing::kFcmToken, {}, "fcm");
    // A phone that has no token is left out before counting starts, so the reply is counts(2, 0,
    // 0) with no skip for it.
    pair("no token");

    HTTPResponse response =
        post(R"({"title":"Build done","body":"all green","sid":"s1","kind":"question"})");
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(bodyOf(response), counts(2, 0, 0));

    auto sent = messages();
    ASSERT_EQ(sent.size(), 2u);
    // Keys sorted, compact, "/" left alone: the text is exactly what the JSON writer makes.
    EXPECT_EQ(relay->texts()[0], sent[0].dump());
    EXPECT_EQ(sent[0]["devId"], apns.device.devId);
    EXPECT_EQ(sent[0]["token"], testing::kApnsToken);
    EXPECT_EQ(sent[0]["env"], "development");
    // The routing fields exclude each other: an APNs message has env and no platform, an FCM
    // message platform and no env.
    EXPECT_FALSE(sent[0].contains("platform"));
    EXPECT_EQ(sent[1]["devId"], fcm.device.devId);
    EXPECT_EQ(sent[1]["token"], testing::kFcmToken);
    EXPECT_EQ(sent[1]["platform"], "fcm");
    EXPECT_FALSE(sent[1].contains("env"));
    for (const Json& message : sent) {
        EXPECT_EQ(message["kind"], "push");
        EXPECT_TRUE(std::regex_match(message["id"].get<std::string>(), std::regex("[0-9a-f]{16}")));
        // The seven are kind, id, devId, token, n, c and one of env or platform. An eighth would
        // mean something else, such as the title, travels outside the sealed part.
        EXPECT_EQ(message.size(), 7u);
    }
    EXPECT_NE(sent[0]["id"], sent[1]["id"]);
    // Both pushes were accepted by the relay and now wait for its report.
    EXPECT_EQ(service().pendingCount(), 2u);

    E2EPushPayload expected;
    expected.title = "Build done";
    expected.body = "all green";
    expected.sid = "s1";
    expected.kind = "question";
    // The fixture's clock, in whole seconds, not the real time.
    expected.ts = 1700000000;
    // Same order as the messages, which follows the order of pairing; 1 - i then picks the other
    // phone.
    const PairedPhone* owners[] = {&apns, &fcm};
    for (int i = 0; i < 2; ++i) {
        const PairedPhone& own = *owners[i];
        const PairedPhone& other = *owners[1 - i];
        const auto n = sent[i]["n"].get<std::string>();
        const auto c = sent[i]["c"].get<std::string>();
        EXPECT_EQ(phoneSession(own).openPush(n, c), expected);
        // Each attempt derives a fresh session from the phone's own key and the hub's public key.
        // The other phone has a different key, so it must fail on the same n and c that the owner
        // just opened.
        EXPECT_THROW(phoneSession(other).openPush(n, c), E2EError);
    }
}

struct TargetCase {
    std::string name;
    // Put into the request as the value of "targets" unchanged, so a case can also hold null or
    // malformed elements.
    Json targets;
    Json reply;
    // Per message sent: the phone's index, the token and the routing field's value.
    std::vector<std::tuple<int, std::string, std::string>> sent;
};

void PrintTo(const TargetCase& c, std::ostream* out) {
    *out << c.name;
}

class PushTargetTest : public PushServiceTest, public ::testing::WithParamInterface<TargetCase> {};

// PairedPhone 0: APNs, production. PairedPhone 1: FCM. PairedPhone 2: no token.
TEST_P(PushTargetTest, ResolvesTargetsAgainstTheStore) {
    pair("iPhone", testing::kApnsToken, "production");
    pair("Pixel", testing::kFcmToken, {}, "fcm");
    pair("no token");

    // Builds an object with one key: EmptyList posts {"targets":[]} and the null case
    // {"targets":null}.
    HTTPResponse response = post(Json{{"targets", GetParam().targets}}.dump());
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(bodyOf(response), GetParam().reply);

    auto sent = messages();
    // Has to stop the test on a mismatch, since the loop indexes the expected list by the
    // messages' positions.
    ASSERT_EQ(sent.size(), GetParam().sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto& [phone, token, route] = GetParam().sent[i];
        EXPECT_EQ(sent[i]["devId"], phones[phone]->device.devId);
        EXPECT_EQ(sent[i]["token"], token);
        // Reads env, then platform, then an empty string, so one expected value serves both kinds
        // of phone.
        EXPECT_EQ(sent[i].value("env", sent[i].value("platform", "")), route);
    }
}

// An empty list reaches nobody, while null reaches both phones with a token. In the repeated-token
// case the first element is sent with its own env, sandbox turned into development, and the second
// counts as skipped: counts(1, 1, 0). The four unusable elements are a bare string, a numeric
// token, a malformed token and a token that no phone here has, giving counts(0, 4, 0).
INSTANTIATE_TEST_SUITE_P(
    Cases, PushTargetTest,
    ::testing::Values(
        TargetCase{"EmptyList", Json::array(), counts(0, 0, 0), {}},
        TargetCase{"NullMeansEveryDeviceWithAToken",
                   nullptr,
                   counts(2, 0, 0),
                   {{0, testing::kApnsToken, "production"}, {1, testing::kFcmToken, "fcm"}}},
        // The same token in two spellings is one phone; the element's env is mapped.
        TargetCase{"SameTokenTwiceInDifferentCase",
                   Json::array({Json{{"token", " " + std::string(64, 'A')}, {"env", "sandbox"}},
                                Json{{"token", testing::kApnsToken}}}),
                   counts(1, 1, 0),
                   {{0, testing::kApnsToken, "development"}}},
        // The element's platform only chooses the rule; the device decides where it goes.
        TargetCase{"FcmTokenClaimedAsApns",
                   Json::array({Json{{"token", testing::kFcmToken}, {"platform", "apns"}}}),
                   counts(1, 0, 0),
                   {{1, testing::kFcmToken, "fcm"}}},
        TargetCase{"ElementEnvWinsOverDevice",
                   Json::array({Json{{"token", testing::kApnsToken}, {"env", "development"}}}),
                   counts(1, 0, 0),
                   {{0, testing::kApnsToken, "development"}}},
        TargetCase{"UnusableElementsAreSkipped",
                   Json::array({"token", Json{{"token", 5}}, Json{{"token", "not a token"}},
                                Json{{"token", testing::kOtherApnsToken}}}),
                   counts(0, 4, 0),
                   {}}),
    [](const auto& info) { return info.param.name; });

// The Pixel has no session, so it is skipped before the relay is asked. The iPhone and iPad are
// sealed and handed over, the relay answers false, and both count as dropped: counts(0, 1, 2).
TEST_F(PushServiceTest, PhoneWithoutSessionIsSkippedAndRefusedSendIsDropped) {
    pair("iPhone", testing::kApnsToken);
    PairedPhone& gone = pair("Pixel", testing::kFcmToken, {}, "fcm");
    pair("iPad", testing::kOtherApnsToken);
    withoutSession.insert(gone.device.devId);
    relay->answer(false);
    std::vector<PushService::Result> results;
    service().setOnResult([&](const PushService::Result& r) { results.push_back(r); });

    EXPECT_EQ(bodyOf(post("{}")), counts(0, 1, 2));
    // The relay records a text before it answers, so refused sends show up here although sent is
    // 0.
    EXPECT_EQ(relay->texts().size(), 2u);
    // A refused push must not stay pending.
    EXPECT_EQ(service().pendingCount(), 0u);
    // One result for the request, with the same numbers as the reply, in the order sent, skipped,
    // dropped.
    EXPECT_EQ(results, (std::vector<PushService::Result>{{0, 1, 2}}));
}

TEST_F(PushServiceTest, WithoutRelayEveryPushIsDropped) {
    pair("iPhone", testing::kApnsToken);
    pair("Pixel", testing::kFcmToken, {}, "fcm");
    // A null relay is a valid setup: both phones could be sealed for, yet their pushes count as
    // dropped, not skipped. The local name hides the fixture's service(), which would use the
    // recording relay.
    PushService service(store, sessions(), nullptr);
    HTTPResponse response = run(service, pushRequest("{}"));
    EXPECT_EQ(bodyOf(response), counts(0, 0, 2));
    EXPECT_EQ(service.pendingCount(), 0u);
}

// Reports from the relay on pushes it delivered.

class PushReportTest : public PushServiceTest {
  protected:
    // The base class creates the store, so it has to run first. The change callback is set after
    // pairing, so changes counts only what happens in the test body.
    void SetUp() override {
        PushServiceTest::SetUp();
        pair("iPhone", testing::kApnsToken, "production");
        pair("iPad", testing::kOtherApnsToken, "production");
        store->setOnChange([this](const auto&) { ++changes; });
    }
    // Posts to the first phone and answers the push id.
    std::string pushToFirst() {
        // Naming the first phone's token keeps the iPad out, so this adds one message and back()
        // is the push just made.
        post(Json{{"targets", Json::array({Json{{"token", testing::kApnsToken}}})}}.dump());
        return messages().back()["id"].get<std::string>();
    }
    // Dereferences the stored device, so the phone must still be paired; a report takes away the
    // token and leaves the device.
    std::optional<std::string> tokenOf(int phone) const {
        return store->device(phones[phone]->device.devId)->token;
    }
    int changes = 0;
};

struct ReportCase {
    int status;
    std::optional<std::string> reason;
    bool tokenGone;
};

void PrintTo(const ReportCase& c, std::ostream* out) {
    *out << c.status << " " << c.reason.value_or("(no reason)");
}

class PushReportStatusTest : public PushReportTest,
                             public ::testing::WithParamInterface<ReportCase> {};

// Every status here settles the push, even 200, so nothing stays pending. What differs is the
// token: when it goes, the store reports one change, and the second phone keeps its token either
// way.
TEST_P(PushReportStatusTest, GoneTokenLeavesOnlyItsDevice) {
    const std::string id = pushToFirst();
    service().handlePushed(RelayPushed{id, GetParam().status, GetParam().reason});
    EXPECT_EQ(service().pendingCount(), 0u);
    EXPECT_EQ(tokenOf(0), GetParam().tokenGone ? std::nullopt
                                               : std::optional<std::string>(testing::kApnsToken));
    EXPECT_EQ(tokenOf(1), testing::kOtherApnsToken);
    EXPECT_EQ(changes, GetParam().tokenGone ? 1 : 0);
}

// 410 removes the token with or without a reason. 400 does so for the exact spelling
// "BadDeviceToken", and 404 with that same reason does not: status and reason are judged together.
INSTANTIATE_TEST_SUITE_P(Cases, PushReportStatusTest,
                         ::testing::Values(ReportCase{410, "Unregistered", true},
                                           ReportCase{410, std::nullopt, true},
                                           ReportCase{400, "BadDeviceToken", true},
                                           ReportCase{400, "badDeviceToken", false},
                                           ReportCase{400, "PayloadTooLarge", false},
                                           ReportCase{200, std::nullopt, false},
                                           ReportCase{404, "BadDeviceToken", false}));

// The first report uses up the pending entry, so its repeat finds nothing to match, just like an
// id that was not given to a push. The count goes to 1 with the report and to 2 with the new
// registration, then stays there.
TEST_F(PushReportTest, RepeatedOrUnknownReportChangesNothing) {
    const std::string id = pushToFirst();
    service().handlePushed(RelayPushed{id, 410, std::nullopt});
    ASSERT_EQ(changes, 1);
    // The phone registers the token again; a late duplicate report must not take it away.
    store->setPushToken(phones[0]->device.devId, testing::kApnsToken, "production", std::nullopt);
    service().handlePushed(RelayPushed{id, 410, std::nullopt});
    service().handlePushed(RelayPushed{"0123456789abcdef", 410, std::nullopt});
    EXPECT_EQ(tokenOf(0), testing::kApnsToken);
    EXPECT_EQ(changes, 2);
}

// Expiry is applied when a push is recorded, not when a report arrives. The first report comes
// after 301 seconds and still works, because no push was recorded in between.
TEST_F(PushReportTest, OldPendingPushIsForgottenOnlyAtTheNextRecording) {
    const std::string old = pushToFirst();
    clock += std::chrono::seconds(301);
    service().handlePushed(RelayPushed{old, 410, std::nullopt});
    EXPECT_EQ(tokenOf(0), std::nullopt);

    // The report above removed the token; without this the next push would find no phone to go to.
    store->setPushToken(phones[0]->device.devId, testing::kApnsToken, "production", std::nullopt);
    const std::string stale = pushToFirst();
    // Exactly 300 seconds is already too old: recording the fresh push drops the stale one and
    // leaves one pending. The stale report then changes nothing, while the fresh one removes the
    // token.
    clock += std::chrono::seconds(300);
    const std::string fresh = pushToFirst();
    EXPECT_EQ(service().pendingCount(), 1u);
    service().handlePushed(RelayPushed{stale, 410, std::nullopt});
    EXPECT_EQ(tokenOf(0), testing::kApnsToken);
    service().handlePushed(RelayPushed{fresh, 410, std::nullopt});
    EXPECT_EQ(tokenOf(0), std::nullopt);
}

// Keys sort by byte value, which puts the capital "B" before "a".
TEST(JsonTextTest, SortedCompactWithSlashesAndUTF8AsTheyAre) {
    EXPECT_EQ(jsonText({{"z", 1}, {"a", "http://x/y"}, {"m", "質問"}, {"B", nullptr}}),
              R"({"B":null,"a":"http://x/y","m":"質問","z":1})");
    EXPECT_EQ(jsonText({}), "{}");
    // 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue. The whole result becomes an
    // empty object, not a text with the bad value left out.
    EXPECT_EQ(jsonText({{"bad", "\xC3\x28"}}), "{}");
}

}  // namespace
}  // namespace veltrimora
