// The relay's wss connection through a real HTTP proxy (tinyproxy), as behind a company's proxy:
// the tunnel with and without a password, the proxy's refusals as the connection's failure with
// the proxy's reason, no_proxy, and TLS still checked against the relay's own name.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "kit/reach/relay_proxy.hpp"
#include "kit/reach/relay_websocket.hpp"
#include "tests/relay_support.hpp"

namespace veltrimora::system_test {
namespace {

const fs::path tinyproxyProgram = "/usr/bin/tinyproxy";

// tinyproxy on a loopback port of its own, in the foreground, logging every request.
class TinyProxy {
  public:
    struct Setup {
        std::optional<std::pair<std::string, std::string>> user;  // BasicAuth
        std::optional<int> onlyConnectPort;                       // CONNECT allowed only there
    };

    explicit TinyProxy(const Setup& setup) : port_(freeLoopbackPort()) {
        const fs::path config = folder_ / "tinyproxy.conf";
        std::ofstream out(config);
        out << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\n"
            << "MaxClients 20\n";
        if (setup.user)
            out << "BasicAuth " << setup.user->first << " " << setup.user->second << "\n";
        if (setup.onlyConnectPort) out << "ConnectPort " << *setup.onlyConnectPort << "\n";
        out.close();
        process_ = std::make_unique<Child>(tinyproxyProgram,
                                           std::vector<std::string>{"-d", "-c", config.string()});
        if (!process_->outputLine("Accepting connections"))
            throw std::runtime_error("tinyproxy did not start: " + process_->output());
    }

    int port() const { return port_; }
    // Whether the proxy logged a CONNECT to this authority, waited for.
    bool tunnelled(const std::string& authority) {
        return process_->outputLine("CONNECT " + authority + " ").has_value();
    }
    // The same without waiting: whatever the proxy was asked, it logged before it answered.
    bool loggedTunnel(const std::string& authority) {
        return process_->output().find("CONNECT " + authority + " ") != std::string::npos;
    }

  private:
    TempFolder folder_;
    int port_;
    std::unique_ptr<Child> process_;
};

// Opens one relay socket with these proxy variables: empty when it opened, else the failure.
std::string open(const std::string& url, const fs::path& caFile,
                 const RelayProxy::Variables& variables) {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto transport = makeWebSocketTransport(io.get_executor(), RelayTLS{caFile}, variables);
    std::shared_ptr<RelaySocket> socket =
        transport->makeSocket(RelaySocketOptions{url, 1 << 20, 20.0, 60.0, 2.0});
    std::promise<std::string> result;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            try {
                co_await socket->open();
                result.set_value("");
            } catch (const std::exception& failure) {
                const std::string what = failure.what();
                result.set_value(what.empty() ? "failed" : what);
            }
        },
        boost::asio::detached);
    std::string answer = result.get_future().get();
    socket->cancel(1000);
    socket.reset();
    transport.reset();
    work.reset();
    runner.join();
    return answer;
}

struct ProxyCase {
    std::string name;
    TinyProxy::Setup proxy;
    // The variables, given the proxy's port, a port where nothing listens and the relay's port.
    std::function<RelayProxy::Variables(int proxy, int dead, int relay)> variables;
    std::string host;            // in the relay URL
    std::string subjectAltName;  // of the relay's certificate
    bool opens;
    bool throughProxy;
    std::string reason;  // in the failure
};

class RelayThroughProxy : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(RelayThroughProxy, OpensOrFailsWithTheReason) {
    if (!fs::exists(tinyproxyProgram))
        GTEST_SKIP() << "tinyproxy is missing (scripts/install-deps)";
    const ProxyCase& c = GetParam();
    TestCertificates certificates;
    RelayStandIn::Setup setup;
    setup.tls = certificates.issue(c.subjectAltName);
    RelayStandIn relay(setup);
    TinyProxy::Setup proxySetup = c.proxy;
    // A port of -1 stands for the relay's own.
    if (proxySetup.onlyConnectPort == -1) proxySetup.onlyConnectPort = relay.port();
    TinyProxy proxy(proxySetup);
    const int dead = freeLoopbackPort();

    const std::string url = "wss://" + c.host + ":" + std::to_string(relay.port()) + "/hub";
    const std::string failure =
        open(url, certificates.caFile(), c.variables(proxy.port(), dead, relay.port()));
    if (c.opens) {
        EXPECT_EQ(failure, "");
    } else {
        EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
    }
    const std::string authority = c.host + ":" + std::to_string(relay.port());
    if (c.throughProxy) {
        EXPECT_TRUE(proxy.tunnelled(authority));
    } else {
        EXPECT_FALSE(proxy.loggedTunnel(authority));
    }
}

TinyProxy::Setup withUser(const std::string& user, const std::string& password) {
    return TinyProxy::Setup{std::make_pair(user, password), std::nullopt};
}

TinyProxy::Setup onlyPort(int port) {
    return TinyProxy::Setup{std::nullopt, port};
}

std::string at(int port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayThroughProxy,
    ::testing::Values(
        ProxyCase{"ThroughTheProxy",
                  {},
                  [](int p, int, int) {
                      return RelayProxy::Variables{{"https_proxy", at(p)}};
                  },
                  "127.0.0.1",
                  "IP:127.0.0.1",
                  true,
                  true,
                  ""},
        ProxyCase{
            "UpperCaseAndWithoutScheme",
            {},
            [](int p, int, int) {
                return RelayProxy::Variables{{"HTTPS_PROXY", "127.0.0.1:" + std::to_string(p)}};
            },
            "127.0.0.1",
            "IP:127.0.0.1",
            true,
            true,
            ""},
        ProxyCase{"AllProxy",
                  {},
                  [](int p, int, int) {
                      return RelayProxy::Variables{{"ALL_PROXY", at(p)}};
                  },
                  "127.0.0.1",
                  "IP:127.0.0.1",
                  true,
                  true,
                  ""},
        // The proxy resolves the relay's name; TLS is checked against that name.
        ProxyCase{"ByNameCheckedAgainstTheName",
                  {},
                  [](int p, int, int) {
                      return RelayProxy::Variables{{"https_proxy", at(p)}};
                  },
                  "localhost",
                  "DNS:localhost",
                  true,
                  true,
                  ""},
        ProxyCase{"CertificateForAnotherName",
                  {},
                  [](int p, int, int) {
                      return RelayProxy::Variables{{"https_proxy", at(p)}};
                  },
                  "localhost",
                  "DNS:relay.example",
                  false,
                  true,
                  "certificate"},
        ProxyCase{"WithUserAndPassword", withUser("aya", "s3cr3t"),
                  [](int p, int, int) {
                      return RelayProxy::Variables{
                          {"https_proxy", "http://aya:s3cr3t@127.0.0.1:" + std::to_string(p)}};
                  },
                  "127.0.0.1", "IP:127.0.0.1", true, true, ""},
        ProxyCase{"PercentEncodedUser", withUser("a.b", "s3cr3t"),
                  [](int p, int, int) {
                      return RelayProxy::Variables{
                          {"https_proxy", "http://a%2Eb:s3cr3t@127.0.0.1:" + std::to_string(p)}};
                  },
                  "127.0.0.1", "IP:127.0.0.1", true, true, ""},
        ProxyCase{"WithoutTheProxysPassword", withUser("aya", "s3cr3t"),
                  [](int p, int, int) {
                      return RelayProxy::Variables{{"https_proxy", at(p)}};
                  },
                  "127.0.0.1", "IP:127.0.0.1", false, true, "407 Proxy Authentication Required"},
        ProxyCase{"PortForbiddenByTheProxy", onlyPort(1),
                  [](int p, int, int) {
                      return RelayProxy::Variables{{"https_proxy", at(p)}};
                  },
                  "127.0.0.1", "IP:127.0.0.1", false, true, "403"},
        ProxyCase{"OnlyTheRelaysPortAllowed", onlyPort(-1),
                  [](int p, int, int) {
                      return RelayProxy::Variables{{"https_proxy", at(p)}};
                  },
                  "127.0.0.1", "IP:127.0.0.1", true, true, ""},
        // no_proxy sends the connection around the (dead) proxy.
        ProxyCase{"NoProxyMatchesTheHost",
                  {},
                  [](int, int d, int) {
                      return RelayProxy::Variables{{"https_proxy", at(d)},
                                                   {"no_proxy", "example.com, 127.0.0.1"}};
                  },
                  "127.0.0.1",
                  "IP:127.0.0.1",
                  true,
                  false,
                  ""},
        ProxyCase{
            "NoProxyMatchesTheDomain",
            {},
            [](int, int d, int) {
                return RelayProxy::Variables{{"https_proxy", at(d)}, {"NO_PROXY", ".localhost"}};
            },
            "localhost",
            "DNS:localhost",
            true,
            false,
            ""},
        ProxyCase{"NoProxyForAnotherPort",
                  {},
                  [](int, int d, int r) {
                      return RelayProxy::Variables{
                          {"https_proxy", at(d)},
                          {"no_proxy", "127.0.0.1:" + std::to_string(r + 1)}};
                  },
                  "127.0.0.1",
                  "IP:127.0.0.1",
                  false,
                  false,
                  "refused"},
        ProxyCase{"UnsupportedProxyKind",
                  {},
                  [](int p, int, int) {
                      return RelayProxy::Variables{
                          {"all_proxy", "socks5://127.0.0.1:" + std::to_string(p)}};
                  },
                  "127.0.0.1",
                  "IP:127.0.0.1",
                  false,
                  false,
                  "socks5"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace veltrimora::system_test
