/*
 * Compares the two ends of a connection and, when they are equal, sets a linger time of zero,
 * which makes close send a reset.
 */
#include "kit/support/self_connection.hpp"

#include <sys/socket.h>

#include "kit/support/socket_owners.hpp"

namespace veltrimora {

bool dropIfMetItself(int descriptor) {
    const auto connection = TCPConnection::of(descriptor);
    if (!connection || connection->local != connection->remote) return false;
    const linger reset{1, 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return true;
}

}  // namespace veltrimora
