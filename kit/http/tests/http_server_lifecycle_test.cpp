#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "kit/http/http_server.hpp"
#include "loopback.hpp"

namespace veltrimora {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::parseResponses;
using testing::RawClient;

class FakeAdvertiser : public ServiceAdvertiser {
  public:
    struct Live : ServiceAdvertisement {
        explicit Live(std::atomic<int>& live) : live(live) { ++live; }
        ~Live() override { --live; }
        std::atomic<int>& live;
    };
    std::unique_ptr<ServiceAdvertisement> advertise(const BonjourService& service,
                                                    std::uint16_t port) override {
        std::lock_guard guard(lock);
        advertised.emplace_back(service, port);
        return std::make_unique<Live>(live);
    }
    std::mutex lock;
    std::vector<std::pair<BonjourService, std::uint16_t>> advertised;
    std::atomic<int> live{0};
};

class LifecycleTest : public ::testing::Test {
  protected:
    std::unique_ptr<HTTPServer> makeServer(std::uint16_t port = 0,
                                           HTTPServer::Bind bind = HTTPServer::Bind::loopback,
                                           std::size_t maxConnections = 16,
                                           std::optional<BonjourService> bonjour = std::nullopt) {
        return std::make_unique<HTTPServer>(
            io.executor(), port, bind, HTTPServerLimits{{1024, 4096}}, 20s, maxConnections,
            std::move(bonjour), testing::echoHandler(recorder), advertiser);
    }
    static std::string get(std::uint16_t port, const std::string& target,
                           const std::string& host = "127.0.0.1") {
        RawClient client(port, host);
        client.send("GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        auto responses = parseResponses(client.readToEnd());
        return responses.size() == 1 ? responses[0].body : "";
    }

    testing::IOThread io{1};
    std::shared_ptr<testing::Recorder> recorder = std::make_shared<testing::Recorder>();
    std::shared_ptr<FakeAdvertiser> advertiser = std::make_shared<FakeAdvertiser>();
};

TEST_F(LifecycleTest, StartStopStartAgain) {
    auto server = makeServer();
    server->stop();  // before any start: nothing to do
    EXPECT_EQ(server->port(), std::nullopt);

    auto first = testing::startAndWait(*server);
    EXPECT_NE(first, 0);
    EXPECT_EQ(server->port(), first);
    EXPECT_EQ(get(first, "/a"), "/a");
    server->stop();
    server->stop();
    EXPECT_EQ(server->port(), first);  // kept after the stop
    EXPECT_EQ(testing::tryConnect("127.0.0.1", first), std::nullopt);

    auto second = testing::startAndWait(*server);
    EXPECT_EQ(server->port(), second);
    EXPECT_EQ(get(second, "/b"), "/b");
}

TEST_F(LifecycleTest, StopBeforeTheStartRegistersEndsItWithCancellationOnce) {
    auto server = makeServer();
    io.pause();  // the start's work on the strand stays queued
    std::atomic<int> endings{0};
    std::promise<std::exception_ptr> outcome;
    server->start([&](std::exception_ptr error, std::uint16_t) {
        ++endings;
        outcome.set_value(error);
    });
    server->stop();
    io.resume();
    auto error = outcome.get_future().get();
    EXPECT_TRUE(isCancellation(error));
    EXPECT_EQ(server->port(), std::nullopt);
    server->stop();
    EXPECT_EQ(endings.load(), 1);
    // And the server still starts afterwards.
    EXPECT_EQ(get(testing::startAndWait(*server), "/c"), "/c");
}

TEST_F(LifecycleTest, StopWhileTheStartIsOnTheWayNeverEndsItTwice) {
    for (int round = 0; round < 50; ++round) {
        auto server = makeServer();
        std::atomic<int> endings{0};
        std::promise<void> ended;
        server->start([&](std::exception_ptr error, std::uint16_t port) {
            if (error) {
                EXPECT_TRUE(isCancellation(error));
            } else {
                EXPECT_NE(port, 0);
            }
            if (++endings == 1) ended.set_value();
        });
        server->stop();
        ended.get_future().wait();
        server->stop();
        EXPECT_EQ(endings.load(), 1);
    }
}

TEST_F(LifecycleTest, PortHeldElsewhereFailsWithAddressInUse) {
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t taken = ntohs(address.sin_port);

    for (auto bind : {HTTPServer::Bind::loopback, HTTPServer::Bind::any}) {
        auto server = makeServer(taken, bind);
        try {
            testing::startAndWait(*server);
            ADD_FAILURE() << "start succeeded on a taken port";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::address_in_use) << e.what();
        }
    }
    ::close(holder);
}

// The listening socket of our own process on that port.
int listeningSocketOn(std::uint16_t port) {
    for (int fd = 3; fd < 1024; ++fd) {
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) {
            continue;
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        std::uint16_t bound =
            address.ss_family == AF_INET ? ntohs(v4->sin_port) : ntohs(v6->sin6_port);
        if (bound == port) return fd;
    }
    return -1;
}

TEST_F(LifecycleTest, ListenerFailingAfterReadyIsReportedOnceAndWithdrawn) {
    auto server =
        makeServer(0, HTTPServer::Bind::any, 16, BonjourService{{}, "_veltrimora._tcp", {}});
    std::atomic<int> failures{0};
    std::promise<std::error_code> reported;
    server->setOnFailure([&](std::error_code error) {
        if (++failures == 1) reported.set_value(error);
    });
    auto port = testing::startAndWait(*server);
    EXPECT_EQ(advertiser->live.load(), 1);
    int fd = listeningSocketOn(port);
    ASSERT_GE(fd, 0);
    // Shutting a listening socket down makes the kernel fail its accept.
    ::shutdown(fd, SHUT_RDWR);
    auto error = reported.get_future().get();
    EXPECT_EQ(error, std::errc::invalid_argument);
    EXPECT_EQ(advertiser->live.load(), 0);
    server->stop();
    EXPECT_EQ(failures.load(), 1);
}

// Descriptors used up until the test gives them back; the limit is restored at the end.
class DescriptorShortage {
  public:
    DescriptorShortage() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        const int seed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (seed < 0) return;
        fillers_.push_back(seed);
        for (int fd; (fd = ::fcntl(seed, F_DUPFD_CLOEXEC, 0)) >= 0;)
            fillers_.push_back(fd);
        exhausted_ = errno == EMFILE;
    }
    ~DescriptorShortage() { release(); }
    bool exhausted() const { return exhausted_; }
    void release() {
        for (int fd : fillers_)
            ::close(fd);
        fillers_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<int> fillers_;
    bool exhausted_ = false;
};

TEST_F(LifecycleTest, RunningOutOfDescriptorsPausesAcceptingInsteadOfFailing) {
    auto server = makeServer();
    server->setAcceptPause(20ms);
    std::atomic<int> failures{0};
    server->setOnFailure([&](std::error_code) { ++failures; });
    const auto port = testing::startAndWait(*server);
    // Served once before the shortage: a sanitizer's check of a virtual call may need descriptors
    // of its own, and reports a false fault when it finds none; so the paths taken during the
    // shortage are taken once before it, and nothing else runs meanwhile.
    EXPECT_EQ(get(port, "/early"), "/early");
    EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
    // The loop thread lets go of the work of those calls only after answering them, and what it
    // frees then must not be freed while the descriptors are out: work posted behind it, on the
    // loop's one thread, runs once that is done.
    std::atomic<bool> loopDone{false};
    io.post([&loopDone] { loopDone = true; });
    EXPECT_TRUE(eventually([&] { return loopDone.load(); }));

    // The client's socket exists before the descriptors run out; the server then has none
    // left to accept its connection with.
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    DescriptorShortage shortage;
    ASSERT_TRUE(shortage.exhausted());
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Room for several accepts to fail. The test itself asks the server nothing meanwhile.
    std::this_thread::sleep_for(200ms);
    shortage.release();

    const std::string request = "GET /late HTTP/1.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    timeval guard{20, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    std::string wire;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;)
        wire.append(buffer, static_cast<std::size_t>(n));
    ::close(client);
    auto responses = parseResponses(wire);
    ASSERT_EQ(responses.size(), 1u) << wire;
    EXPECT_EQ(responses[0].body, "/late");
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(LifecycleTest, AdvertisesTheBoundPortWhileListening) {
    BonjourService service{{}, "_veltrimora._tcp", {}};
    auto server = makeServer(0, HTTPServer::Bind::any, 16, service);
    auto port = testing::startAndWait(*server);
    {
        std::lock_guard guard(advertiser->lock);
        ASSERT_EQ(advertiser->advertised.size(), 1u);
        EXPECT_EQ(advertiser->advertised[0].first, service);
        EXPECT_EQ(advertiser->advertised[0].second, port);
    }
    EXPECT_EQ(advertiser->live.load(), 1);
    server->stop();
    EXPECT_EQ(advertiser->live.load(), 0);

    auto plain = makeServer();
    testing::startAndWait(*plain);
    EXPECT_EQ(advertiser->advertised.size(), 1u);  // no description, no advertisement
}

TEST_F(LifecycleTest, SurplusConnectionIsClosedAtOnce) {
    auto server = makeServer(0, HTTPServer::Bind::loopback, 2);
    auto port = testing::startAndWait(*server);
    auto first = std::make_unique<RawClient>(port);
    RawClient second(port);
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 2; }));

    RawClient surplus(port);
    // Told that the server is busy, not down, and closed.
    const std::string refusal = surplus.readToEnd();
    EXPECT_EQ(refusal.rfind("HTTP/1.1 503 ", 0), 0u) << refusal;
    EXPECT_NE(refusal.find("\r\nRetry-After: 2\r\n"), std::string::npos) << refusal;
    second.send("GET /still HTTP/1.1\r\n\r\n");
    EXPECT_EQ(parseResponses(second.readUntil("/still")).size(), 1u);

    first.reset();
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 1; }));
    EXPECT_EQ(get(port, "/new"), "/new");
}

std::optional<std::string> otherIPv4Address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (auto* entry = list; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        auto* v4 = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
        if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

TEST_F(LifecycleTest, LoopbackServerRefusesOtherAddressesTheLANServerAccepts) {
    auto address = otherIPv4Address();
    if (!address) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
    auto loopback = makeServer(0, HTTPServer::Bind::loopback);
    auto loopbackPort = testing::startAndWait(*loopback);
    EXPECT_EQ(testing::tryConnect(*address, loopbackPort), std::nullopt);
    EXPECT_EQ(get(loopbackPort, "/lo"), "/lo");

    auto lan = makeServer(0, HTTPServer::Bind::any);
    auto lanPort = testing::startAndWait(*lan);
    EXPECT_EQ(get(lanPort, "/lan", *address), "/lan");
    EXPECT_EQ(get(lanPort, "/lo"), "/lo");
}

// A keeper may stop its server on its own thread just as the runtime ends the server's loop:
// the stop finds the loop running, posts its work, and the loop ends without running it. The
// stop must still return (it used to wait for ever, which hung the application's quit).
TEST(HTTPServerStop, ReturnsWhenTheLoopEndsWithoutRunningItsWork) {
    boost::asio::io_context io;  // not stopped, and nothing runs it yet
    auto server = std::make_shared<HTTPServer>(
        io.get_executor(), 0, HTTPServer::Bind::loopback, HTTPServerLimits{{1024, 4096}}, 20s, 16,
        std::nullopt, testing::echoHandler(std::make_shared<testing::Recorder>()));
    auto returned = std::make_shared<std::promise<void>>();
    // The thread lets go of its share of the server before it says so: the server must not
    // outlive the loop, which ends with this test.
    std::thread([server, returned]() mutable {
        server->stop();
        server.reset();
        returned->set_value();
    }).detach();
    // Time for the stop to post its work before the loop ends; the outcome is the same if not.
    std::this_thread::sleep_for(20ms);
    io.stop();
    EXPECT_EQ(returned->get_future().wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace veltrimora
