#pragma once

// The LAN server of the runtime as the application builds it, with a paired phone, and hosts
// that attack it through real sockets from this machine's loopback addresses: the pieces of the
// LAN attack tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/api/paired_device_store.hpp"
#include "kit/api/secret_store.hpp"
#include "kit/hub/hub_config_file.hpp"
#include "kit/reach/hub_runtime.hpp"
#include "tests/system_support.hpp"

namespace veltrimora::system_test::lan_attackers {

using namespace std::chrono_literals;

// One connection of a host that never paired, from `source`: one of this machine's loopback
// addresses, or an IPv6 address of a network namespace of the test's own (to its ::1).
class Host {
  public:
    // `receiveBuffer`: a receive buffer this small (bytes), for a host that reads nothing.
    Host(const std::string& source, std::uint16_t port, int receiveBuffer = 0) {
        const bool v6 = source.find(':') != std::string::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_storage local{};
        sockaddr_storage server{};
        socklen_t length = 0;
        if (v6) {
            auto& from = reinterpret_cast<sockaddr_in6&>(local);
            from.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, source.c_str(), &from.sin6_addr);
            auto& to = reinterpret_cast<sockaddr_in6&>(server);
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(port);
            to.sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        } else {
            auto& from = reinterpret_cast<sockaddr_in&>(local);
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
            auto& to = reinterpret_cast<sockaddr_in&>(server);
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        }
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&server), length) != 0) {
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

    // What the server sent until it closed the connection or `within` passed with nothing.
    std::string reply(std::chrono::milliseconds within = 10s) {
        std::string got;
        char buffer[4096];
        while (fd_ >= 0) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(within.count())) <= 0) break;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    int fd() const { return fd_; }
    // Whether the connection has been ended by the server; what it sent is read and dropped.
    bool ended() {
        char buffer[4096];
        while (fd_ >= 0) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            close();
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

// Hosts that keep `perAddress` connections open from each address, send `opening` whole on each
// new one, then `piece` on each every `every`, and open a new one as soon as the server ends one.
class Attack {
  public:
    Attack(std::uint16_t port, std::vector<std::string> sources, std::size_t perAddress,
           std::string opening, std::string piece,
           std::chrono::milliseconds every = std::chrono::milliseconds(50), int receiveBuffer = 0) {
        for (auto& source : sources) {
            threads_.emplace_back([=, this] {
                std::vector<std::unique_ptr<Host>> held(perAddress);
                while (!stop_) {
                    for (auto& host : held) {
                        if (host && host->send(piece)) continue;
                        host = std::make_unique<Host>(source, port, receiveBuffer);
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

    bool served() const { return servedAs(stateFile); }
    // A status request of the phone of `state`, through `url` when given.
    bool servedAs(const fs::path& state, std::optional<std::string> url = std::nullopt) const {
        std::vector<std::string> arguments{"request", "GET", "/api/v1/status"};
        if (url) arguments.insert(arguments.end(), {"--url", *url});
        const auto result = runPhone(state, arguments);
        return result.status == 0 && result.out.rfind("status 200\n", 0) == 0;
    }
    // A new pairing offer's link, on loopback.
    std::string offer() const {
        return runtime
            ->makePairing(std::chrono::system_clock::now(),
                          {LocalAddresses::Interface("lo", "127.0.0.1",
                                                     LocalAddresses::Interface::Kind::wired)},
                          std::nullopt)
            .payload.link();
    }
    // Whether a phone with the new state file `state` pairs through `link`.
    bool pairs(const fs::path& state, const std::string& link) const {
        return runPhone(state, {"pair", link, "--name", "another phone"}).status == 0;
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

// Between the phone tool and the LAN server: passes the phone's bytes on at `rate` bytes a
// second, in tenths of that every 100 ms (a phone at the edge of Wi-Fi), and the server's back as
// they come. One connection at a time.
class SlowLink {
  public:
    // `source`: the address that the server sees the phone's connections come from.
    SlowLink(std::uint16_t serverPort, std::size_t rate,
             std::optional<std::string> source = std::nullopt)
        : serverPort_(serverPort), rate_(rate), source_(std::move(source)) {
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
            if (source_) {
                sockaddr_in from{};
                from.sin_family = AF_INET;
                ::inet_pton(AF_INET, source_->c_str(), &from.sin_addr);
                ::bind(server, reinterpret_cast<sockaddr*>(&from), sizeof from);
            }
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
    const std::optional<std::string> source_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace veltrimora::system_test::lan_attackers
