#pragma once

#include <cstdint>
#include <optional>

namespace veltrimora {

// The bytes of a TCP socket's stream that its peer has acknowledged so far: they grow while the
// peer takes what is written, and stand still while it takes nothing (its window is full).
// None when the system does not tell (not a TCP socket, or a kernel without the count).
std::optional<std::uint64_t> tcpBytesAcknowledged(int descriptor);

}  // namespace veltrimora
