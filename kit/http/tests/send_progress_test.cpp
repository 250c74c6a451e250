// What the writers' stall watches rely on: a peer's acknowledgements, as the kernel counts them,
// tell a reader that takes bytes from one that takes none, however full the sender's buffer.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "kit/http/send_progress.hpp"

namespace veltrimora {
namespace {

// A TCP connection over loopback: the writer's end non-blocking, the reader's receive buffer
// small, so that a reader that reads nothing soon closes its window.
struct Connection {
    Connection() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        reader = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::connect(reader, reinterpret_cast<sockaddr*>(&address), sizeof address);
        writer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        ::close(listener);
    }
    ~Connection() {
        ::close(reader);
        ::close(writer);
    }
    // Writes until the socket takes no more.
    void fill() const {
        const std::vector<char> block(65536, 'x');
        while (::send(writer, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
        }
    }
    // Waits (ten seconds at most) until the peer's window is shut: nothing more is acknowledged
    // between two looks a moment apart.
    bool windowShut(SendProgress& progress) const {
        for (int i = 0; i < 100; ++i) {
            ::poll(nullptr, 0, 100);
            if (!progress.advanced(writer)) return true;
        }
        return false;
    }
    int reader = -1;
    int writer = -1;
};

TEST(SendProgress, TellsAReaderThatTakesBytesFromOneThatTakesNone) {
    Connection c;
    ASSERT_GE(c.writer, 0);
    SendProgress progress;
    progress.mark(c.writer);
    EXPECT_FALSE(progress.advanced(c.writer));  // nothing written yet
    c.fill();
    ASSERT_TRUE(c.windowShut(progress));
    EXPECT_FALSE(SendProgress::allAcknowledged(c.writer));
    EXPECT_FALSE(progress.advanced(c.writer));
    // The reader takes some: the window opens and what follows is acknowledged.
    std::vector<char> buffer(65536);
    ASSERT_GT(::recv(c.reader, buffer.data(), buffer.size(), 0), 0);
    bool advanced = false;
    for (int i = 0; i < 100 && !advanced; ++i) {
        ::recv(c.reader, buffer.data(), buffer.size(), MSG_DONTWAIT);
        advanced = progress.advanced(c.writer);
        if (!advanced) ::poll(nullptr, 0, 100);
    }
    EXPECT_TRUE(advanced);
}

}  // namespace
}  // namespace veltrimora
