#include "kit/reach/tcp_progress.hpp"

// The kernel's header, not the C library's: only the kernel's record has the acknowledged
// count. This file includes nothing else of TCP, as the two headers cannot share a file.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace veltrimora {

std::optional<std::uint64_t> tcpBytesAcknowledged(int descriptor) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    // An older kernel fills less of the record.
    if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked))
        return std::nullopt;
    return info.tcpi_bytes_acked;
}

}  // namespace veltrimora
