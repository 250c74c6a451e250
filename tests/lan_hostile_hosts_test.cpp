// The runtime's LAN server as the application builds it (its own slots, head time and body
// budget, on every interface), against hosts that never paired: heads trickled on every slot it
// would give them, bodies announced large and sent a byte at a time. A paired phone, through the
// phone tool, is served meanwhile and its upload reaches the stand-in hub whole.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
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

    // False once the server has ended the connection (or it never began).
    bool send(const std::string& bytes) {
        if (fd_ < 0) return false;
        char byte;
        const ssize_t peeked = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            close();
            return false;
        }
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN && errno != EWOULDBLOCK) {
            close();
            return false;
        }
        return true;
    }

  private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// Hosts that keep `perAddress` connections open from each address, send `opening` on each new
// one, then `piece` on each every 50 ms, and open a new one as soon as the server ends one.
class Attack {
  public:
    Attack(std::uint16_t port, std::vector<std::string> sources, std::size_t perAddress,
           std::string opening, std::string piece) {
        for (auto& source : sources) {
            threads_.emplace_back([=, this] {
                std::vector<std::unique_ptr<Host>> held(perAddress);
                while (!stop_) {
                    for (auto& host : held) {
                        if (host && host->send(piece)) continue;
                        host = std::make_unique<Host>(source, port);
                        if (host->send(opening)) ++opened_;
                    }
                    std::this_thread::sleep_for(50ms);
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
    LanRuntime() {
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
    // A well-behaved phone's upload: whether the hub received all of it.
    bool uploads(std::size_t size) {
        const auto body = folder / "upload.bin";
        std::ofstream(body, std::ios::binary) << std::string(size, 'u');
        const auto result = runPhone(stateFile, {"request", "POST", "/api/v1/echo", "--body-file",
                                                 body.string(), "--ct", "text/plain"});
        return result.status == 0 && result.out.rfind("status 200\n", 0) == 0 &&
               result.out.find("\"bodyLength\":" + std::to_string(size)) != std::string::npos;
    }

    StandInHub hub;
    TempFolder folder;
    fs::path stateFile = folder / "phone.json";
    std::shared_ptr<HubRuntime> runtime;
    std::uint16_t port = 0;
};

// Every slot that four addresses may hold, each trickling a head and reopened at once when the
// server ends it: each of the phone's connections takes the slot of the longest waiting.
TEST(LanHostileHosts, HeadsTrickledOnEverySlotLeaveAPairedPhoneServed) {
    LanRuntime lan;
    Attack attack(lan.port, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 16,
                  "GET /e2e HTTP/1.1\r\nX-Pad: ", "a");
    ASSERT_TRUE(waitUntil([&] { return lan.runtime->server->connectionCount() == 64; }));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(lan.served()) << i;
    EXPECT_TRUE(lan.uploads(2600000));
    EXPECT_GT(attack.opened(), 64u);  // the hosts came back for the slots they lost
}

// Connections of one host that each announce the largest body and send a byte now and then
// hold only what they sent: a phone's upload from another address finds room and arrives whole.
TEST(LanHostileHosts, AnnouncedBodiesTakeNoRoomFromAPhonesUpload) {
    LanRuntime lan;
    Attack attack(lan.port, {"127.0.0.2"}, 8,
                  "POST /e2e HTTP/1.1\r\nContent-Length: 33554432\r\n\r\nb", "b");
    ASSERT_TRUE(waitUntil([&] { return lan.runtime->server->connectionCount() == 8; }));
    std::this_thread::sleep_for(100ms);  // room for their heads to be read first
    EXPECT_TRUE(lan.uploads(2600000));
    EXPECT_TRUE(lan.served());
    EXPECT_GE(attack.opened(), 8u);
}

}  // namespace lan_hostile_hosts_test
}  // namespace veltrimora::system_test
