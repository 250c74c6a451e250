/*
 * Finds the user whose program holds the other end of a TCP connection on this machine. A
 * descriptor is first turned into its two ends, with IPv4 addresses in mapped IPv6 form so that
 * both families compare alike. The kernel is then asked over netlink for the socket at the far end
 * and, failing that, for the listener behind it. If netlink gives no usable answer, the tables in
 * /proc/net are searched instead. A listener's owner is found by connecting to its port and asking
 * the same question about that connection.
 */
#include "kit/support/socket_owners.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "kit/support/self_connection.hpp"

namespace veltrimora {
namespace {

std::array<std::uint8_t, 16> mappedIPv4(const std::uint8_t (&bytes)[4]) {
    std::array<std::uint8_t, 16> address{};
    address[10] = 0xff;
    address[11] = 0xff;
    std::memcpy(address.data() + 12, bytes, 4);
    return address;
}

// Ports are kept in host byte order. A socket of another family, such as a Unix one, has no TCP
// end and gives nothing.
std::optional<TCPEnd> endOf(const sockaddr_storage& storage) {
    TCPEnd end;
    if (storage.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
        std::uint8_t bytes[4];
        std::memcpy(bytes, &in.sin_addr, 4);
        end.address = mappedIPv4(bytes);
        end.port = ntohs(in.sin_port);
        return end;
    }
    if (storage.ss_family == AF_INET6) {
        const auto& in = reinterpret_cast<const sockaddr_in6&>(storage);
        std::memcpy(end.address.data(), &in.sin6_addr, 16);
        end.port = ntohs(in.sin6_port);
        return end;
    }
    return std::nullopt;
}

template <class Number>
std::optional<Number> number(std::string_view text, int base) {
    Number value{};
    // The value must fit its type: "10000" in base 16 is 65536, too large for a 16-bit port, and
    // gives nothing.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// "0100007F:1F90": the address as the kernel's 32-bit words in this machine's byte order, each
// printed as hex, and the port in hex.
std::optional<TCPEnd> parseEnd(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view hex = text.substr(0, colon);
    const auto port = number<std::uint16_t>(text.substr(colon + 1), 16);
    // Eight hex digits are one IPv4 word, 32 are the four words of an IPv6 address.
    if (!port || (hex.size() != 8 && hex.size() != 32)) return std::nullopt;
    std::uint8_t bytes[16];
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        const auto value = number<std::uint32_t>(hex.substr(word * 8, 8), 16);
        if (!value) return std::nullopt;
        // Copying the word's memory undoes the kernel's printing: on a little-endian machine
        // "0100007F" is stored as 7f 00 00 01, which is 127.0.0.1. The port "1F90" is 8080.
        std::memcpy(bytes + word * 4, &*value, 4);
    }
    TCPEnd end;
    end.port = *port;
    if (hex.size() == 8) {
        std::uint8_t v4[4];
        std::memcpy(v4, bytes, 4);
        end.address = mappedIPv4(v4);
    } else {
        std::memcpy(end.address.data(), bytes, 16);
    }
    return end;
}

bool isWildcard(const std::array<std::uint8_t, 16>& address) {
    static const std::array<std::uint8_t, 16> any{};
    static const std::array<std::uint8_t, 16> anyIPv4 = {0, 0, 0,    0,    0, 0, 0, 0,
                                                         0, 0, 0xff, 0xff, 0, 0, 0, 0};
    return address == any || address == anyIPv4;
}

// Closes a descriptor at the end of a scope.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

bool isMappedIPv4(const std::array<std::uint8_t, 16>& address) {
    static const std::array<std::uint8_t, 10> zeros{};
    return std::equal(zeros.begin(), zeros.end(), address.begin()) && address[10] == 0xff &&
           address[11] == 0xff;
}

int openSockDiag() {
    return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

// What the kernel says of one socket that it was asked for by its ends.
struct Found {
    // "none" is the kernel's word that no such socket exists, while "refused" means that no usable
    // answer came. It is the default, so each `return {}` in askFor reports a refusal.
    enum class Kind { socket, none, refused } kind = Kind::refused;
    uid_t uid = 0;
    std::uint32_t inode = 0;  // 0 while no program holds the socket
};

// Asks for the TCP socket whose own end is `local` and whose far end is `remote` (a zero remote
// asks for the listener that takes connections to `local`). IPv4 ends, mapped or not, are asked
// for as IPv4: the kernel finds dual-stack sockets that way too.
Found askFor(int netlink, const TCPEnd& local, const TCPEnd& remote, std::uint32_t sequence) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag the kernel looks up one socket by its ends instead of listing them
    // all.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = sequence;
    // A zero remote belongs to neither family, so the local address alone decides then.
    const bool v4 =
        isMappedIPv4(local.address) &&
        (isMappedIPv4(remote.address) || remote.address == std::array<std::uint8_t, 16>{});
    request.body.sdiag_family = v4 ? AF_INET : AF_INET6;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0U;
    request.body.id.idiag_sport = htons(local.port);
    request.body.id.idiag_dport = htons(remote.port);
    if (v4) {
        std::memcpy(request.body.id.idiag_src, local.address.data() + 12, 4);
        // For a zero remote the destination stays zero, as the request was zeroed at the start.
        if (isMappedIPv4(remote.address))
            std::memcpy(request.body.id.idiag_dst, remote.address.data() + 12, 4);
    } else {
        std::memcpy(request.body.id.idiag_src, local.address.data(), 16);
        std::memcpy(request.body.id.idiag_dst, remote.address.data(), 16);
    }
    // The caller knows the socket by its ends only, so the kernel is told not to compare its
    // cookie as well.
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
        return {};
    }
    // The kernel answers within the send, so the reply is there already; waiting for one that is
    // not would hold the caller's thread.
    alignas(nlmsghdr) char reply[8192];
    ssize_t got = 0;
    do {
        got = ::recv(netlink, reply, sizeof reply, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return {};
    const auto total = static_cast<std::size_t>(got);
    // The aligned step can pass the end: a last message of 21 bytes moves `at` to 24. `at < total`
    // is therefore tested first, since the unsigned `total - at` would wrap.
    for (std::size_t at = 0; at < total && total - at >= sizeof(nlmsghdr);) {
        auto* message = reinterpret_cast<nlmsghdr*>(reply + at);
        // A length below the header's size would stall the loop at zero, and one beyond the
        // received bytes would lead reads past them.
        if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > total - at) return {};
        at += NLMSG_ALIGN(message->nlmsg_len);
        // ask sends several questions through one socket, each with its own number, so an answer
        // to another question is skipped.
        if (message->nlmsg_seq != sequence) continue;
        if (message->nlmsg_type == NLMSG_ERROR) {
            if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
            // No such socket; any other error is a refusal.
            if (error->error == -ENOENT) return {Found::Kind::none};
            return {};
        }
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            return {};
        }
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        return {Found::Kind::socket, socket->idiag_uid, socket->idiag_inode};
    }
    return {};
}

}  // namespace

// An unconnected socket has no peer, so getpeername fails and the answer is nothing.
std::optional<TCPConnection> TCPConnection::of(int descriptor) {
    sockaddr_storage local{}, remote{};
    socklen_t localLength = sizeof local, remoteLength = sizeof remote;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
        return std::nullopt;
    }
    auto localEnd = endOf(local);
    auto remoteEnd = endOf(remote);
    if (!localEnd || !remoteEnd) return std::nullopt;
    return TCPConnection{*localEnd, *remoteEnd};
}

std::shared_ptr<const SocketOwners> SocketOwners::kernel() {
    // One instance, made at the first call, serves all callers; the language makes its
    // initialization safe between threads.
    static const auto kernel = std::make_shared<const SocketDiagnosis>();
    return kernel;
}

// "unknown" covers both a descriptor without TCP ends and an owner that could not be determined,
// so it must not be read as "another user".
PeerOwner peerOwner(int descriptor, const SocketOwners& owners, uid_t user) {
    const auto connection = TCPConnection::of(descriptor);
    if (!connection) return PeerOwner::unknown;
    const auto owner = owners.peerOwner(*connection);
    if (!owner) return PeerOwner::unknown;
    return *owner == user ? PeerOwner::user : PeerOwner::otherUser;
}

PeerOwner listenerOwner(std::uint16_t port, const SocketOwners& owners, uid_t user,
                        std::chrono::milliseconds limit) {
    // Non-blocking, so that the wait for the connection is bounded by poll. The descriptor is
    // closed on every return, which ends the trial connection.
    Descriptor socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (socket.fd < 0) return PeerOwner::unknown;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) return PeerOwner::unknown;
        pollfd wait{socket.fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // A socket also becomes writable when its connect has failed, so SO_ERROR has to confirm
        // success. A timeout makes poll return 0 and ends as unknown; a negative limit would make
        // it wait without end.
        if (::poll(&wait, 1, static_cast<int>(limit.count())) != 1 ||
            ::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return PeerOwner::unknown;
        }
    }
    // Met itself: nothing listens, as when refused.
    if (dropIfMetItself(socket.fd)) return PeerOwner::unknown;
    return peerOwner(socket.fd, owners, user);
}

std::optional<KernelSocketTable::Entry> KernelSocketTable::parseLine(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    // Ten fields suffice, as the inode at index 9 is the last one used. Runs of blanks count as
    // one separator because the kernel pads its columns.
    while (fields.size() < 10) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos) break;
        // The last field may have no blank after it; npos is then cut down to the line's size.
        const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
    // The table's heading starts with "sl", without a colon, and is dropped here like any
    // malformed line.
    if (fields.size() < 10 || fields[0].empty() || fields[0].back() != ':') return std::nullopt;
    const auto local = parseEnd(fields[1]);
    const auto remote = parseEnd(fields[2]);
    const auto state = number<int>(fields[3], 16);
    const auto uid = number<uid_t>(fields[7], 10);
    const auto inode = number<std::uint64_t>(fields[9], 10);
    if (!local || !remote || !state || !uid || !inode) return std::nullopt;
    return Entry{*local, *remote, *state, *uid, *inode};
}

std::vector<KernelSocketTable::Entry> KernelSocketTable::read() {
    std::vector<Entry> entries;
    // Dual-stack sockets are listed in the IPv6 table even when they carry IPv4 connections, so
    // both files are needed. One that cannot be opened adds no entries.
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            if (auto entry = parseLine(line)) entries.push_back(*entry);
        }
    }
    return entries;
}

std::optional<uid_t> KernelSocketTable::peerOwner(const TCPConnection& connection,
                                                  const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
        // The far end's entry is this connection seen from the other side, with local and remote
        // swapped. An inode of 0 means that no program holds it, so its uid is not taken.
        if (entry.local == connection.remote && entry.remote == connection.local &&
            entry.inode != 0) {
            return entry.uid;
        }
    }
    std::set<uid_t> bound, wildcard;
    for (const Entry& entry : entries) {
        if (entry.state != listening || entry.local.port != connection.remote.port) continue;
        if (entry.local.address == connection.remote.address) {
            bound.insert(entry.uid);
        } else if (isWildcard(entry.local.address)) {
            wildcard.insert(entry.uid);
        }
    }
    const std::set<uid_t>& candidates = bound.empty() ? wildcard : bound;
    if (candidates.size() != 1) return std::nullopt;
    return *candidates.begin();
}

std::optional<uid_t> KernelSocketTable::peerOwner(const TCPConnection& connection) const {
    return peerOwner(connection, read());
}

// An empty opener selects the real netlink socket. The descriptor that an opener returns is closed
// by ask, so each call must yield one that ask may own.
SocketDiagnosis::SocketDiagnosis(Opener open)
    : open_(open ? std::move(open) : Opener(openSockDiag)) {}

// Keeps "the kernel did not answer" apart from "it answered, but names no owner". The first sends
// peerOwner to the tables; the second is final.
SocketDiagnosis::Answer SocketDiagnosis::ask(const TCPConnection& connection) const {
    Descriptor netlink{open_()};
    if (netlink.fd < 0) return {};
    using Kind = Found::Kind;
    // The far end's socket names its user once a program has accepted it.
    const Found far = askFor(netlink.fd, connection.remote, connection.local, 1);
    if (far.kind == Kind::refused) return {};
    if (far.kind == Kind::socket && far.inode != 0) return {true, far.uid};
    // Not accepted yet (or not in the kernel's table as an accepted one): the listener that
    // takes connections to that end is the program it waits for.
    const Found listener = askFor(netlink.fd, connection.remote, TCPEnd{}, 2);
    if (listener.kind == Kind::refused) return {};
    if (listener.kind == Kind::socket && listener.inode != 0) return {true, listener.uid};
    // A socket exists but no program holds it, so the owner is unknown although the kernel did
    // answer.
    if (far.kind == Kind::socket || listener.kind == Kind::socket) return {true, std::nullopt};
    // Neither was found: when the kernel does not show this side's own socket either, it does
    // not show sockets to netlink at all (no TCP diagnostics), which is a refusal too.
    const Found own = askFor(netlink.fd, connection.local, connection.remote, 3);
    if (own.kind != Kind::socket) return {};
    return {true, std::nullopt};
}

std::optional<uid_t> SocketDiagnosis::peerOwner(const TCPConnection& connection) const {
    const Answer answer = ask(connection);
    if (!answer.answered)
        return KernelSocketTable::peerOwner(connection, KernelSocketTable::read());
    return answer.owner;
}

}  // namespace veltrimora
