#pragma once

// Why the relay link could not get past the proxy that the environment names, in the words the
// panel shows under the relay row: the proxy's host and port (never its password) and what went
// wrong with it. A link that fails anywhere else has no such reason.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltrimora {

struct RelayProxyProblem {
    enum class Kind {
        unusableSetting,    // the variable does not hold a proxy URL
        unsupportedScheme,  // a kind of proxy the link cannot use
        unreachable,        // no connection to the proxy
        noAnswer,           // the proxy took the connection and then said nothing in time
        refused,            // the proxy answered the request for the relay with a refusal
        authentication,     // the proxy wants a user and password, or refused the ones given
        unreadableAnswer,   // what came back was not the proxy protocol's answer
    };

    Kind kind = Kind::unreachable;
    std::string proxy;    // "host:port"; empty when the setting did not name one
    std::string message;  // the line for the panel

    // `variable`: the environment variable that holds the setting.
    static RelayProxyProblem unusableSetting(std::string_view variable);
    static RelayProxyProblem unsupportedScheme(std::string_view proxy, std::string_view variable,
                                               std::string_view scheme);
    // Why a connection to the proxy failed, as far as it matters to the user; `other` comes with
    // the system's own description.
    enum class Cause { refused, unknownName, noRoute, other };
    static RelayProxyProblem unreachable(std::string_view proxy, Cause cause,
                                         std::string_view description = {});
    static RelayProxyProblem noAnswer(std::string_view proxy);
    // An HTTP proxy's status and reason phrase for CONNECT.
    static RelayProxyProblem httpRefused(std::string_view proxy, unsigned status,
                                         std::string_view reason);
    // A SOCKS5 reply code other than success.
    static RelayProxyProblem socksRefused(std::string_view proxy, std::uint8_t reply);
    // A SOCKS5 proxy that takes none of the methods offered; `offeredPassword`: a user and
    // password were among them.
    static RelayProxyProblem socksNoMethod(std::string_view proxy, bool offeredPassword);
    static RelayProxyProblem socksPasswordRefused(std::string_view proxy);
    // `protocol`: "HTTP" or "SOCKS5".
    static RelayProxyProblem unreadableAnswer(std::string_view proxy, std::string_view protocol);

    friend bool operator==(const RelayProxyProblem&, const RelayProxyProblem&) = default;
};

// The failure of a relay connection because of its proxy. what() is the panel's line.
class RelayProxyError : public std::runtime_error {
  public:
    explicit RelayProxyError(RelayProxyProblem problem)
        : std::runtime_error(problem.message), problem_(std::move(problem)) {}
    const RelayProxyProblem& problem() const { return problem_; }

  private:
    RelayProxyProblem problem_;
};

}  // namespace veltrimora
