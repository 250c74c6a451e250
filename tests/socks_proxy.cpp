/*
 * Accepts SOCKS5 clients on a loopback port, connects each to the target it names and copies bytes
 * between the two. One thread accepts, and each client gets a worker that goes through greeting,
 * optional login, request and relaying in that order, returning at the first step that fails. The
 * request log, the refusal count and the socket list are shared under one lock. Workers only shut
 * sockets down; the descriptors are closed by the destructor, after the threads that use them have
 * ended.
 */
#include "tests/socks_proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <stdexcept>

namespace veltrimora::system_test {
namespace socks_proxy {
namespace {

// Reads exactly `size` bytes; false when the peer closed or a read failed.
bool readAll(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    // A read may deliver only part of what was asked, hence the loop. A size of zero succeeds at
    // once, which is how an empty password or method list passes.
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // Without the flag, sending to a peer that has gone would raise SIGPIPE and by default end
        // the whole test process.
        const ssize_t put = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

std::string reply(std::uint8_t code) {
    // Bound to 0.0.0.0:0: nothing in the tests reads it.
    return std::string{5, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0};
}

// Connects to the target; -1 when it cannot be reached.
int connectTo(const SocksProxy::Request& request) {
    std::string host = request.host;
    // The relay stand-in listens on 127.0.0.1 alone; a name resolved to ::1 here means it too.
    if (host == "::1") host = "127.0.0.1";
    addrinfo hints{};
    // Asking for stream sockets only keeps the lookup from listing the same address once per
    // socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(request.port).c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) break;
        ::close(fd);
        // Marks this attempt as failed, so that when the last address fails too the caller gets -1
        // and not a closed descriptor.
        fd = -1;
    }
    ::freeaddrinfo(found);
    return fd;
}

// Passes bytes both ways until either side ends.
void relay(int a, int b) {
    std::array<pollfd, 2> fds{pollfd{a, POLLIN, 0}, pollfd{b, POLLIN, 0}};
    std::array<char, 16384> buffer{};
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) return;
        for (std::size_t i = 0; i < 2; ++i) {
            // Any event leads to a read, not just readable data: a hang-up or an error then shows
            // as a result of zero or less and ends the relay. The end of one direction ends both.
            if (fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (got <= 0) return;
            if (!writeAll(fds[1 - i].fd, std::string(buffer.data(), static_cast<std::size_t>(got))))
                return;
        }
    }
}

}  // namespace
}  // namespace socks_proxy

SocksProxy::SocksProxy(Setup setup) : setup_(std::move(setup)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Goes in as the size of the address and is updated by getsockname. The port was left at 0, so
    // the system picks a free one, which is read back from the same structure.
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("the SOCKS5 proxy cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the listener and the port are set.
    acceptor_ = std::thread([this] { accept(); });
}

SocksProxy::~SocksProxy() {
    // Shutting the listener down wakes the blocked accept, and joining that thread first means no
    // worker can be added during the steps below.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
        // Workers blocked in a read or in poll wake when their sockets are shut down. The lock is
        // needed because a worker may still be adding its target; one added after this loop ends
        // as well, since its client is already shut down.
        std::lock_guard hold(lock_);
        for (int fd : sockets_)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : workers_)
        worker.join();
    // Closed only after the joins: a number closed earlier could be reused by another descriptor
    // while a worker still held it.
    for (int fd : sockets_)
        ::close(fd);
    ::close(listener_);
}

std::vector<SocksProxy::Request> SocksProxy::requests() {
    std::lock_guard hold(lock_);
    return requests_;
}

void SocksProxy::accept() {
    while (!stopping_) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        std::lock_guard hold(lock_);
        sockets_.push_back(client);
        // The shutdown after serve() tells the client that the proxy is done, whichever way
        // serve() returned.
        workers_.emplace_back([this, client] {
            serve(client);
            ::shutdown(client, SHUT_RDWR);
        });
    }
}

void SocksProxy::serve(int client) {
    std::array<std::uint8_t, 2> head{};
    if (!socks_proxy::readAll(client, head.data(), 2) || head[0] != 5) return;
    std::string methods(head[1], '\0');
    if (!socks_proxy::readAll(client, methods.data(), methods.size())) return;
    // Method 2 is user and password, 0 is no login. A client that does not offer the one the
    // set-up calls for is turned away with 0xff, even if it offers the other.
    const std::uint8_t wanted = setup_.user ? 2 : 0;
    if (methods.find(static_cast<char>(wanted)) == std::string::npos) {
        socks_proxy::writeAll(client, std::string{5, static_cast<char>(0xff)});
        return;
    }
    if (!socks_proxy::writeAll(client, std::string{5, static_cast<char>(wanted)})) return;

    Request request;
    if (setup_.user) {
        // The login exchange has a version number of its own, 1 rather than 5. The size variable
        // serves twice, for the user's length and then for the password's.
        std::uint8_t version = 0, size = 0;
        if (!socks_proxy::readAll(client, &version, 1) || version != 1 ||
            !socks_proxy::readAll(client, &size, 1))
            return;
        std::string user(size, '\0');
        if (!socks_proxy::readAll(client, user.data(), size) ||
            !socks_proxy::readAll(client, &size, 1))
            return;
        std::string password(size, '\0');
        if (!socks_proxy::readAll(client, password.data(), size)) return;
        const bool accepted = user == setup_.user->first && password == setup_.user->second;
        socks_proxy::writeAll(client, std::string{1, static_cast<char>(accepted ? 0 : 1)});
        if (!accepted) return;
        request.user = user;
    }

    std::array<std::uint8_t, 4> command{};
    if (!socks_proxy::readAll(client, command.data(), 4) || command[0] != 5 || command[1] != 1)
        return;
    request.addressType = command[3];
    if (command[3] == 1 || command[3] == 4) {
        const bool v4 = command[3] == 1;
        std::array<std::uint8_t, 16> address{};
        if (!socks_proxy::readAll(client, address.data(), v4 ? 4 : 16)) return;
        std::array<char, INET6_ADDRSTRLEN> text{};
        ::inet_ntop(v4 ? AF_INET : AF_INET6, address.data(), text.data(), text.size());
        request.host = text.data();
    } else if (command[3] == 3) {
        // A name comes with a length byte and no terminator, so it has at most 255 characters. It
        // is kept unresolved, which lets a test see that the client left the lookup to the proxy.
        std::uint8_t size = 0;
        if (!socks_proxy::readAll(client, &size, 1)) return;
        request.host.resize(size);
        if (!socks_proxy::readAll(client, request.host.data(), size)) return;
    } else {
        return;
    }
    std::array<std::uint8_t, 2> port{};
    if (!socks_proxy::readAll(client, port.data(), 2)) return;
    // The high byte comes first: 31 and 144 give 31 * 256 + 144 = 8080.
    request.port = (port[0] << 8) | port[1];

    bool refuse = false;
    {
        std::lock_guard hold(lock_);
        // Logged before the outcome is known, so requests() includes refused and unreachable
        // targets. With two refusals set, the first two requests are refused and the third goes
        // through; the lock keeps that count right when clients arrive together.
        requests_.push_back(request);
        if (refused_ < setup_.refusals) {
            ++refused_;
            refuse = true;
        }
    }
    if (refuse) {
        socks_proxy::writeAll(client, socks_proxy::reply(setup_.refusal));
        return;
    }
    // Done without the lock, so a slow connect does not hold up other clients.
    const int target = socks_proxy::connectTo(request);
    if (target < 0) {
        // Code 5 stands for every failure to connect here, a failed name lookup included.
        socks_proxy::writeAll(client, socks_proxy::reply(5));
        return;
    }
    {
        // Listed before relaying starts, so the destructor can find the target and later close it.
        std::lock_guard hold(lock_);
        sockets_.push_back(target);
    }
    // The success reply has to be the first thing the client gets, ahead of bytes from the target.
    if (socks_proxy::writeAll(client, socks_proxy::reply(0))) socks_proxy::relay(client, target);
    ::shutdown(target, SHUT_RDWR);
}

}  // namespace veltrimora::system_test
