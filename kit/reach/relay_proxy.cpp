/*
 * Turns the proxy environment variables into a decision for one connection and writes the request
 * that opens an HTTP tunnel. A snapshot from processVariables goes to choose, which rules out
 * plain and exempted connections before parse turns the chosen URL into a proxy. A setting that
 * parse rejects is thrown as an error and never becomes a direct connection. connectRequest then
 * uses the authorization that parse prepared.
 */
#include "kit/reach/relay_proxy.hpp"

#include <cstdlib>
#include <vector>

#include "e2e/ascii.hpp"
#include "e2e/base64url.hpp"
#include "e2e/url_components.hpp"
#include "kit/reach/socks5.hpp"

namespace veltrimora {
namespace {

// The first of the variables that is set and not empty, with its name.
std::optional<std::pair<std::string, std::string>> first(const RelayProxy::Variables& variables,
                                                         std::initializer_list<const char*> names) {
    // The order of the names is their precedence. An empty value counts as unset, so an empty
    // https_proxy lets HTTPS_PROXY decide.
    for (const char* name : names) {
        const auto found = variables.find(name);
        if (found != variables.end() && !found->second.empty()) return *found;
    }
    return std::nullopt;
}

// A colon in the host marks an IPv6 address; the brackets keep its colons apart from the one
// before the port, as in [::1]:443.
std::string withBrackets(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// One no_proxy entry split into its host and optional port.
struct Entry {
    std::string host;
    std::optional<std::uint16_t> port;
};

// Splits "[::1]:443" into ::1 and 443, and "example.com:443" at its single colon. Text with
// several colons and no brackets, such as ::1, is taken whole as an address without a port. A
// missing bracket or a bad port gives nullopt, and exempted then skips the entry.
std::optional<Entry> entry(std::string_view text) {
    Entry result;
    std::string_view host = text;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return std::nullopt;
            port = text.substr(close + 2);
        }
    } else if (const auto colon = text.find(':');
               colon != std::string_view::npos &&
               text.find(':', colon + 1) == std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // An entry that ends in a bare colon has no port and so matches every port.
    if (!port.empty()) {
        unsigned long value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned long>(c - '0');
            // Checked after each digit, so value stays at 655359 or below and cannot overflow
            // however long the text is.
            if (value > 65535) return std::nullopt;
        }
        result.port = static_cast<std::uint16_t>(value);
    }
    result.host = asciiLower(std::string(host));
    return result;
}

}  // namespace

std::string RelayProxy::name() const {
    return withBrackets(host) + ":" + std::to_string(port);
}

RelayProxy::Variables RelayProxy::processVariables() {
    Variables variables;
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        // A variable that is set but empty is kept in the map; first passes over it later.
        if (const char* value = std::getenv(name)) variables[name] = value;
    }
    return variables;
}

bool RelayProxy::exempted(std::string_view noProxy, const std::string& host, std::uint16_t port) {
    const std::string target = asciiLower(host);
    std::size_t start = 0;
    while (start <= noProxy.size()) {
        std::size_t end = noProxy.find_first_of(", \t", start);
        if (end == std::string_view::npos) end = noProxy.size();
        const std::string_view text = noProxy.substr(start, end - start);
        // At the last entry this moves start past the size, which ends the loop.
        start = end + 1;
        if (text.empty()) continue;
        if (text == "*") return true;
        const std::optional<Entry> parsed = entry(text);
        if (!parsed || parsed->host.empty()) continue;
        // An entry with a port exempts that port alone; the scan goes on, since a later entry may
        // still match.
        if (parsed->port && *parsed->port != port) continue;
        std::string domain = parsed->host;
        if (domain.front() == '.') domain.erase(0, 1);
        if (target == domain) return true;
        // The byte before the suffix must be a dot: for example.com, relay.example.com has one at
        // index 17 - 11 - 1 = 5 and matches, while myexample.com has a "y" at index 1 and does
        // not. The size test keeps that index from wrapping below zero.
        if (target.size() > domain.size() && target.ends_with(domain) &&
            target[target.size() - domain.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

RelayProxy RelayProxy::parse(const std::string& url, std::string_view variable) {
    const std::string text = url.find("://") == std::string::npos ? "http://" + url : url;
    const std::optional<URLComponents> parts = URLComponents::parse(text);
    const auto unusable = [&] {
        return RelayProxyError(RelayProxyProblem::unusableSetting(variable));
    };
    if (!parts || !parts->host || parts->host->empty()) throw unusable();
    RelayProxy proxy;
    proxy.host = *parts->host;
    proxy.port = 1080;
    if (parts->port && !parts->port->empty()) {
        const unsigned long port = std::stoul(*parts->port);
        if (port == 0 || port > 65535) throw unusable();
        proxy.port = static_cast<std::uint16_t>(port);
    }
    const std::string scheme = asciiLower(parts->scheme.value_or("http"));
    if (scheme == "http") {
        proxy.kind = Kind::http;
    } else if (scheme == "socks5") {
        proxy.kind = Kind::socks5;
    } else if (scheme == "socks5h") {
        proxy.kind = Kind::socks5h;
    } else {
        // name() reads host and port, so both are filled in before the scheme is judged.
        throw RelayProxyError(RelayProxyProblem::unsupportedScheme(proxy.name(), variable, scheme));
    }
    if (parts->user) {
        const std::optional<std::string> user = percentDecode(*parts->user);
        const std::optional<std::string> password = percentDecode(parts->password.value_or(""));
        // Percent-decoding can fail, and a half-decoded login is refused, not sent.
        if (!user || !password) throw unusable();
        // What a SOCKS5 proxy's user and password exchange can carry.
        if (proxy.kind != Kind::http && (user->empty() || user->size() > Socks5::longestField ||
                                         password->size() > Socks5::longestField)) {
            throw unusable();
        }
        proxy.user = *user;
        proxy.password = *password;
        // Only an HTTP proxy gets a header value; for SOCKS5 the user and password fields carry
        // the login.
        if (proxy.kind == Kind::http) {
            const std::string credentials = *user + ":" + *password;
            proxy.authorization =
                "Basic " + Base64::encode(Bytes(credentials.begin(), credentials.end()));
        }
    }
    return proxy;
}

std::optional<RelayProxy> RelayProxy::choose(const Variables& variables, bool secure,
                                             const std::string& host, std::uint16_t port) {
    if (!secure) return std::nullopt;
    const auto url = first(variables, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    if (!url) return std::nullopt;
    // Tested before the URL is parsed, so an unusable proxy setting raises no error for an
    // exempted host.
    if (const auto noProxy = first(variables, {"no_proxy", "NO_PROXY"});
        noProxy && exempted(noProxy->second, host, port)) {
        return std::nullopt;
    }
    // The variable's own name goes along so that an error can say which setting is at fault.
    return parse(url->second, url->first);
}

std::string RelayProxy::connectRequest(const std::string& target, std::uint16_t port) const {
    const std::string authority = withBrackets(target) + ":" + std::to_string(port);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (authorization) request += "Proxy-Authorization: " + *authorization + "\r\n";
    // The empty line ends the request's headers.
    return request + "\r\n";
}

}  // namespace veltrimora
