#pragma once

// The relay's WebSocket on Boost.Beast: wss over OpenSSL, verified against the system's CA store
// (or a CA file of the caller's) with the host name checked, through the HTTP or SOCKS5 proxy
// that the environment names (relay_proxy.hpp); plain ws only to a loopback host, always direct.
// No cookies and no cache, by construction. An opening that fails because of the proxy fails
// with a RelayProxyError.

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <optional>

#include "kit/reach/relay_proxy.hpp"
#include "kit/reach/relay_transport.hpp"

namespace veltrimora {

struct RelayTLS {
    // The certificates to trust instead of the system's CA store.
    std::optional<std::filesystem::path> caFile;
};

// Sockets made by this transport run on their own strands of `executor`. `proxy`: the proxy
// variables; absent: this process's environment, read now.
std::shared_ptr<RelayTransport> makeWebSocketTransport(
    boost::asio::any_io_executor executor, RelayTLS tls = {},
    std::optional<RelayProxy::Variables> proxy = std::nullopt);

}  // namespace veltrimora
