#pragma once

// The proxy the relay's wss connection goes through, as the usual environment variables name it
// (https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy, NO_PROXY): an HTTP proxy tunnels
// the connection with CONNECT, a SOCKS5 proxy with its own CONNECT (socks5:// with the relay's
// name resolved here, socks5h:// by the proxy). TLS still runs end to end with the relay,
// checked against the relay's name. Plain ws goes only to the machine itself (a loopback relay)
// and never through a proxy.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kit/reach/relay_proxy_problem.hpp"

namespace veltrimora {

struct RelayProxy {
    enum class Kind {
        http,
        socks5,   // the relay's name resolved on this machine
        socks5h,  // the relay's name handed to the proxy
    };

    Kind kind = Kind::http;
    std::string host;  // an IP literal without its brackets
    std::uint16_t port = 0;
    // The user and password of the proxy URL, percent-decoded, when it has a user.
    std::optional<std::string> user;
    std::string password;
    // HTTP: "Basic …" from the user and password, when there is a user.
    std::optional<std::string> authorization;

    // "host:port" for messages; never the password.
    std::string name() const;

    // The proxy variables read from this process's environment.
    using Variables = std::map<std::string, std::string>;
    static Variables processVariables();

    // What the variables say for a connection to host:port: a proxy, or nothing for a direct
    // connection (plain ws, no variable set, or the host matched by no_proxy). An unusable proxy
    // setting (a kind of proxy not supported, a URL that does not parse) is a RelayProxyError
    // with the reason: the connection must not silently go around a proxy the user asked for.
    static std::optional<RelayProxy> choose(const Variables& variables, bool secure,
                                            const std::string& host, std::uint16_t port);

    // Whether a no_proxy list (entries separated by commas or spaces: "*", a host or an address,
    // a domain with or without a leading dot matching its subdomains too, each optionally with
    // ":port") exempts host:port. Host names compare without regard to case.
    static bool exempted(std::string_view noProxy, const std::string& host, std::uint16_t port);

    // An http://, socks5:// or socks5h:// proxy URL (a URL without a scheme counts as http://;
    // the port defaults to 1080, as with curl), its user and password percent-decoded.
    // `variable` names the setting in the reason of a RelayProxyError.
    static RelayProxy parse(const std::string& url, std::string_view variable = "https_proxy");

    // The CONNECT request that opens a tunnel to host:port.
    std::string connectRequest(const std::string& host, std::uint16_t port) const;
};

}  // namespace veltrimora
