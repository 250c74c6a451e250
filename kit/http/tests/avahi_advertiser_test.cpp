#include <gtest/gtest.h>

#include <cstdlib>

#include "kit/http/http_server.hpp"
#include "loopback.hpp"

namespace veltrimora {
namespace {

using namespace std::chrono_literals;

// Without any Avahi daemon (here: a system bus address that leads nowhere) the LAN server still
// listens and answers. The real advertisement is checked inside a network namespace of its own
// by tests/avahi_netns_test.sh, never on the machine's own network.
TEST(AvahiAdvertiser, MissingDaemonNeverStopsListening) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/veltrimora-test-bus", 1);
    testing::IOThread io;
    auto recorder = std::make_shared<testing::Recorder>();
    HTTPServer server(io.executor(), 0, HTTPServer::Bind::loopback, HTTPServerLimits{{1024, 4096}},
                      20s, 4, BonjourService{{}, "_veltrimora._tcp", {}},
                      testing::echoHandler(recorder));
    auto port = testing::startAndWait(server);
    testing::RawClient client(port);
    client.send("GET /still-here HTTP/1.1\r\nConnection: close\r\n\r\n");
    auto responses = testing::parseResponses(client.readToEnd());
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].body, "/still-here");
    server.stop();
}

}  // namespace
}  // namespace veltrimora
