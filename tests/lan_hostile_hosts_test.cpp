// The runtime's LAN server as the application builds it (its own slots, head time and body
// budget, on every interface), against hosts that never paired: heads trickled on every slot it
// would give them, bodies announced large and sent a byte at a time, bodies all but sent and
// then trickled, from several addresses. A paired phone, through the phone tool, is served
// meanwhile and its uploads reach the stand-in hub whole; so do its large uploads at once and a
// slow one on an idle server. Long attacks are played out in seconds through shorter times and
// smaller bodies given to the runtime.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/api/paired_device_store.hpp"
#include "kit/api/secret_store.hpp"
#include "kit/hub/hub_config_file.hpp"
#include "kit/reach/hub_runtime.hpp"
#include "tests/system_support.hpp"

namespace veltrimora::system_test {
namespace lan_hostile_hosts_test {

using namespace std::chrono_literals;

// One connection of a host that never paired, from one of this machine's loopback addresses.
class Host {
  public:
    Host(const std::string& source, std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            close();
        }
    }
    ~Host() { close(); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // False once the server has ended the connection (or it never began). `whole`: waits until
    // all of `bytes` went, else sends what the socket takes now.
    bool send(const std::string& bytes, bool whole = false) {
        if (fd_ < 0) return false;
        char byte;
        const ssize_t peeked = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            close();
            return false;
        }
        std::size_t sent = 0;
        do {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent,
                                     MSG_NOSIGNAL | (whole ? 0 : MSG_DONTWAIT));
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                close();
                return false;
            }
            if (n > 0) sent += static_cast<std::size_t>(n);
        } while (whole && sent < bytes.size());
        return true;
    }

  private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// Hosts that keep `perAddress` connections open from each address, send `opening` whole on each
// new one, then `piece` on each every `every`, and open a new one as soon as the server ends one.
class Attack {
  public:
    Attack(std::uint16_t port, std::vector<std::string> sources, std::size_t perAddress,
           std::string opening, std::string piece,
           std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
        for (auto& source : sources) {
            threads_.emplace_back([=, this] {
                std::vector<std::unique_ptr<Host>> held(perAddress);
                while (!stop_) {
                    for (auto& host : held) {
                        if (host && host->send(piece)) continue;
                        host = std::make_unique<Host>(source, port);
                        if (host->send(opening, true)) ++opened_;
                    }
                    std::this_thread::sleep_for(every);
                }
            });
        }
    }
    ~Attack() {
        stop_ = true;
        for (auto& thread : threads_)
            thread.join();
    }
    std::size_t opened() const { return opened_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> opened_{0};
    std::vector<std::thread> threads_;
};

// The runtime with the stand-in hub and no relay, push server or supervised hub program, its
// LAN server on every interface as in the application, and one phone paired through its offer.
struct LanRuntime {
    explicit LanRuntime(std::optional<HTTPServerLimits> limits = std::nullopt,
                        std::optional<std::chrono::milliseconds> idle = std::nullopt) {
        MemorySecretStore keychain;
        runtime = HubRuntime::init({
            .identity = HubIdentity::loadOrCreate(keychain),
            .devices = std::make_shared<PairedDeviceStore>(folder / "devices.json"),
            .upstream = HubRuntime::hubHTTPUpstream(
                std::make_shared<HubConfigFile>(hub.folder() / "config.json")),
            .codes = HubRuntime::makeCodeBox(),
            .port = 0,
            .bind = HTTPServer::Bind::any,
            .hubName = "system test hub",
            .serviceOptions = std::nullopt,
            .relayOptions = std::nullopt,
            .pushPort = std::nullopt,
            .hubProcess = nullptr,
            .bonjour = std::nullopt,
            .advertiser = nullptr,
            .keyFile = std::nullopt,
            .keyringInSession = false,
            .lanLimits = limits,
            .lanIdleTimeout = idle,
        });
        port = runtime->startServer();
        const auto offer = runtime->makePairing(
            std::chrono::system_clock::now(),
            {LocalAddresses::Interface("lo", "127.0.0.1", LocalAddresses::Interface::Kind::wired)},
            std::nullopt);
        pairWithPhone(stateFile, offer.payload.link());
    }
    ~LanRuntime() { runtime->stop(); }

    bool served() const {
        const auto result = runPhone(stateFile, {"request", "GET", "/api/v1/status"});
        return result.status == 0 && result.out.rfind("status 200\n", 0) == 0;
    }
    // A well-behaved phone's upload, through `url` when given: whether the hub received all of
    // it. Uploads at once give each its own `name`.
    bool uploads(std::size_t size, const std::string& name = "upload.bin",
                 std::optional<std::string> url = std::nullopt) const {
        const auto body = folder / name;
        std::ofstream(body, std::ios::binary) << std::string(size, 'u');
        std::vector<std::string> arguments{"request",     "POST", "/api/v1/echo", "--body-file",
                                           body.string(), "--ct", "text/plain"};
        if (url) arguments.insert(arguments.end(), {"--url", *url});
        const auto result = runPhone(stateFile, arguments);
        return result.status == 0 && result.out.rfind("status 200\n", 0) == 0 &&
               result.out.find("\"bodyLength\":" + std::to_string(size)) != std::string::npos;
    }
    // Of `tries` requests one `apart`, how many were served.
    int servedOf(int tries, std::chrono::milliseconds apart) const {
        int served = 0;
        for (int i = 0; i < tries; ++i) {
            if (this->served()) ++served;
            std::this_thread::sleep_for(apart);
        }
        return served;
    }

    StandInHub hub;
    TempFolder folder;
    fs::path stateFile = folder / "phone.json";
    std::shared_ptr<HubRuntime> runtime;
    std::uint16_t port = 0;
};

// Every slot that four addresses may hold, each trickling a head and reopened at once when the
// server ends it: they hold the slots that unproven addresses may take, and each of the phone's
// connections finds a slot kept for it or takes the slot of the one that moved least lately.
TEST(LanHostileHosts, HeadsTrickledOnEverySlotLeaveAPairedPhoneServed) {
    LanRuntime lan;
    Attack attack(lan.port, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 16,
                  "GET /e2e HTTP/1.1\r\nX-Pad: ", "a");
    ASSERT_TRUE(waitUntil([&] { return lan.runtime->server->connectionCount() >= 48; }));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(lan.served()) << i;
    EXPECT_TRUE(lan.uploads(2600000));
    EXPECT_GT(attack.opened(), 64u);  // the hosts came back for the slots they lost
}

// Connections of one host that each announce the largest body and send a byte now and then
// hold at most their address's part of the room (all that unproven addresses may take), refused
// at their heads past it: the phone that just paired from another address finds the room kept
// for it, and its upload arrives whole.
TEST(LanHostileHosts, AnnouncedBodiesOfOneHostLeaveRoomForAPhonesUpload) {
    LanRuntime lan;
    Attack attack(lan.port, {"127.0.0.2"}, 8,
                  "POST /e2e HTTP/1.1\r\nContent-Length: 33554432\r\n\r\nb", "b");
    ASSERT_TRUE(waitUntil([&] { return attack.opened() >= 8; }));
    std::this_thread::sleep_for(100ms);  // room for their heads to be read first
    EXPECT_TRUE(lan.uploads(2600000));
    EXPECT_TRUE(lan.served());
}

// Sixteen connections from each of four addresses announce the largest body, send one byte of it
// and then a byte now and then (every 20 s in the field, 200 ms here), and reopen at once when
// cut. A paired phone from another address is served in at least 90 % of its tries, and its
// large upload started meanwhile arrives whole.
TEST(LanHostileHosts, AnnouncedBodiesOnEverySlotFromFourAddressesKeepNoPhoneOut) {
    LanRuntime lan;
    ASSERT_TRUE(lan.served());  // the phone has proved itself
    Attack attack(lan.port, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 16,
                  "POST /e2e HTTP/1.1\r\nContent-Length: 33554432\r\n\r\nb", "b", 200ms);
    ASSERT_TRUE(waitUntil([&] { return attack.opened() >= 64; }));
    auto upload = std::async(std::launch::async, [&] { return lan.uploads(15000000); });
    EXPECT_GE(lan.servedOf(10, 100ms), 9);
    EXPECT_TRUE(upload.get());
}

// Two connections from each of four addresses each send a body of the largest size all but 65
// bytes, then a byte now and then: they hold what unproven addresses may hold, and the phone's
// 2 MB uploads are answered 200 in at least 90 % of its tries. Bodies of 4 MiB in a room of
// 32 MiB stand for 32 MiB in 256 MiB.
TEST(LanHostileHosts, BodiesAllButSentFromFourAddressesLeaveRoomForAPhonesUploads) {
    HTTPServerLimits limits{.request = {.maxHeaderBytes = 16384, .maxBodyBytes = 4194304},
                            .bodyBudget = 33554432,
                            .addressBodyBudget = 8388608,
                            .provenBodyBudget = 16777216,
                            .rateWindow = 500ms,
                            .headTimeout = 2s};
    LanRuntime lan(limits);
    ASSERT_TRUE(lan.served());
    const std::size_t body = 4194304;
    Attack attack(lan.port, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 2,
                  "POST /e2e HTTP/1.1\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n" +
                      std::string(body - 65, 'b'),
                  "b", 200ms);
    ASSERT_TRUE(waitUntil([&] { return attack.opened() >= 8; }));
    int answered = 0;
    for (int i = 0; i < 10; ++i)
        if (lan.uploads(2000000)) ++answered;
    EXPECT_GE(answered, 9);
}

// One phone's four largest uploads at once are all read and answered, whether its address has
// proved itself lately or not (its first request after a while): the room of the runtime's
// limits, and the same with proofs that never last.
class LanPhoneLargestUploads : public ::testing::TestWithParam<bool> {};

TEST_P(LanPhoneLargestUploads, FourAtOnceAreAllAnswered) {
    std::optional<HTTPServerLimits> limits;
    if (!GetParam()) {
        limits = HTTPServerLimits{.request = {.maxHeaderBytes = 16384, .maxBodyBytes = 33554432},
                                  .bodyBudget = 268435456,
                                  .addressBodyBudget = 134217728,
                                  .provenBodyBudget = 134217728,
                                  .provenFor = std::chrono::seconds(0)};
    }
    LanRuntime lan(limits);
    ASSERT_TRUE(lan.served());
    // Sealed, 18 MB of plain text make a body of 32 MB, within the largest of 32 MiB.
    std::vector<std::future<bool>> uploads;
    for (int i = 0; i < 4; ++i) {
        uploads.push_back(std::async(std::launch::async, [&lan, i] {
            return lan.uploads(18000000, "upload-" + std::to_string(i) + ".bin");
        }));
    }
    for (auto& upload : uploads)
        EXPECT_TRUE(upload.get());
}

INSTANTIATE_TEST_SUITE_P(Proofs, LanPhoneLargestUploads, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Proven" : "Unproven"; });

// Between the phone tool and the LAN server: passes the phone's bytes on at `rate` bytes a
// second, in tenths of that every 100 ms (a phone at the edge of Wi-Fi), and the server's back as
// they come. One connection at a time.
class SlowLink {
  public:
    SlowLink(std::uint16_t serverPort, std::size_t rate) : serverPort_(serverPort), rate_(rate) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            throw std::runtime_error("slow link: no listener");
        }
        port_ = ntohs(local.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~SlowLink() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    static bool sendAll(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    void run() {
        while (!stop_) {
            const int phone = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (phone < 0) return;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(serverPort_);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
                pass(phone, server);
            ::close(server);
            ::close(phone);
        }
    }

    void pass(int phone, int server) {
        const std::size_t tenth = std::max<std::size_t>(1, rate_ / 10);
        std::vector<char> buffer(std::max<std::size_t>(tenth, 65536));
        auto next = std::chrono::steady_clock::now();
        bool phoneOpen = true;
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            const bool phoneTurn = phoneOpen && now >= next;
            pollfd fds[2] = {{phone, static_cast<short>(phoneTurn ? POLLIN : 0), 0},
                             {server, POLLIN, 0}};
            const auto wait =
                phoneOpen && !phoneTurn
                    ? std::chrono::duration_cast<std::chrono::milliseconds>(next - now)
                    : std::chrono::milliseconds(100);
            ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(1, wait.count())));
            if (fds[1].revents != 0) {
                const ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
                if (n <= 0 || !sendAll(phone, buffer.data(), static_cast<std::size_t>(n))) return;
            }
            if (phoneTurn && fds[0].revents != 0) {
                const ssize_t n = ::recv(phone, buffer.data(), tenth, 0);
                if (n <= 0) {
                    ::shutdown(server, SHUT_WR);
                    phoneOpen = false;
                } else {
                    if (!sendAll(server, buffer.data(), static_cast<std::size_t>(n))) return;
                    next = std::chrono::steady_clock::now() + 100ms;
                }
            }
        }
    }

    const std::uint16_t serverPort_;
    const std::size_t rate_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A phone at the edge of Wi-Fi uploads far below the floor rate on an idle server: each piece
// comes well within the idle time, and the body is served, as the floor applies only when the
// room is short. In the field 1.4 MiB at 30 KiB/s against 64 KiB/s and 30 s; here about 360 kB
// at 300 kB/s against 640 KiB/s and 0.3 s, where the old floor cut it after about 0.6 s.
TEST(LanPhoneUploads, ASlowBodyOnAnIdleServerIsServed) {
    HTTPServerLimits limits{.request = {.maxHeaderBytes = 16384, .maxBodyBytes = 33554432},
                            .minBodyRate = 655360,
                            .headTimeout = 300ms};
    LanRuntime lan(limits, 300ms);
    SlowLink link(lan.port, 300000);
    EXPECT_TRUE(lan.uploads(200000, "slow.bin", link.url()));
}

}  // namespace lan_hostile_hosts_test
}  // namespace veltrimora::system_test
