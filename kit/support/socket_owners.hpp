#pragma once

// Who owns the program at the other end of a TCP connection on this machine. A port on the
// loopback interface is no proof of whose program listens there: any local user may take a
// free port first. The kernel knows the user of every socket, so a client that is about to hand
// a secret to a local server asks it first: for the one socket, over netlink, and only where
// that is refused by reading its whole table.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace veltrimora {

// One end of a TCP connection: an IPv6 address (IPv4 as its mapped form ::ffff:a.b.c.d) and a
// port.
struct TCPEnd {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    friend bool operator==(const TCPEnd&, const TCPEnd&) = default;
};

// The two ends of a connection as this side sees them.
struct TCPConnection {
    TCPEnd local;
    TCPEnd remote;
    // The ends of a connected socket; none when it has none (not connected, not TCP/IP).
    static std::optional<TCPConnection> of(int descriptor);
};

class SocketOwners {
  public:
    virtual ~SocketOwners() = default;
    // The user of the socket at the far end of the connection (the one that took it), none when
    // the kernel cannot tell.
    virtual std::optional<uid_t> peerOwner(const TCPConnection& connection) const = 0;

    // The kernel of this machine: SocketDiagnosis, with the table where netlink is refused.
    static std::shared_ptr<const SocketOwners> kernel();
};

// Whether the program at the far end of a connected socket runs as `user`; unknown when the
// kernel could not tell whose it is.
enum class PeerOwner { user, otherUser, unknown };
PeerOwner peerOwner(int descriptor, const SocketOwners& owners, uid_t user);

// The verdict on a port of 127.0.0.1 that something listens on: connects (nothing is sent) and
// asks who took the connection; unknown when the connection is not made within `limit`.
PeerOwner listenerOwner(std::uint16_t port, const SocketOwners& owners, uid_t user,
                        std::chrono::milliseconds limit = std::chrono::seconds(1));

// The Linux table: /proc/net/tcp and /proc/net/tcp6 of this network namespace.
class KernelSocketTable final : public SocketOwners {
  public:
    struct Entry {
        TCPEnd local;
        TCPEnd remote;
        int state = 0;  // the kernel's TCP state number: 1 established, 3 SYN-RECV, 10 listen
        uid_t uid = 0;
        std::uint64_t inode = 0;  // 0 while no program holds the socket (not yet accepted)
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    static constexpr int established = 1;
    static constexpr int synReceived = 3;
    static constexpr int listening = 10;

    // One line of such a file; none for the heading and for anything it cannot read.
    static std::optional<Entry> parseLine(std::string_view line);
    // Every entry of both files; a file that cannot be read gives none.
    static std::vector<Entry> read();

    // The far end's entry names its user once a program has accepted the connection. Before
    // that, the kernel may show no user for it, so the listeners that could have taken it answer:
    // those bound to the connection's remote address, else the wildcard ones, when they all
    // belong to one user.
    static std::optional<uid_t> peerOwner(const TCPConnection& connection,
                                          const std::vector<Entry>& entries);
    std::optional<uid_t> peerOwner(const TCPConnection& connection) const override;
};

// The kernel's answer for the one socket, asked over netlink (sock_diag): the far end's socket
// by the connection's two ends, and while no program has accepted it yet, the listener that
// takes connections to that end. The cost does not grow with the number of sockets on the
// machine. Where netlink is refused (a sandbox, a kernel without socket diagnostics), the
// whole table above answers instead.
class SocketDiagnosis final : public SocketOwners {
  public:
    // Opens a NETLINK_SOCK_DIAG socket; -1 when that is refused.
    using Opener = std::function<int()>;
    explicit SocketDiagnosis(Opener open = {});

    struct Answer {
        bool answered = false;       // false: netlink refused, nothing was learnt
        std::optional<uid_t> owner;  // the far end's user when answered and known
    };
    Answer ask(const TCPConnection& connection) const;

    std::optional<uid_t> peerOwner(const TCPConnection& connection) const override;

  private:
    Opener open_;
};

}  // namespace veltrimora
