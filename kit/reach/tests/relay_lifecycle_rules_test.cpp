// The rules of the relay connection that need no relay: the options' defaults, the waits between
// attempts and the silence that the keep-alive measures.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include "kit/reach/relay_client.hpp"
#include "kit/reach/relay_connection.hpp"
#include "kit/reach/tests/fake_relay_socket.hpp"

namespace veltrimora {
namespace {

using testing::FakeRelaySocket;
using Outcome = RelayClient::AttemptOutcome;

struct OptionsCase {
    double pingInterval;
    std::optional<double> deadAfter;
    std::optional<double> requestTimeout;
    double expectedDeadAfter;
    double expectedRequestTimeout;
};

class RelayOptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(RelayOptionsTest, DerivesDeadAfterAndRequestTimeout) {
    const auto& c = GetParam();
    const RelayClient::Options options("wss://relay.test/hub", c.pingInterval, 10, 300, 1, 60,
                                       67108864, 62914560, c.deadAfter, c.requestTimeout);
    EXPECT_EQ(options.deadAfter, c.expectedDeadAfter);
    EXPECT_EQ(options.requestTimeout, c.expectedRequestTimeout);
}

INSTANTIATE_TEST_SUITE_P(
    Defaults, RelayOptionsTest,
    ::testing::Values(OptionsCase{20, std::nullopt, std::nullopt, 50, 250},
                      OptionsCase{4, std::nullopt, std::nullopt, 10, 60},  // 50 is raised to 60
                      OptionsCase{20, 30, std::nullopt, 30, 150},
                      OptionsCase{20, std::nullopt, 30, 50, 60},  // a given value too
                      OptionsCase{20, std::nullopt, 60, 50, 60},
                      OptionsCase{20, std::nullopt, 61, 50, 61}));

TEST(RelayWaits, DoubleAfterFailuresAndStartOverAfterAConnection) {
    const RelayClient::Options options("wss://relay.test/hub", 20, 10, 300, 1, 60, 67108864,
                                       62914560);
    struct Step {
        Outcome outcome;
        double wait;
    };
    const std::vector<Step> steps = {
        {Outcome::failed, 1},     {Outcome::failed, 2},  {Outcome::failed, 4},
        {Outcome::failed, 8},     {Outcome::failed, 16}, {Outcome::failed, 32},
        {Outcome::failed, 60},    {Outcome::failed, 60}, {Outcome::ended, 1},
        {Outcome::failed, 2},     {Outcome::failed, 4},  {Outcome::takenOver, 300},
        {Outcome::failed, 1},     {Outcome::ended, 1},   {Outcome::ended, 1},
        {Outcome::takenOver, 300}};
    int failures = 0;
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(RelayClient::waitAfter(steps[i].outcome, failures, options), steps[i].wait)
            << "step " << i;
}

TEST(RelayWaits, StayWithinTheCapForEverAndForAHugeCount) {
    RelayClient::Options options("wss://relay.test/hub", 20, 10, 300, 5, 3, 67108864, 62914560);
    int failures = 0;
    EXPECT_EQ(RelayClient::waitAfter(Outcome::ended, failures, options), 3);
    failures = 1000000;
    EXPECT_EQ(RelayClient::waitAfter(Outcome::failed, failures, options), 3);
}

// A clock the test moves, and sends that end when the test says.
class SilenceTest : public ::testing::Test {
  protected:
    using Clock = RelayConnection::Clock;

    SilenceTest()
        : socket(std::make_shared<FakeRelaySocket>(io)),
          connection(std::make_shared<RelayConnection>(socket, [this] { return now; })) {
        socket->holdSends();
    }

    void at(double seconds) {
        now = Clock::time_point() +
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }
    void startSend(double when) {
        at(when);
        boost::asio::co_spawn(io, connection->send("frame"), boost::asio::detached);
        io.poll();
    }
    void endSend(double when) {
        at(when);
        socket->release();
        io.poll();
    }
    void frame(double when) {
        at(when);
        connection->touch();
    }

    boost::asio::io_context io;
    Clock::time_point now{};
    std::shared_ptr<FakeRelaySocket> socket;
    std::shared_ptr<RelayConnection> connection;
};

// With deadAfter 50 the long-send limit is 250 seconds.
TEST_F(SilenceTest, CountsFromTheLastFrame) {
    frame(10);
    at(40);
    EXPECT_EQ(connection->silence(250), 30);
}

TEST_F(SilenceTest, IsNoneWhileASendOfLessThanTheLimitRuns) {
    startSend(0);
    at(100);
    EXPECT_EQ(connection->silence(250), 0);
    at(249);
    EXPECT_EQ(connection->silence(250), 0);
}

TEST_F(SilenceTest, CountsFromTheLastFrameOnceASendRunsForTheLimit) {
    frame(5);
    startSend(10);
    at(260);
    EXPECT_EQ(connection->silence(250), 255);
}

TEST_F(SilenceTest, CountsFromTheEndOfALongSend) {
    startSend(0);
    endSend(100);
    at(130);
    EXPECT_EQ(connection->silence(250), 30);
}

TEST_F(SilenceTest, CountsFromTheLastFrameAfterAShortSend) {
    startSend(0);
    endSend(1.5);
    at(30);
    EXPECT_EQ(connection->silence(250), 30);
}

TEST_F(SilenceTest, OverlappingSendsMakeOnePeriod) {
    // 0 to 3 seconds: one period of more than two seconds, though neither send alone was.
    startSend(0);
    startSend(1);
    endSend(1.5);
    at(2);
    EXPECT_EQ(connection->silence(250), 0);  // the second send still runs
    endSend(3);
    at(10);
    EXPECT_EQ(connection->silence(250), 7);
}

TEST_F(SilenceTest, AFrameAfterALongSendCountsFromTheFrame) {
    startSend(0);
    endSend(100);
    frame(120);
    at(125);
    EXPECT_EQ(connection->silence(250), 5);
}

TEST_F(SilenceTest, AFailedSendEndsItsPeriodToo) {
    startSend(0);
    at(100);
    connection->close();  // the held send fails
    io.poll();
    at(110);
    EXPECT_EQ(connection->silence(250), 10);
    EXPECT_EQ(socket->cancelledWith(), RelayConnection::goingAway);
}

}  // namespace
}  // namespace veltrimora
