// The end-to-end service against a scripted hub: routing, opening, admission, forwarding,
// pairing and the sealed forms of every refusal.

#include "kit/api/tests/e2e_service_fixture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "e2e/base64url.hpp"
#include "e2e/e2e_error.hpp"
#include "e2e/e2e_json.hpp"
#include "e2e/key_id.hpp"
#include "e2e/replay_guard.hpp"
#include "kit/api/pairing_code_box.hpp"

namespace veltrimora::testing {
namespace {

using Json = E2EJSON::Json;

// Reads an envelope, lets `change` alter its fields and writes it out again. Fields left alone
// keep their values, so a case can spoil one thing and show which check answers.
Bytes envelopeWith(const Bytes& json, const std::function<void(Json&)>& change) {
    Json value = E2EJSON::decode(json);
    change(value);
    return toBytes(value.dump());
}

class E2EServiceTest : public E2EServiceFixture {};

// ---- Routing and plain refusals ----

struct RouteCase {
    // Becomes part of the test's name, so it must be unique within its suite and hold only
    // letters, digits and underscores. The other case tables here use their names the same way.
    std::string name;
    std::string method;
    std::string target;
    int status;
    std::string code;
};

class RoutingTest : public E2EServiceFixture, public ::testing::WithParamInterface<RouteCase> {};

// No phone is stored and nothing is sealed: these answers come before the service knows whom it is
// talking to, hence the plain form.
TEST_P(RoutingTest, AnswersPlainErrorsBeforeOpening) {
    const RouteCase& c = GetParam();
    HTTPResponse response = callResponse(HTTPRequest{c.method, c.target, "HTTP/1.1", {}, {}});
    expectPlainError(response, c.status, c.code);
}

// The cases tell a wrong method on a known path (405) from an unknown path (404). Method and path
// are matched by exact case, and a query is cut off before the path is compared.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoutingTest,
    ::testing::Values(
        // An empty body gets as far as opening, which shows that the target was routed.
        RouteCase{"QueryIsNotPartOfThePath", "POST", "/e2e?x=1", 400, "bad_envelope"},
        RouteCase{"StreamWithQuery", "POST", "/e2e/stream?x=1", 400, "bad_envelope"},
        RouteCase{"GetOfEndpoint", "GET", "/e2e", 405, "method_not_allowed"},
        RouteCase{"GetOfStreamEndpoint", "GET", "/e2e/stream", 405, "method_not_allowed"},
        RouteCase{"LowerCaseMethod", "post", "/e2e", 405, "method_not_allowed"},
        RouteCase{"PathIsCaseSensitive", "POST", "/E2E", 404, "not_found"},
        RouteCase{"TrailingSlash", "POST", "/e2e/", 404, "not_found"},
        RouteCase{"OtherPathAnyMethod", "GET", "/api/v1/status", 404, "not_found"}),
    [](const auto& info) { return info.param.name; });

struct OpenCase {
    std::string name;
    // A function and not ready bytes: the envelope needs the hub key, phones and clock of the
    // fixture, which does not exist yet when the cases are listed.
    std::function<Bytes(E2EServiceFixture&)> body;
    int status;
    std::string code;
};

class OpeningTest : public E2EServiceFixture,
                    public ::testing::WithParamInterface<std::tuple<OpenCase, std::string>> {};

// Runs each case against both endpoints, which must refuse alike. The last two checks make sure
// that a request which could not be opened neither reached the hub nor took a place in the replay
// guard.
TEST_P(OpeningTest, RefusesUnopenableEnvelopesPlainly) {
    const auto& [c, endpoint] = GetParam();
    HTTPResponse response = callResponse(post(endpoint, c.body(*this)));
    expectPlainError(response, c.status, c.code);
    EXPECT_TRUE(upstream->sent.empty());
    EXPECT_EQ(replay->count(), 0u);
}

const Bytes zeroKey(32, 0);

// Well-formed JSON, but deeper than any reader of ours goes.
std::string nestedArrays(std::size_t levels) {
    // nestedArrays(2) gives "[[]]": balanced, so it is the depth that is refused and not the
    // syntax.
    return std::string(levels, '[') + std::string(levels, ']');
}

// A well-formed request of the paired phone, its envelope then changed by `change`.
Bytes pairedEnvelopeWith(E2EServiceFixture& f, const std::function<void(Json&)>& change) {
    return envelopeWith(f.paired().seal(f.request("GET", "/api/v1/x")), change);
}

// Listed roughly in the order in which an envelope is taken apart: its form, its sender, its seal,
// and then the plaintext. The two cases of version 2 belong together: a complete envelope is told
// its version is unsupported, an incomplete one is a bad envelope whatever version it claims.
std::vector<OpenCase> openCases() {
    return {
        {"EmptyBody", [](auto&) { return Bytes{}; }, 400, "bad_envelope"},
        {"NotJSON", [](auto&) { return toBytes("{\"v\":1,"); }, 400, "bad_envelope"},
        {"CompleteEnvelopeOfVersion2",
         [](auto& f) { return pairedEnvelopeWith(f, [](Json& v) { v["v"] = 2; }); }, 400,
         "unsupported_version"},
        {"IncompleteEnvelopeOfVersion2",
         [](auto&) { return toBytes(R"({"n":"AAAAAAAAAAAAAAAA","v":2})"); }, 400, "bad_envelope"},
        {"BothDevAndDevPub",
         [](auto& f) {
             // The envelope of a paired phone already names it by `dev`; adding the phone's own
             // matching key shows that having both is refused, not a disagreement between them.
             return pairedEnvelopeWith(f, [&](Json& v) { v["devPub"] = f.phone.pub.base64url(); });
         },
         400, "bad_envelope"},
        {"DevIsNoKeyId",
         [](auto& f) { return pairedEnvelopeWith(f, [](Json& v) { v["dev"] = "not-an-id"; }); },
         400, "bad_envelope"},
        {"ShortNonce",
         [](auto& f) { return pairedEnvelopeWith(f, [](Json& v) { v["n"] = "AAAA"; }); }, 400,
         "bad_envelope"},
        {"UnknownDevice",
         [](auto& f) {
             // Seals correctly for this hub but is not in the store, so the refusal rests on the
             // sender alone.
             Phone stranger(f.hubKey());
             return stranger.seal(f.request("GET", "/api/v1/x"));
         },
         403, "unknown_device"},
        {"PairingKeyWithoutAgreement",
         [](auto& f) {
             return envelopeWith(f.pairingPhone.sealPair("123456"),
                                 [](Json& v) { v["devPub"] = Base64URL::encode(zeroKey); });
         },
         400, "bad_key"},
        {"TamperedCiphertext",
         [](auto& f) {
             return pairedEnvelopeWith(f, [](Json& v) {
                 std::string c = v["c"];
                 // Picks a letter that differs from the one there, so the text does change: 'A'
                 // becomes 'B', anything else becomes 'A'. Both belong to the base64url alphabet,
                 // so the envelope still decodes and it is the opening that fails.
                 c[0] = c[0] == 'A' ? 'B' : 'A';
                 v["c"] = c;
             });
         },
         400, "open_failed"},
        {"SealedForAnotherHub",
         [](auto& f) {
             // Called for its effect of storing the phone. The next phone has the same private key
             // and so the same devId, which the service finds; its session comes from another hub
             // key, so the failure is in opening and not "unknown_device".
             f.paired();
             Phone confused(PrivateKey::generate().publicKey(), f.phone.key);
             return confused.seal(f.request("GET", "/api/v1/x"));
         },
         400, "open_failed"},
        {"PlaintextIsNoRequest",
         [](auto& f) { return f.paired().sealRaw(toBytes(R"({"op":"pair"})")); }, 400,
         "bad_request_body"},
        {"EnvelopeNestedTooDeep", [](auto&) { return toBytes(nestedArrays(300)); }, 400,
         "bad_envelope"},
        {"PlaintextNestedTooDeep",
         [](auto& f) { return f.paired().sealRaw(toBytes(nestedArrays(300))); }, 400,
         "bad_request_body"},
    };
}

// Combine pairs the 14 cases with the 2 endpoints, which makes 28 tests.
INSTANTIATE_TEST_SUITE_P(Cases, OpeningTest,
                         ::testing::Combine(::testing::ValuesIn(openCases()),
                                            ::testing::Values(std::string("/e2e"),
                                                              std::string("/e2e/stream"))),
                         [](const auto& info) {
                             // The endpoint is spelled as a suffix because a test name may not
                             // contain its slashes, and without it the two runs of a case would
                             // share a name.
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) == "/e2e" ? "_Request" : "_Stream");
                         });

// ---- Forwarding ----

TEST_F(E2EServiceTest, ForwardsTheOpenedRequestAndSealsTheHubAnswer) {
    upstream->response = UpstreamResponse{201, "application/json", toBytes(R"({"a":1})")};
    E2ERequest r = request("POST", "/api/v1/items");
    // Holds an escape, which has to reach the hub as written and not decoded.
    r.query = "x=1&y=%20";
    r.body = toBytes("{\"name\":\"n\"}");
    r.ct = "application/json";
    // "x-machine" shows that names are matched without regard to case and sent in the list's
    // spelling; Authorization shows that a header outside the list is dropped without refusing the
    // request.
    r.hdr = std::map<std::string, std::string>{
        {"x-machine", "m1"}, {"Authorization", "Bearer stolen"}, {"X-Language", "ja"}};

    // paired() hands back the fixture's `phone` after storing it, so `phone` can open the reply to
    // what was sealed here.
    HTTPResponse response = callResponse(post("/e2e", paired().seal(r)));
    E2EResponse answer = phone.openResponse(response, r.id);

    ASSERT_EQ(upstream->sent.size(), 1u);
    const UpstreamRequest& sent = upstream->sent[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/api/v1/items");
    EXPECT_EQ(sent.query, r.query);
    EXPECT_EQ(sent.body, r.body);
    EXPECT_EQ(sent.contentType, r.ct);
    // Only the allow-listed headers, in the allow-list's order and spelling.
    EXPECT_EQ(sent.headers, (HTTPHeaders{{"X-Language", "ja"}, {"X-Machine", "m1"}}));

    // The outside of the reply gives nothing away about the hub's answer: its 201 appears only in
    // the sealed record, while the HTTP status stays 200.
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers, (HTTPHeaders{{"Content-Type", "application/json"}}));
    EXPECT_EQ(answer, (E2EResponse{r.id, 201, "application/json", toBytes(R"({"a":1})")}));
}

// A 404 from the hub is an answer and not a failure of the service, so it arrives with its status
// and without an error code. Exceptions from the hub are the other matter, which HubFailureTest
// covers.
TEST_F(E2EServiceTest, HubErrorStatusesArePassedOnInsideTheSealedReply) {
    upstream->response = UpstreamResponse{404, std::nullopt, {}};
    E2ERequest r = request("GET", "/api/v1/missing");
    HTTPResponse response = callResponse(post("/e2e", paired().seal(r)));
    E2EResponse answer = phone.openResponse(response, r.id);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.ct, std::nullopt);
    EXPECT_EQ(answer.body, std::nullopt);  // an empty hub body is no body at all
}

// ---- Admission ----

struct AdmitCase {
    std::string name;
    // Applied before sealing, so the envelope opens properly and the refusal concerns the request
    // within.
    std::function<void(E2ERequest&)> change;
    int status;  // 0: admitted and forwarded
    std::string code;
    // Nonces the guard holds afterwards: a request refused before it could reach the hub
    // takes no room in it.
    std::size_t remembered;
};

class AdmissionTest : public E2EServiceFixture, public ::testing::WithParamInterface<AdmitCase> {};

// Since the request could be opened, its refusals come sealed and under its id; openResponse() is
// handed r.id to match.
TEST_P(AdmissionTest, SealsEveryRefusal) {
    const AdmitCase& c = GetParam();
    upstream->response = UpstreamResponse{200, "text/plain", toBytes("ok")};
    E2ERequest r = request("GET", "/api/v1/items");
    c.change(r);
    E2EResponse answer = phone.openResponse(callResponse(post("/e2e", paired().seal(r))), r.id);
    if (c.status == 0) {
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(upstream->sent.size(), 1u);
    } else {
        expectSealedError(answer, c.status, c.code);
        EXPECT_TRUE(upstream->sent.empty());
    }
    EXPECT_EQ(replay->count(), c.remembered);
}

// The clock stands at 1700000000, so stamps from 1699999700 to 1700000300 pass, both ends
// included, and one second beyond either end is stale. Only the two admitted cases leave a nonce
// in the guard; the rest are turned away before they take a place.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdmissionTest,
    ::testing::Values(
        AdmitCase{"ExactlyTheWindowAhead", [](auto& r) { r.ts += 300; }, 0, "", 1},
        AdmitCase{"ExactlyTheWindowBehind", [](auto& r) { r.ts -= 300; }, 0, "", 1},
        AdmitCase{"PastTheWindowAhead", [](auto& r) { r.ts += 301; }, 400, "stale", 0},
        AdmitCase{"PastTheWindowBehind", [](auto& r) { r.ts -= 301; }, 400, "stale", 0},
        AdmitCase{"MethodRefused", [](auto& r) { r.method = "PUT"; }, 405, "method_not_allowed", 0},
        AdmitCase{"PathRefused", [](auto& r) { r.path = "/api/v1/pair"; }, 403, "path_not_allowed",
                  0},
        AdmitCase{"QueryRefused", [](auto& r) { r.query = "a b"; }, 400, "bad_query", 0},
        AdmitCase{"StreamPathNeedsTheStreamEndpoint", [](auto& r) { r.path = "/api/v1/stream"; },
                  400, "use_e2e_stream", 0},
        AdmitCase{"StaleBeforeStreamPath",
                  [](auto& r) {
                      // Wrong in two ways at once. The expected "stale" fixes the order of the
                      // checks: time is judged before the path.
                      r.path = "/api/v1/stream";
                      r.ts -= 1000;
                  },
                  400, "stale", 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(E2EServiceTest, TheSecondSendingOfAnAdmittedEnvelopeIsAReplay) {
    E2ERequest r = request("GET", "/api/v1/items");
    // Sealed once and sent twice, so the second sending is the same bytes with the same nonce.
    Bytes envelope = paired().seal(r);
    callResponse(post("/e2e", envelope));
    // The refusal is sealed under the id of the first request, so the phone can still read it.
    expectSealedError(phone.openResponse(callResponse(post("/e2e", envelope)), r.id), 409,
                      "replay");
    EXPECT_EQ(upstream->sent.size(), 1u);
}

// Refused whenever it comes, so a copy can do no more than the first did: both get the same
// refusal and neither takes room in the guard.
TEST_F(E2EServiceTest, AnEnvelopeRefusedBeforeTheHubIsRefusedAlikeAgain) {
    // A path outside those the service forwards, with a current time stamp, so the path alone is
    // what refuses it.
    E2ERequest r = request("GET", "/status");
    Bytes envelope = paired().seal(r);
    for (int i = 0; i < 2; ++i)
        expectSealedError(phone.openResponse(callResponse(post("/e2e", envelope)), r.id), 403,
                          "path_not_allowed");
    EXPECT_TRUE(upstream->sent.empty());
    EXPECT_EQ(replay->count(), 0u);
}

// A full guard refuses nobody: the phone holding the most gives up its oldest pair, and that
// pair played again is stale, while its newer requests are served.
TEST_F(E2EServiceTest, AFullReplayGuardServesAndAGivenUpPairIsStale) {
    // With room for one pair, the second request pushes out the first.
    rebuild(/*capacity=*/1);
    E2ERequest first = request("GET", "/api/v1/a");
    const Bytes firstEnvelope = paired().seal(first);
    EXPECT_EQ(phone.openResponse(callResponse(post("/e2e", firstEnvelope)), first.id).status, 200);
    // Gives the second request a later stamp, so that the first is clearly the older of the two.
    date += std::chrono::seconds(1);
    E2ERequest second = request("GET", "/api/v1/b");
    EXPECT_EQ(
        phone.openResponse(callResponse(post("/e2e", paired().seal(second))), second.id).status,
        200);
    // The first request is one second old, well inside the window of 300, so "stale" here comes
    // from its pair having been given up. While the guard still held the pair, the answer would
    // have been "replay".
    expectSealedError(phone.openResponse(callResponse(post("/e2e", firstEnvelope)), first.id), 400,
                      "stale");
    // Two requests were forwarded and the copy was not; the one pair held is the second.
    EXPECT_EQ(upstream->sent.size(), 2u);
    EXPECT_EQ(replay->count(), 1u);
}

// A phone sending as fast as it can fills the guard and keeps being served, giving up only its
// own oldest pairs; another phone is served beside it, and requests refused before the hub
// take no room at all.
TEST_F(E2EServiceTest, APhoneFillingTheGuardIsServedAndSoIsAnother) {
    // Has to come before other phones are added, because it replaces the store.
    rebuild(/*capacity=*/10, std::nullopt, {"Test Hub", 3600, 4});
    Phone other(hubKey());
    store->add(other.device("Other"));
    // Twice as many refusals as the guard has places; if they were remembered, the count below
    // could not be zero.
    for (int i = 0; i < 20; ++i) {
        E2ERequest refused = request("GET", "/status");
        expectSealedError(
            phone.openResponse(callResponse(post("/e2e", paired().seal(refused))), refused.id), 403,
            "path_not_allowed");
    }
    EXPECT_EQ(replay->count(), 0u);
    for (int i = 0; i < 30; ++i) {
        // Moves on by a second each round, so a new request is later than the pairs already given
        // up and is not taken for a stale one.
        date += std::chrono::seconds(1);
        E2ERequest r = request("GET", "/api/v1/items");
        EXPECT_EQ(phone.openResponse(callResponse(post("/e2e", paired().seal(r))), r.id).status,
                  200)
            << i;
        // True for i = 0, 10 and 20, so the other phone sends three requests while the first sends
        // thirty.
        if (i % 10 == 0) {
            E2ERequest o = request("GET", "/api/v1/items");
            EXPECT_EQ(other.openResponse(callResponse(post("/e2e", other.seal(o))), o.id).status,
                      200)
                << i;
        }
    }
    // Ten places are filled: three by the other phone, whose pairs all survived although one dates
    // from the first round, and so seven by the busy phone. The hub saw 30 + 3 = 33 requests, so
    // nobody was refused.
    EXPECT_EQ(replay->count(), 10u);
    EXPECT_EQ(replay->count(other.devId), 3u);
    EXPECT_EQ(upstream->sent.size(), 33u);
}

// Anyone can seal a pairing request under a key of their own making. Those requests go to a
// guard of their own, which remembers them only while a code is on offer: a flood without one
// leaves no trace, and a flood of copies during the offer is answered "replay" after its first,
// while the phone with the right code pairs.
TEST_F(E2EServiceTest, APairingFloodLeavesTheRightCodeItsPairing) {
    E2EService::Options options{"Test Hub", 3600, 4};
    // Kept small, like the capacity of the paired phones' guard, so that the twenty requests below
    // would overflow either one if they were remembered.
    options.pairingReplayCapacity = 3;
    rebuild(/*capacity=*/2, std::nullopt, options);
    for (int i = 0; i < 20; ++i) {
        // A new phone each round has a key of its own, so no two of these requests come from the
        // same sender.
        Phone stranger(hubKey());
        EXPECT_EQ(stranger.openPair(callResponse(post("/e2e", stranger.sealPair("000000")))).error,
                  "no_code");
    }
    // The offer begins here; from now on pairing requests are judged and remembered.
    codes->issue(date);
    Phone stranger(hubKey());
    // Sealed once, so the sendings below are copies and not new attempts.
    const Bytes copied = stranger.sealPair("000000");
    EXPECT_EQ(stranger.openPair(callResponse(post("/e2e", copied))).error, "bad_code");
    // The box allows five tries. The first sending used one; the twenty copies are answered before
    // the code is compared and use none. If they did, the code would be locked and the right one
    // refused below.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(stranger.openPair(callResponse(post("/e2e", copied))).error, "replay");

    // This local hides the fixture's paired() for the rest of the test.
    const E2EPairResponse paired =
        pairingPhone.openPair(callResponse(post("/e2e", pairingPhone.sealPair("123456"))));
    EXPECT_TRUE(paired.ok) << paired.error.value_or("");
    EXPECT_TRUE(store->device(pairingPhone.devId));
    // The paired phones' guard never saw any of it.
    EXPECT_EQ(replay->count(), 0u);
}

// ---- Hub failures and the reply limit ----

struct HubFailureCase {
    std::string name;
    // Held as an exception_ptr so that errors of unrelated types fit into one table.
    std::exception_ptr error;
    int status;
    std::string code;
};

class HubFailureTest : public E2EServiceFixture,
                       public ::testing::WithParamInterface<HubFailureCase> {};

// Checks the mapping twice: through a whole request, where it must arrive sealed, and by asking
// upstreamErrorCode() directly.
TEST_P(HubFailureTest, BecomesASealedError) {
    const HubFailureCase& c = GetParam();
    upstream->error = c.error;
    E2ERequest r = request("GET", "/api/v1/items");
    expectSealedError(phone.openResponse(callResponse(post("/e2e", paired().seal(r))), r.id),
                      c.status, c.code);
    EXPECT_EQ(E2EService::upstreamErrorCode(c.error), (E2EService::Refusal{c.status, c.code}));
}

// A hub without a token is the one case answered with 503; the others give 502 and differ in their
// code. BadStatus shows that the hub's own 500 is not passed on here, and ForeignError that an
// exception of another type counts as an unreachable hub.
INSTANTIATE_TEST_SUITE_P(
    Cases, HubFailureTest,
    ::testing::Values(HubFailureCase{"NoToken", std::make_exception_ptr(UpstreamError::noToken()),
                                     503, "no_app_token"},
                      HubFailureCase{"TooLarge", std::make_exception_ptr(UpstreamError::tooLarge()),
                                     502, "hub_response_too_large"},
                      HubFailureCase{"Unreachable",
                                     std::make_exception_ptr(UpstreamError::unreachable("refused")),
                                     502, "hub_unreachable"},
                      HubFailureCase{"BadURL", std::make_exception_ptr(UpstreamError::badURL()),
                                     502, "hub_unreachable"},
                      HubFailureCase{"BadStatus",
                                     std::make_exception_ptr(UpstreamError::badStatus(500)), 502,
                                     "hub_status"},
                      HubFailureCase{"ForeignError",
                                     std::make_exception_ptr(std::runtime_error("x")), 502,
                                     "hub_unreachable"}),
    [](const auto& info) { return info.param.name; });

TEST_F(E2EServiceTest, MaxReplyCountsTheSealedEnvelopeAndAllowsExactlyTheLimit) {
    upstream->response = UpstreamResponse{200, "application/octet-stream", Bytes(3000, 7)};
    // Requests of equal shape seal to replies of equal length.
    const std::size_t length =
        callResponse(post("/e2e", paired().seal(request("GET", "/api/v1/a")))).body.size();

    E2ERequest exact = request("GET", "/api/v1/a");
    // The limit equals the length of the reply, which still fits.
    HTTPResponse fits = callResponse(post("/e2e", paired().seal(exact)), length);
    EXPECT_EQ(fits.body.size(), length);
    EXPECT_EQ(phone.openResponse(fits, exact.id).status, 200);

    E2ERequest over = request("GET", "/api/v1/a");
    // One byte less and the hub's answer is replaced by a refusal, itself sealed. The limit
    // therefore applies to the finished envelope and not to the 3000 bytes of the hub's body.
    expectSealedError(
        phone.openResponse(callResponse(post("/e2e", paired().seal(over)), length - 1), over.id),
        502, "hub_response_too_large");
}

// ---- Device registration ----

struct RegistrationCase {
    std::string name;
    std::string method;
    std::string path;
    int hubStatus;
    // Whether the stored device is expected to take over the token.
    bool updates;
};

class RegistrationTest : public E2EServiceFixture,
                         public ::testing::WithParamInterface<RegistrationCase> {};

// The service reads the token from a request that it also forwards, and keeps it once the hub has
// agreed. The phone gets the hub's answer either way, so only the store shows the difference.
TEST_P(RegistrationTest, UpdatesThePushTokenOnlyAfterASuccessfulRegistration) {
    const RegistrationCase& c = GetParam();
    upstream->response = UpstreamResponse{c.hubStatus, "application/json", toBytes("{}")};
    E2ERequest r = request(c.method, c.path);
    r.body = toBytes(R"({"token":")" + kApnsToken + R"(","env":"sandbox"})");
    E2EResponse answer = phone.openResponse(callResponse(post("/e2e", paired().seal(r))), r.id);
    EXPECT_EQ(answer.status, c.hubStatus);  // the reply is the hub's in every case
    auto stored = store->device(phone.devId);
    ASSERT_TRUE(stored);
    if (c.updates) {
        EXPECT_EQ(stored->token, kApnsToken);
        // The request said "sandbox"; the store keeps it under another word.
        EXPECT_EQ(stored->env, "development");
    } else {
        EXPECT_EQ(stored->token, std::nullopt);
    }
}

// Each refused case departs from the accepted ones in one respect: the hub's status, the method,
// or a path that merely begins with the right one. Both 200 and 201 count as success.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationTest,
    ::testing::Values(RegistrationCase{"Created", "POST", "/api/v1/devices", 201, true},
                      RegistrationCase{"Ok", "POST", "/api/v1/devices", 200, true},
                      RegistrationCase{"HubRefused", "POST", "/api/v1/devices", 400, false},
                      RegistrationCase{"HubFailed", "POST", "/api/v1/devices", 500, false},
                      RegistrationCase{"Get", "GET", "/api/v1/devices", 200, false},
                      RegistrationCase{"OtherPath", "POST", "/api/v1/devices/x", 200, false}),
    [](const auto& info) { return info.param.name; });

// The hub has accepted the registration by the time its 2000 bytes prove too long for the limit of
// 100. Dropping the token then would leave hub and store in disagreement, so it is kept although
// the phone sees an error.
TEST_F(E2EServiceTest, RegistrationHappensEvenWhenTheReplyIsTooLarge) {
    upstream->response = UpstreamResponse{200, "application/json", Bytes(2000, 'x')};
    E2ERequest r = request("POST", "/api/v1/devices");
    r.body = toBytes(R"({"token":")" + kApnsToken + R"("})");
    expectSealedError(phone.openResponse(callResponse(post("/e2e", paired().seal(r)), 100), r.id),
                      502, "hub_response_too_large");
    EXPECT_EQ(store->device(phone.devId)->token, kApnsToken);
}

// ---- Sessions ----

TEST_F(E2EServiceTest, SessionsFollowTheStoredKey) {
    // Stores the phone; without that there would be no session to ask for.
    paired();
    auto first = service->session(phone.devId);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->devId(), phone.devId);
    EXPECT_EQ(first->key(), phone.session.key());

    // A stored key that does not name the device opens nothing, and the cached session of the
    // old key is not answered either.
    PairedDevice changed = *store->device(phone.devId);
    // Keeps the devId but puts the key of another device beside it, so the two no longer belong
    // together.
    changed.devPub = PrivateKey::generate().publicKey().base64url();
    store->add(changed);
    EXPECT_FALSE(service->session(phone.devId));
    E2ERequest r = request("GET", "/api/v1/a");
    // Plain and not sealed, since without a session there is no key to seal the answer with. The
    // phone's envelope is as good as before; only the stored entry has changed.
    expectPlainError(callResponse(post("/e2e", phone.seal(r))), 403, "unknown_device");

    // Back to the right key: a session again, derived afresh.
    store->add(phone.device("Phone"));
    // The earlier mismatch leaves no mark: the key is again the one the phone derives on its side.
    EXPECT_EQ(service->session(phone.devId)->key(), phone.session.key());

    // Removing the device has to end its session too, even though one was just handed out and may
    // be cached.
    store->remove(phone.devId);
    EXPECT_FALSE(service->session(phone.devId));
    expectPlainError(callResponse(post("/e2e", phone.seal(request("GET", "/api/v1/a")))), 403,
                     "unknown_device");
}

// ---- Pairing ----

TEST_F(E2EServiceTest, PairingStoresTheDeviceAndAnswersSealed) {
    codes->issue(date);
    std::vector<PairedDevice> announced;
    // Set on the current service, so a rebuild() after this line would lose it.
    service->onPaired = [&](const PairedDevice& d) {
        // Stored before anyone hears of it.
        EXPECT_TRUE(store->device(d.devId));
        announced.push_back(d);
    };
    HTTPResponse response =
        callResponse(post("/e2e", pairingPhone.sealPair("123456", "  Kenji's\u200b phone\n")));
    E2EPairResponse answer = pairingPhone.openPair(response);

    EXPECT_EQ(answer, (E2EPairResponse{true, pairingPhone.devId, "Test Hub", std::nullopt}));
    // The stored name has lost its outer spaces, the line break and the invisible character inside
    // it, but kept the space between the words. The time is the fixture's clock, and the three
    // empty fields show that pairing alone brings no push token.
    PairedDevice expected{pairingPhone.pub.base64url(),
                          pairingPhone.devId,
                          "Kenji's phone",
                          unixSeconds(date),
                          std::nullopt,
                          std::nullopt,
                          std::nullopt};
    EXPECT_EQ(store->device(pairingPhone.devId), expected);
    EXPECT_EQ(announced, std::vector<PairedDevice>{expected});
    EXPECT_FALSE(codes->activeCode(date));  // used up

    // The new phone is now a paired phone.
    upstream->response = UpstreamResponse{200, std::nullopt, toBytes("hi")};
    // Sent as an ordinary request by the same phone, without calling paired() or adding anything
    // to the store by hand.
    E2ERequest r = request("GET", "/api/v1/a");
    EXPECT_EQ(
        pairingPhone.openResponse(callResponse(post("/e2e", pairingPhone.seal(r))), r.id).body,
        toBytes("hi"));
}

struct PairCase {
    std::string name;
    // Prepares the code box and answers the pairing request's body.
    std::function<Bytes(E2EServiceFixture&)> prepare;
    // The code expected in the sealed answer, which carries neither a devId nor the hub's name.
    std::string error;
};

class PairingRefusalTest : public E2EServiceFixture,
                           public ::testing::WithParamInterface<PairCase> {};

TEST_P(PairingRefusalTest, AnswersASealedRefusalAndStoresNothing) {
    const PairCase& c = GetParam();
    bool announced = false;
    service->onPaired = [&](const PairedDevice&) { announced = true; };
    // Run after the listener is set, so that requests which a case sends while preparing are
    // watched as well.
    Bytes body = c.prepare(*this);
    HTTPResponse response = callResponse(post("/e2e", body));
    // The phone can open the refusal although it is not paired: its key travels in the pairing
    // envelope, which is enough for the service to seal an answer to it.
    EXPECT_EQ(pairingPhone.openPair(response),
              (E2EPairResponse{false, std::nullopt, std::nullopt, c.error}));
    EXPECT_FALSE(store->device(pairingPhone.devId));
    EXPECT_FALSE(announced);
}

// Writes the record by hand, so `op` and `devPub` can take values that sealPair() would not
// produce. It is sealed under the pairing phone's own key, so the envelope stays correct and just
// the record is at odds with it.
Bytes pairRecord(E2EServiceFixture& f, const std::string& op, const std::string& devPub) {
    Json record{{"op", op}, {"code", "123456"}, {"deviceName", "x"}, {"devPub", devPub}};
    return f.pairingPhone.sealPairRaw(toBytes(record.dump()));
}

// Most cases issue a code first, so the refusal comes from what the case is about and not from a
// missing offer. The code on offer is "123456", which makes "654321" a wrong one.
INSTANTIATE_TEST_SUITE_P(
    Cases, PairingRefusalTest,
    ::testing::Values(
        PairCase{"NoCodeOnOffer", [](auto& f) { return f.pairingPhone.sealPair("123456"); },
                 "no_code"},
        PairCase{"WrongCode",
                 [](auto& f) {
                     f.codes->issue(f.date);
                     return f.pairingPhone.sealPair("654321");
                 },
                 "bad_code"},
        PairCase{"LastAllowedTry",
                 [](auto& f) {
                     f.codes->issue(f.date);
                     // Four wrong tries out of the five allowed. The sealed request is the fifth,
                     // and it is answered "locked" in place of "bad_code".
                     for (int i = 0; i < 4; ++i)
                         f.codes->check("000000", f.date);
                     return f.pairingPhone.sealPair("654321");
                 },
                 "locked"},
        PairCase{"Expired",
                 [](auto& f) {
                     // Issued exactly one lifetime of 600 seconds ago: the last instant is already
                     // outside the offer, so even the right code is refused.
                     f.codes->issue(f.date - std::chrono::seconds(600));
                     return f.pairingPhone.sealPair("123456");
                 },
                 "expired"},
        PairCase{"RequestRecordFromUnpairedPhone",
                 [](auto& f) {
                     f.codes->issue(f.date);
                     // A proper request record, sealed the way a pairing request is. An unpaired
                     // phone may ask for nothing but pairing.
                     return f.pairingPhone.sealPairRaw(f.request("GET", "/api/v1/a").encode());
                 },
                 "pair_only"},
        PairCase{"OpInOtherLetterCase",
                 [](auto& f) {
                     f.codes->issue(f.date);
                     // Differs from a valid record in one capital letter; `op` is compared
                     // exactly.
                     return pairRecord(f, "Pair", f.pairingPhone.pub.base64url());
                 },
                 "pair_only"},
        PairCase{"DevPubWithPadding",
                 [](auto& f) {
                     f.codes->issue(f.date);
                     // The same key with a padding sign added. It is refused as a mismatch, so the
                     // record must spell the key in the one unpadded form.
                     return pairRecord(f, "pair", f.pairingPhone.pub.base64url() + "=");
                 },
                 "devpub_mismatch"},
        PairCase{"DevPubOfAnotherKey",
                 [](auto& f) {
                     f.codes->issue(f.date);
                     // A real key, but not the one in the envelope. The record has to confirm the
                     // key it was sealed under.
                     return pairRecord(f, "pair", f.phone.pub.base64url());
                 },
                 "devpub_mismatch"},
        PairCase{"RecordNestedTooDeep",
                 [](auto& f) {
                     f.codes->issue(f.date);
                     // A record that cannot be read gets the same answer as one with the wrong
                     // `op`.
                     return f.pairingPhone.sealPairRaw(toBytes(nestedArrays(300)));
                 },
                 "pair_only"},
        PairCase{"SameEnvelopeAgain",
                 [](auto& f) {
                     f.codes->issue(f.date);
                     Bytes body = f.pairingPhone.sealPair("654321");
                     // Uses one try and leaves the envelope remembered, so the copy returned below
                     // is turned away before its code is looked at.
                     f.callResponse(f.post("/e2e", body));  // bad_code
                     return body;
                 },
                 "replay"},
        // Without a code on offer nothing was judged or remembered: sent again during an
        // offer it is judged like any fresh request.
        PairCase{"EnvelopeFromBeforeTheOfferIsJudgedAgain",
                 [](auto& f) {
                     // Sealed and sent before the code is issued; the order of these steps is what
                     // the case tests.
                     Bytes body = f.pairingPhone.sealPair("654321");
                     f.callResponse(f.post("/e2e", body));  // no_code
                     f.codes->issue(f.date);
                     return body;
                 },
                 "bad_code"}),
    [](const auto& info) { return info.param.name; });

TEST_F(E2EServiceTest, AFailedSaveUsesUpTheCodeAndAnnouncesNothing) {
    // A plain file where the store needs a folder: nothing can be created beneath it, so saving
    // fails whatever rights the test runs with.
    writeText(root / "blocker", "not a folder");
    // Comes before the code is issued and the listener is set, since both belong to the objects
    // made here.
    rebuild(1000, root / "blocker" / "devices.json");
    codes->issue(date);
    bool announced = false;
    service->onPaired = [&](const PairedDevice&) { announced = true; };
    // The code is right, so the failure comes from the store alone, and the answer is still sealed
    // for the phone.
    EXPECT_EQ(pairingPhone.openPair(callResponse(post("/e2e", pairingPhone.sealPair("123456")))),
              (E2EPairResponse{false, std::nullopt, std::nullopt, "store_failed"}));
    EXPECT_FALSE(announced);
    // The code was spent before the save was tried, so a second attempt needs a new one.
    EXPECT_FALSE(codes->activeCode(date));
}

// The envelope and the code are the ones that would pair on /e2e. The stream endpoint refuses
// plainly, in contrast to the sealed "pair_only" for a wrong record.
TEST_F(E2EServiceTest, PairingIsRefusedOnTheStreamEndpoint) {
    codes->issue(date);
    expectPlainError(callResponse(post("/e2e/stream", pairingPhone.sealPair("123456"))), 400,
                     "pair_only");
    EXPECT_TRUE(codes->activeCode(date));  // nothing was checked
}

struct NameCase {
    std::string name;
    std::string given;
    std::string stored;
};

// Needs no fixture: the name is cleaned by a function that can be called without a service.
class DeviceNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(DeviceNameTest, IsCleanedTrimmedAndCut) {
    EXPECT_EQ(E2EService::pairedDeviceName(GetParam().given), GetParam().stored);
}

// Repeats a whole string, so a character made of several code points stays in one piece.
std::string repeated(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}

// The limit is 64 characters as a reader counts them: a flag is two code points but counts once.
// Characters removed from the middle leave no gap, as "ab\ncd" becomes "abcd", and a name with
// nothing left gets the fallback. Trimming comes before the cut: 63 letters, a space and "b" make
// 65 characters, and cutting the last one leaves a space at the end, which stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceNameTest,
    ::testing::Values(
        NameCase{"Plain", "Pixel 8", "Pixel 8"},
        NameCase{"TrimmedKeepingInnerSpaces", " \t my  phone \r\n", "my  phone"},
        NameCase{"OnlySpaceAndControls", " \t\x01\x7f \u00a0\u3000", "iPhone"},
        NameCase{"Empty", "", "iPhone"},
        NameCase{"FormatCharactersRemoved", "a\u200db\u200ec\ufeff", "abc"},
        NameCase{"LineAndParagraphSeparatorsTrimmed", "\u2028x\u2029\u0085", "x"},
        NameCase{"ControlInsideRemoved", "ab\ncd", "abcd"},
        NameCase{"SixtyFourCharacters", repeated("a", 65), repeated("a", 64)},
        NameCase{"EmojiCountAsOneEach", repeated("\U0001F600", 70), repeated("\U0001F600", 64)},
        NameCase{"FlagsAreOneCharacter", repeated("\U0001F1EF\U0001F1F5", 65),
                 repeated("\U0001F1EF\U0001F1F5", 64)},
        NameCase{"CutIsNotTrimmedAgain", repeated("a", 63) + " b", repeated("a", 63) + " "}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace veltrimora::testing
