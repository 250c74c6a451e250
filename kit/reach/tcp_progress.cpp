#include "kit/reach/tcp_progress.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstddef>

namespace veltrimora {
namespace {

// The kernel's record goes on past the C library's, which ends with tcpi_total_retrans; the
// kernel's own header, which has the rest, cannot share a file with the C library's.
struct TCPInfo {
    tcp_info known;
    std::uint64_t pacingRate;
    std::uint64_t maxPacingRate;
    std::uint64_t bytesAcked;
};
static_assert(offsetof(TCPInfo, bytesAcked) == 120, "the kernel's tcpi_bytes_acked");

}  // namespace

std::optional<std::uint64_t> tcpBytesAcknowledged(int descriptor) {
    TCPInfo info{};
    socklen_t length = sizeof(info);
    if (getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    // An older kernel fills less of the record.
    if (length < offsetof(TCPInfo, bytesAcked) + sizeof(info.bytesAcked)) return std::nullopt;
    return info.bytesAcked;
}

}  // namespace veltrimora
