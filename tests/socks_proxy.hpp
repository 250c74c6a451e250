#pragma once

// A SOCKS5 proxy of the tests' own (RFC 1928, CONNECT only, with the user and password method of
// RFC 1929) on a loopback port: a real server on threads of its own that relays the bytes both
// ways, records what each client asked for, and refuses as a real proxy would when told to.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veltrimora::system_test {

class SocksProxy {
  public:
    struct Setup {
        // The user and password it requires; without them it takes clients without any.
        std::optional<std::pair<std::string, std::string>> user;
        // The first `refusals` CONNECT requests are answered with this reply code.
        int refusals = 0;
        std::uint8_t refusal = 2;
    };

    // One CONNECT request as the proxy read it.
    struct Request {
        std::uint8_t addressType = 0;  // 1 IPv4, 3 a name, 4 IPv6
        std::string host;              // the name, or the address as text
        int port = 0;
        std::optional<std::string> user;  // the user it authenticated, if any
    };

    explicit SocksProxy(Setup setup);
    ~SocksProxy();
    SocksProxy(const SocksProxy&) = delete;
    SocksProxy& operator=(const SocksProxy&) = delete;

    int port() const { return port_; }
    std::vector<Request> requests();

  private:
    void accept();
    void serve(int client);

    const Setup setup_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::vector<Request> requests_;
    std::vector<int> sockets_;  // every open connection, shut down at the end
    int refused_ = 0;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace veltrimora::system_test
