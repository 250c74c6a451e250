// The push endpoint as the hub program meets it: a real push server on a free loopback port,
// reached by raw sockets and by the stand-in hub program.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>

#include "e2e/e2e_json.hpp"
#include "kit/api/push_service.hpp"
#include "kit/http/http_server.hpp"
#include "kit/http/tests/loopback.hpp"
#include "peak_memory.hpp"
#include "push_test_support.hpp"
#include "upstream_test_support.hpp"

namespace veltrimora {
namespace push_server_test {

using namespace std::chrono_literals;
using Json = E2EJSON::Json;
using testing::PairedPhone;

// Adds a live server to the push fixture, which supplies the store, the sessions and the relay
// that records what would be sent. A test pairs its phones, calls start and only then sends
// requests, since port is 0 until the server runs.
class PushServerTest : public testing::PushFixture {
  protected:
    // The handler holds its own shared pointer to the service, so the service lives as long as the
    // server can call it. Port 0 lets the system pick a free port, which startAndWait returns.
    void start() {
        service = std::make_shared<PushService>(store, sessions(), relay);
        auto handler = [service = service](HTTPRequest request) {
            return service->handle(std::move(request));
        };
        // The settings the runtime gives the push server.
        server =
            std::make_unique<HTTPServer>(io.executor(), 0, HTTPServer::Bind::loopback,
                                         HTTPServerLimits{{16384, PushService::maxRequestBytes}},
                                         30s, 16, std::nullopt, handler);
        port = testing::startAndWait(*server);
    }
    // The server stops first, while the store and relay its handler works with are still in place.
    // It is null when a test never called start.
    void TearDown() override {
        if (server) server->stop();
        PushFixture::TearDown();
    }

    // The head must end with a line break and carry no length, as both the length and the blank
    // line are added here. Asking the server to close the connection is what lets readToEnd
    // finish.
    testing::ParsedResponse exchange(const std::string& head, const std::string& body) {
        testing::RawClient client(port);
        client.send(head + "Content-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
        auto responses = testing::parseResponses(client.readToEnd());
        // Throws because GoogleTest's fatal assertions work only in functions that return void.
        if (responses.size() != 1) throw std::runtime_error("expected one response");
        return responses[0];
    }
    std::string pushHead() const {
        return "POST /push HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nContent-Type: application/json\r\n";
    }

    // Declared before the server, which runs on its executor, so it is destroyed after it.
    testing::IOThread io;
    std::shared_ptr<PushService> service;
    std::unique_ptr<HTTPServer> server;
    std::uint16_t port = 0;
};

TEST_F(PushServerTest, BodyOverTheLimitIsRefusedBeforeTheService) {
    pair("iPhone", testing::kApnsToken);
    start();
    testing::RawClient client(port);
    // Announces one byte too many but sends a single one, so the refusal has to come from the
    // declared length. The request does not ask for a close either: the server must end the
    // connection itself.
    client.send(pushHead() + "Content-Length: " + std::to_string(PushService::maxRequestBytes + 1) +
                "\r\n\r\n{");
    auto responses = testing::parseResponses(client.readToEnd());
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 413);
    EXPECT_EQ(responses[0].body, R"({"error":"too_large","ok":false})");
    EXPECT_TRUE(relay->texts().empty());
}

TEST_F(PushServerTest, BodyAtTheLimitIsServed) {
    pair("iPhone", testing::kApnsToken);
    start();
    const std::string prefix = R"({"pad":")";
    // The 2 stands for the closing quote and brace, which bring the body to exactly the limit.
    const std::string body =
        prefix + std::string(PushService::maxRequestBytes - prefix.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), PushService::maxRequestBytes);
    auto response = exchange(pushHead(), body);
    EXPECT_EQ(response.status, 200);
    // An object with no field that a push uses is still a push, and goes to the one paired phone.
    EXPECT_EQ(response.body, R"({"dropped":0,"ok":true,"sent":1,"skipped":0})");
}

TEST_F(PushServerTest, MalformedJsonIsRefused) {
    start();
    auto response = exchange(pushHead(), R"({"title": "unterminated)");
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(response.body, R"({"error":"bad_json","ok":false})");
}

// Bodies of the largest size the push server takes, made to nest or spread without end: refused
// as unreadable JSON, at a cost of a small multiple of their size.
struct BombCase {
    // The body is a function so that the big text is built only when its own test runs. The name
    // ends up in the test's name and must be unique and alphanumeric.
    std::string name;
    std::function<std::string()> body;
};
void PrintTo(const BombCase& c, std::ostream* os) {
    *os << c.name;
}

class PushJsonBomb : public PushServerTest, public ::testing::WithParamInterface<BombCase> {};
TEST_P(PushJsonBomb, IsRefusedAsBadJson) {
    // With a phone paired, an empty relay at the end proves the refusal and not just a lack of
    // receivers.
    pair("iPhone", testing::kApnsToken);
    start();
    const std::string body = GetParam().body();
    ASSERT_LE(body.size(), PushService::maxRequestBytes);
    // Made after the body, whose pages are thus not counted, and before the exchange. Client and
    // server share this process, so the client's copies of the request count as growth too.
    testing::PeakMemory meter;
    auto response = exchange(pushHead(), body);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, R"({"error":"bad_json","ok":false})");
    if (auto growth = meter.growth()) {
        std::cout << "[ NOTE ] peak growth " << *growth / 1024 << " KiB for " << body.size() / 1024
                  << " KiB sent\n";
        // Four times the body plus 4 MiB: a body of 1 MiB may cost up to 8 MiB. Where no reading
        // is possible, only the refusal is checked.
        EXPECT_LE(*growth, static_cast<long>(4 * body.size() + (4 << 20)));
    }
    EXPECT_TRUE(relay->texts().empty());
}
// The opening of an object is 5 bytes, hence the division by 5. In EmptyArrays the text around the
// repeated part takes 15 bytes, within the 20 set aside, and the final 0 after the last comma
// keeps the JSON well formed, so that body is refused for its many values and not for its syntax.
INSTANTIATE_TEST_SUITE_P(
    Table, PushJsonBomb,
    ::testing::Values(
        BombCase{"OpenBrackets", [] { return std::string(PushService::maxRequestBytes, '['); }},
        BombCase{"OpenObjects",
                 [] { return testing::repeated(R"({"a":)", PushService::maxRequestBytes / 5); }},
        BombCase{"EmptyArrays",
                 [] {
                     return R"({"targets":[)" +
                            testing::repeated("[],", (PushService::maxRequestBytes - 20) / 3) +
                            "0]}";
                 }}),
    [](const auto& info) { return info.param.name; });

// The connection does reach the loopback port and the body is valid JSON; only the Host and Origin
// headers name another site.
TEST_F(PushServerTest, BrowserStyleRequestIsRefused) {
    start();
    auto response =
        exchange("POST /push HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) +
                     "\r\nOrigin: http://rebound.example\r\nContent-Type: application/json\r\n",
                 "{}");
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body, R"({"error":"bad_host","ok":false})");
}

TEST_F(PushServerTest, StandInHubPostsAPushThatReachesEachPhone) {
    // Both references are used after the second call to pair, so the fixture must not move a phone
    // when it adds another.
    PairedPhone& apns = pair("iPhone", testing::kApnsToken, "production");
    PairedPhone& fcm = pair("Pixel", testing::kFcmToken, {}, "fcm");
    start();
    // The hub is given the push address when it is made, so the server must already have its port.
    testing_support::StandInHub hub({}, "http://127.0.0.1:" + std::to_string(port) + "/push");

    const std::string push = Json{
        {"kind", "question"},
        {"item", {{"name", "ビルド"}, {"project", "web"}, {"final", "ok?"}}},
        {"ts", 1700000000}}.dump();
    testing::RawClient client(static_cast<std::uint16_t>(hub.port()));
    client.send("POST /_test/push HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(hub.port()) +
                "\r\nAuthorization: Bearer " + hub.token() +
                "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(push.size()) + "\r\nConnection: close\r\n\r\n" + push);
    auto responses = testing::parseResponses(client.readToEnd());
    ASSERT_EQ(responses.size(), 1u);
    ASSERT_EQ(responses[0].status, 200) << responses[0].body;
    // Two answers are nested: the hub's own 200 above, and inside its body the status and text it
    // got from the push server, which is decoded a second time.
    Json forwarded = E2EJSON::decode(responses[0].body);
    EXPECT_EQ(forwarded["status"], 200);
    EXPECT_EQ(E2EJSON::decode(forwarded["body"].get<std::string>()),
              (Json{{"dropped", 0}, {"ok", true}, {"sent", 2}, {"skipped", 0}}));

    auto texts = relay->texts();
    ASSERT_EQ(texts.size(), 2u);
    E2EPushPayload expected;
    expected.title = "質問 · ビルド · web";
    expected.body = "ok?";
    expected.kind = "question";
    expected.ts = 1700000000;
    // The relay's messages are expected in the order in which the phones were paired.
    const PairedPhone* owners[] = {&apns, &fcm};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        Json message = E2EJSON::decode(texts[i]);
        EXPECT_EQ(message["devId"], owners[i]->device.devId);
        // Opening each message with its owner's session shows that it was sealed for that phone,
        // and that both phones get the same notification.
        EXPECT_EQ(phoneSession(*owners[i])
                      .openPush(message["n"].get<std::string>(), message["c"].get<std::string>()),
                  expected);
    }
}

}  // namespace push_server_test
}  // namespace veltrimora
