// Stands in for the relay's WebSocket, which this target never opens: every client here is
// given a transport of its own.

#include <cstdio>
#include <cstdlib>

#include "kit/reach/relay_websocket.hpp"

namespace veltrimora {

std::shared_ptr<RelayTransport> makeWebSocketTransport(boost::asio::any_io_executor, RelayTLS,
                                                       std::optional<RelayProxy::Variables>) {
    std::fprintf(stderr, "relay_frame: the client asked for a real WebSocket\n");
    std::abort();
}

}  // namespace veltrimora
