#include "kit/http/send_progress.hpp"

// The kernel's header, not the C library's: only the kernel's record has the acknowledged
// count. This file includes nothing else of TCP, as the two headers cannot share a file.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace veltrimora {
namespace {

// The bytes of the stream that the peer has acknowledged so far; none when the system does not
// tell.
std::optional<std::uint64_t> tcpBytesAcknowledged(int descriptor) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    // An older kernel fills less of the record.
    if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked))
        return std::nullopt;
    return info.tcpi_bytes_acked;
}

}  // namespace

void SendProgress::mark(int descriptor) {
    acknowledged_ = tcpBytesAcknowledged(descriptor);
}

bool SendProgress::advanced(int descriptor) {
    const std::optional<std::uint64_t> now = tcpBytesAcknowledged(descriptor);
    const bool moved = now && now != acknowledged_;
    acknowledged_ = now;
    return moved;
}

bool SendProgress::allAcknowledged(int descriptor) {
    int queued = 0;
    return ::ioctl(descriptor, SIOCOUTQ, &queued) != 0 || queued <= 0;
}

}  // namespace veltrimora
