// Sealed requests and pairing over the LAN with real parts: the LAN server and the end-to-end
// service in this process, the stand-in hub as a real process behind the hub client, and the
// phone tool as a real process. Hand-made envelopes use the protocol library's device side.

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "e2e/base64url.hpp"
#include "e2e/crypto.hpp"
#include "e2e/e2e_json.hpp"
#include "e2e/key_id.hpp"
#include "kit/api/e2e_service.hpp"
#include "kit/api/paired_device_store.hpp"
#include "kit/hub/hub_config_file.hpp"
#include "tests/system_support.hpp"

namespace veltrimora::system_test {
namespace {

using phone::makeRequest;

// The reply body as JSON.
Json bodyJson(const std::string& text) {
    return Json::parse(text);
}

// "status N", an optional "content-type", an empty line, then the body.
struct Printed {
    int status = 0;
    std::string contentType;
    std::string body;
};

Printed parsePrinted(const std::string& out) {
    Printed printed;
    const auto blank = out.find("\n\n");
    EXPECT_NE(blank, std::string::npos) << out;
    std::istringstream head(out.substr(0, blank));
    std::string line;
    while (std::getline(head, line)) {
        if (line.rfind("status ", 0) == 0) printed.status = std::stoi(line.substr(7));
        if (line.rfind("content-type ", 0) == 0) printed.contentType = line.substr(13);
    }
    printed.body = out.substr(blank + 2);
    return printed;
}

class E2ERequests : public ::testing::Test {
  protected:
    PairedSetup setup;
};

TEST_F(E2ERequests, PhonePairsAndTalksToTheHubThroughRealSockets) {
    // The state file is private and names the device the store now holds.
    struct stat info {};
    ASSERT_EQ(stat(setup.stateFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto stored = setup.lan.devices().device(setup.devId());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "test phone");
    EXPECT_EQ(stored->devPub, setup.phoneState.deviceKey.publicKey().base64url());

    const auto status = setup.phone({"request", "GET", "/api/v1/status"});
    ASSERT_EQ(status.status, 0) << status.err;
    const auto printed = parsePrinted(status.out);
    EXPECT_EQ(printed.status, 200);
    EXPECT_EQ(printed.contentType, "application/json");
    EXPECT_EQ(bodyJson(printed.body)["label"], "system test hub");

    // Body, query and the allow-listed headers reach the hub; other headers do not.
    const auto echo =
        setup.phone({"request", "POST", "/api/v1/echo?a=1&b=two", "--body", "{\"x\":\"é\"}", "--ct",
                     "application/json", "--header", "x-language: ja", "--header", "X-Other: 1"});
    ASSERT_EQ(echo.status, 0) << echo.err;
    const auto seen = bodyJson(parsePrinted(echo.out).body);
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["query"], "a=1&b=two");
    EXPECT_EQ(seen["body"], "{\"x\":\"é\"}");
    bool language = false, other = false, contentType = false;
    for (const auto& header : seen["headers"]) {
        language |= header[0] == "X-Language" && header[1] == "ja";
        other |= header[0] == "X-Other";
        contentType |= header[0] == "Content-Type" && header[1] == "application/json";
    }
    EXPECT_TRUE(language);
    EXPECT_FALSE(other);
    EXPECT_TRUE(contentType);

    // The hub's own error statuses come back sealed, unchanged.
    const auto missing = setup.phone({"request", "GET", "/api/v1/no-such-thing"});
    ASSERT_EQ(missing.status, 0) << missing.err;
    EXPECT_EQ(parsePrinted(missing.out).status, 404);
}

TEST_F(E2ERequests, PairingRefusalsReachThePhoneSealed) {
    const auto stateFile = setup.folder / "second.json";
    const std::string link = setup.lan.openPairing();
    const auto code = PairingPayload::fromLink(link).code;
    const std::string wrong = code == "000000" ? "111111" : "000000";

    const auto refused = runPhone(stateFile, {"pair", link, wrong});
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("bad_code"), std::string::npos) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(stateFile));

    const auto paired = runPhone(stateFile, {"pair", link});
    ASSERT_EQ(paired.status, 0) << paired.err;
    EXPECT_EQ(setup.lan.devices().devices().size(), 2u);

    // The code is used up.
    const auto again = runPhone(setup.folder / "third.json", {"pair", link});
    EXPECT_EQ(again.status, 3);
    EXPECT_NE(again.err.find("no_code"), std::string::npos) << again.err;

    // Pairing again with a kept key replaces the device instead of adding one.
    const auto repaired = runPhone(stateFile, {"pair", setup.lan.openPairing(), "--name", "new"});
    ASSERT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_EQ(setup.lan.devices().devices().size(), 2u);
    EXPECT_EQ(setup.lan.devices().device(phone::PhoneState::load(stateFile)->devId())->name, "new");
}

TEST_F(E2ERequests, PhoneReportsPlainRefusalsAndBadInput) {
    // A device removed from the store is unknown at once.
    ASSERT_TRUE(setup.lan.devices().remove(setup.devId()));
    setup.lan.service().forget(setup.devId());
    const auto unknown = setup.phone({"request", "GET", "/api/v1/status"});
    EXPECT_EQ(unknown.status, 3);
    EXPECT_NE(unknown.err.find("403"), std::string::npos) << unknown.err;
    EXPECT_NE(unknown.err.find("unknown_device"), std::string::npos) << unknown.err;

    EXPECT_EQ(setup.phone({"request", "GET"}).status, 2);
    EXPECT_EQ(setup.phone({"pair", "veltrimora://pair?code=1"}).status, 2);
    EXPECT_EQ(runPhone(setup.folder / "none.json", {"request", "GET", "/api/v1/status"}).status, 2);
}

// One row of the refusal table: how to build the envelope and what the LAN server answers.
struct RefusalCase {
    std::string name;
    // Answers the envelope JSON, the session the reply opens under and the request id.
    std::function<std::tuple<Bytes, E2ESession, std::string>(PairedSetup&)> envelope;
    bool sealed;
    int status;
    std::string code;
};

std::tuple<Bytes, E2ESession, std::string> sealed(PairedSetup& setup, const E2ERequest& request) {
    const auto session = setup.phoneState.session();
    return {session.sealRequest(request).json(), session, request.id};
}

std::tuple<Bytes, E2ESession, std::string> sealedFor(const std::string& method,
                                                     const std::string& target,
                                                     PairedSetup& setup) {
    return sealed(setup, makeRequest(method, target));
}

const std::vector<RefusalCase>& refusalCases() {
    static const std::vector<RefusalCase> cases = {
        {"NotJSON",
         [](PairedSetup& s) {
             return std::tuple{toBytes("not json"), s.phoneState.session(), std::string()};
         },
         false, 400, "bad_envelope"},
        {"EmptyBody",
         [](PairedSetup& s) {
             return std::tuple{Bytes{}, s.phoneState.session(), std::string()};
         },
         false, 400, "bad_envelope"},
        {"VersionTwo",
         [](PairedSetup& s) {
             auto envelope = s.phoneState.session().sealRequest(makeRequest("GET", "/api/v1/x"));
             envelope.v = 2;
             return std::tuple{envelope.json(), s.phoneState.session(), std::string()};
         },
         false, 400, "unsupported_version"},
        {"BothSenders",
         [](PairedSetup& s) {
             auto envelope = s.phoneState.session().sealRequest(makeRequest("GET", "/api/v1/x"));
             envelope.devPub = s.phoneState.deviceKey.publicKey().base64url();
             return std::tuple{envelope.json(), s.phoneState.session(), std::string()};
         },
         false, 400, "bad_envelope"},
        {"UnknownDevice",
         [](PairedSetup& s) {
             const auto stranger = E2ESession::deviceSide(PrivateKey::generate(),
                                                          E2EKeys::publicKey(s.lan.hubPublicKey()));
             return std::tuple{stranger.sealRequest(makeRequest("GET", "/api/v1/status")).json(),
                               stranger, std::string()};
         },
         false, 403, "unknown_device"},
        {"OpenFailure",
         [](PairedSetup& s) {
             // The paired device's id, but a key that is not its session's.
             const auto own = s.phoneState.session();
             const E2ESession forged(own.hubId(), own.devId(),
                                     SymmetricKey(crypto::randomBytes(32)));
             return std::tuple{forged.sealRequest(makeRequest("GET", "/api/v1/status")).json(), own,
                               std::string()};
         },
         false, 400, "open_failed"},
        {"NotARequestRecord",
         [](PairedSetup& s) {
             const auto session = s.phoneState.session();
             return std::tuple{session.sealRequest(toBytes("{\"id\":\"x\"}")).json(), session,
                               std::string()};
         },
         false, 400, "bad_request_body"},
        {"Stale",
         [](PairedSetup& s) {
             auto request = makeRequest("GET", "/api/v1/status");
             request.ts -= 301;
             return sealed(s, request);
         },
         true, 400, "stale"},
        {"FromTheFuture",
         [](PairedSetup& s) {
             auto request = makeRequest("GET", "/api/v1/status");
             request.ts += 400;
             return sealed(s, request);
         },
         true, 400, "stale"},
        {"MethodDenied", [](PairedSetup& s) { return sealedFor("DELETE", "/api/v1/status", s); },
         true, 405, "method_not_allowed"},
        {"PathOutsideTheAPI", [](PairedSetup& s) { return sealedFor("GET", "/_test/state", s); },
         true, 403, "path_not_allowed"},
        {"PairingPath", [](PairedSetup& s) { return sealedFor("POST", "/api/v1/pair/x", s); }, true,
         403, "path_not_allowed"},
        {"Traversal", [](PairedSetup& s) { return sealedFor("GET", "/api/v1/../_test/state", s); },
         true, 403, "path_not_allowed"},
        {"QueryDenied", [](PairedSetup& s) { return sealedFor("GET", "/api/v1/status?a=<b>", s); },
         true, 400, "bad_query"},
        {"StreamOnRequestPath",
         [](PairedSetup& s) { return sealedFor("GET", "/api/v1/stream", s); }, true, 400,
         "use_e2e_stream"},
        {"HubAnswerTooLarge",
         [](PairedSetup& s) { return sealedFor("GET", "/api/v1/blob?bytes=50331649", s); }, true,
         502, "hub_response_too_large"},
    };
    return cases;
}

class E2ERefusals : public ::testing::TestWithParam<RefusalCase> {
  protected:
    PairedSetup setup;
};

TEST_P(E2ERefusals, AnswersWithTheCodeInItsForm) {
    const auto& row = GetParam();
    const auto [body, session, id] = row.envelope(setup);
    const auto answer = send(setup.lan.url(), body, session, id);
    EXPECT_EQ(answer.sealed, row.sealed);
    EXPECT_EQ(answer.httpStatus, row.sealed ? 200 : row.status);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.code, row.code);

    // A refusal changes nothing for the next good request.
    const auto next = setup.phone({"request", "GET", "/api/v1/status"});
    EXPECT_EQ(next.status, 0) << next.err;
}

INSTANTIATE_TEST_SUITE_P(Table, E2ERefusals, ::testing::ValuesIn(refusalCases()),
                         [](const auto& info) { return info.param.name; });

// An admitted envelope is remembered before it reaches the hub, so its copy is a replay; one
// the forward policy refuses is refused alike whenever it comes, and remembering it would only
// let a phone fill the guard with requests that do nothing.
TEST_F(E2ERequests, SameEnvelopeTwiceIsAReplayUnlessRefusedBeforeTheHub) {
    struct Case {
        const char* target;
        int again;
        const char* code;
    };
    for (const auto& c :
         {Case{"/api/v1/status", 409, "replay"}, Case{"/_test/state", 403, "path_not_allowed"}}) {
        const auto request = makeRequest("GET", c.target);
        const auto session = setup.phoneState.session();
        const Bytes envelope = session.sealRequest(request).json();
        const auto first = send(setup.lan.url(), envelope, session, request.id);
        EXPECT_TRUE(first.sealed);
        EXPECT_NE(first.code, "replay");
        const auto second = send(setup.lan.url(), envelope, session, request.id);
        EXPECT_TRUE(second.sealed);
        EXPECT_EQ(second.status, c.again) << c.target;
        EXPECT_EQ(second.code, c.code) << c.target;
    }
}

TEST_F(E2ERequests, HubFailuresComeBackSealed) {
    const auto ask = [&] {
        const auto request = makeRequest("GET", "/api/v1/status");
        return send(setup.lan.url(), setup.phoneState.session().sealRequest(request).json(),
                    setup.phoneState.session(), request.id);
    };

    // No token in the hub's config: the hub client refuses before calling.
    HubConfigFile config(setup.hub.folder() / "config.json");
    config.write(Json{{"edition", "public"}, {"port", setup.hub.port()}});
    auto answer = ask();
    EXPECT_TRUE(answer.sealed);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.code, "no_app_token");

    config.write(
        Json{{"app_token", setup.hub.token()}, {"edition", "public"}, {"port", setup.hub.port()}});
    EXPECT_EQ(ask().status, 200);

    setup.hub.kill();
    answer = ask();
    EXPECT_TRUE(answer.sealed);
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.code, "hub_unreachable");
}

TEST_F(E2ERequests, MaxReplyBoundsTheSealedReplyToTheByte) {
    // The size of the sealed reply to a blob request does not depend on the nonce, so a
    // reply sealed here with the same fields has the size the service compares.
    const std::size_t blob = 100000;
    const auto replySize = [&](const std::string& id) {
        E2EResponse response{id, 200, "application/octet-stream", Bytes(blob, 'x')};
        return setup.phoneState.session().sealResponse(response).json().size();
    };
    // `slack` is added to the reply's own size to make the limit; none gives no limit.
    const auto ask = [&](std::optional<long> slack) {
        auto request = makeRequest("GET", "/api/v1/blob?bytes=" + std::to_string(blob));
        const auto size = static_cast<long>(replySize(request.id));
        setup.lan.setMaxReply(slack ? std::optional<std::size_t>(size + *slack) : std::nullopt);
        return send(setup.lan.url(), setup.phoneState.session().sealRequest(request).json(),
                    setup.phoneState.session(), request.id);
    };

    const auto exact = ask(0);
    EXPECT_TRUE(exact.sealed);
    EXPECT_EQ(exact.status, 200);
    EXPECT_EQ(exact.body.size(), blob);
    const auto over = ask(-1);
    EXPECT_TRUE(over.sealed);
    EXPECT_EQ(over.status, 502);
    EXPECT_EQ(over.code, "hub_response_too_large");
    EXPECT_EQ(ask(std::nullopt).status, 200);
}

}  // namespace
}  // namespace veltrimora::system_test
