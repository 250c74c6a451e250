#pragma once

// A listener on 127.0.0.1 that another user owns: a child process that drops to the user
// "nobody" (65534) before it makes its socket, then reads whatever its connections send and
// passes every byte back to the test. Only root can become another user; tests skip without it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace veltrimora::test_ports {

class ForeignListener {
  public:
    static constexpr uid_t nobody = 65534;

    static bool canRun() { return ::geteuid() == 0; }

    // `accepting` false: the connections stay in the kernel's queue, never accepted.
    ForeignListener(std::uint16_t port, bool accepting) : port_(port) {
        int ready[2], received[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (::pipe2(received, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            // Only async-signal-safe calls from here: the parent may have threads.
            ::close(ready[0]);
            ::close(received[0]);
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(fd, 16) != 0) {
                ::_exit(3);
            }
            const char ok = 1;
            if (::write(ready[1], &ok, 1) != 1) ::_exit(4);
            if (!accepting) {
                for (;;)
                    ::pause();
            }
            for (;;) {
                const int connection = ::accept(fd, nullptr, nullptr);
                if (connection < 0) continue;
                char buffer[4096];
                ssize_t n;
                while ((n = ::read(connection, buffer, sizeof buffer)) > 0) {
                    if (::write(received[1], buffer, static_cast<std::size_t>(n)) != n) ::_exit(5);
                }
                ::close(connection);
            }
        }
        ::close(ready[1]);
        ::close(received[1]);
        received_ = received[0];
        char ok = 0;
        const bool listening = ::read(ready[0], &ok, 1) == 1;
        ::close(ready[0]);
        if (!listening) {
            stop();
            throw std::runtime_error("the foreign listener did not start");
        }
    }

    ~ForeignListener() { stop(); }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    // Every byte that the connections made before this call have sent (an accepting listener
    // only): a last connection of its own sends a marker, and the listener serves its
    // connections in turn, so once the marker is back everything before it is in.
    std::string received() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::write(fd, marker, sizeof marker - 1) != static_cast<ssize_t>(sizeof marker - 1)) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("cannot reach the foreign listener");
        }
        ::close(fd);
        std::string text;
        for (;;) {
            pollfd wait{received_, POLLIN, 0};
            if (::poll(&wait, 1, 20000) != 1) throw std::runtime_error("no marker came back");
            char buffer[4096];
            const ssize_t n = ::read(received_, buffer, sizeof buffer);
            if (n <= 0) throw std::runtime_error("the foreign listener ended");
            text.append(buffer, static_cast<std::size_t>(n));
            if (const auto at = text.find(marker); at != std::string::npos)
                return text.substr(0, at);
        }
    }

  private:
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (received_ >= 0) {
            ::close(received_);
            received_ = -1;
        }
    }

    static constexpr char marker[] = "\x01end-of-test\x01";
    std::uint16_t port_;
    pid_t pid_ = -1;
    int received_ = -1;
};

}  // namespace veltrimora::test_ports
