// The relay's wss connection through a real HTTP proxy (tinyproxy) and a real SOCKS5 proxy of the
// tests' own, as behind a company's proxy: the tunnel with and without a password, the relay's
// name resolved here or by the proxy, each way a proxy fails as the line the panel shows,
// no_proxy, and TLS still checked against the relay's own name.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kit/api/secret_store.hpp"
#include "kit/reach/relay_client.hpp"
#include "kit/reach/relay_proxy.hpp"
#include "kit/reach/relay_websocket.hpp"
#include "tests/relay_support.hpp"
#include "tests/socks_proxy.hpp"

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
                  "につながりません（接続を断られました）"},
        ProxyCase{"UnsupportedProxyKind",
                  {},
                  [](int p, int, int) {
                      return RelayProxy::Variables{
                          {"all_proxy", "socks4://127.0.0.1:" + std::to_string(p)}};
                  },
                  "127.0.0.1",
                  "IP:127.0.0.1",
                  false,
                  false,
                  "socks4"}),
    [](const auto& info) { return info.param.name; });

// ---- SOCKS5, and the line of each failure ---------------------------------------------------

struct Ports {
    int socks;  // the SOCKS5 proxy of the test
    int http;   // tinyproxy, when the case has one
    int dead;   // nothing listens here
    int relay;
};

std::string on(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

struct LineCase {
    std::string name;
    SocksProxy::Setup socks;
    std::optional<TinyProxy::Setup> http;
    std::function<RelayProxy::Variables(const Ports&)> variables;
    std::string host;  // in the relay URL
    // The failure's line; empty when the connection opens.
    std::function<std::string(const Ports&)> line;
    // For an opened connection through the SOCKS5 proxy: what it was asked for.
    std::optional<std::uint8_t> addressType;
    std::string requestedHost;
};

class ProxyLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(ProxyLines, OpenOrFailWithTheLineThePanelShows) {
    const LineCase& c = GetParam();
    if (c.http && !fs::exists(tinyproxyProgram))
        GTEST_SKIP() << "tinyproxy is missing (scripts/install-deps)";
    TestCertificates certificates;
    RelayStandIn::Setup setup;
    setup.tls = certificates.issue("DNS:localhost,IP:127.0.0.1");
    RelayStandIn relay(setup);
    SocksProxy socks(c.socks);
    std::optional<TinyProxy> http;
    if (c.http) http.emplace(*c.http);
    const Ports ports{socks.port(), http ? http->port() : 0, freeLoopbackPort(), relay.port()};

    const std::string url = "wss://" + c.host + ":" + std::to_string(relay.port()) + "/hub";
    const std::string failure = open(url, certificates.caFile(), c.variables(ports));
    EXPECT_EQ(failure, c.line(ports));
    if (!c.addressType) return;
    const std::vector<SocksProxy::Request> requests = socks.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].addressType, *c.addressType);
    EXPECT_EQ(requests[0].host, c.requestedHost);
    EXPECT_EQ(requests[0].port, relay.port());
}

SocksProxy::Setup socksUser() {
    return SocksProxy::Setup{std::make_pair("aya", "s3cr3t"), 0, 0};
}

SocksProxy::Setup refusing(std::uint8_t code) {
    return SocksProxy::Setup{std::nullopt, 1, code};
}

std::function<RelayProxy::Variables(const Ports&)> variable(
    std::string name, std::function<std::string(const Ports&)> value) {
    return [name, value](const Ports& ports) {
        return RelayProxy::Variables{{name, value(ports)}};
    };
}

std::function<std::string(const Ports&)> opens() {
    return [](const Ports&) { return std::string(); };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyLines,
    ::testing::Values(
        // The proxy resolves the name; user and password by RFC 1929.
        LineCase{"Socks5hWithUserAndPassword", socksUser(), std::nullopt,
                 variable("all_proxy",
                          [](const Ports& p) { return "socks5h://aya:s3cr3t@" + on(p.socks); }),
                 "localhost", opens(), 3, "localhost"},
        // The name is resolved here and the proxy is given the address.
        LineCase{"Socks5WithUserAndPassword", socksUser(), std::nullopt,
                 variable("https_proxy",
                          [](const Ports& p) { return "socks5://aya:s3cr3t@" + on(p.socks); }),
                 "localhost", opens(), 1, "127.0.0.1"},
        LineCase{"Socks5hToAnAddress",
                 {},
                 std::nullopt,
                 variable("ALL_PROXY", [](const Ports& p) { return "socks5h://" + on(p.socks); }),
                 "127.0.0.1",
                 opens(),
                 1,
                 "127.0.0.1"},
        LineCase{"SocksWrongPassword", socksUser(), std::nullopt,
                 variable("all_proxy",
                          [](const Ports& p) { return "socks5h://aya:wrong@" + on(p.socks); }),
                 "localhost",
                 [](const Ports& p) {
                     return "プロキシ " + on(p.socks) +
                            " が認証を通しません（SOCKS5）。URL のユーザー名とパスワードを確かめ"
                            "てください";
                 },
                 std::nullopt, ""},
        LineCase{"SocksWantsAUser", socksUser(), std::nullopt,
                 variable("all_proxy", [](const Ports& p) { return "socks5h://" + on(p.socks); }),
                 "localhost",
                 [](const Ports& p) {
                     return "プロキシ " + on(p.socks) +
                            " が認証を求めています（SOCKS5）。URL にユーザー名とパスワードを入れ"
                            "てください";
                 },
                 std::nullopt, ""},
        LineCase{"SocksRefusesByItsRules", refusing(2), std::nullopt,
                 variable("all_proxy", [](const Ports& p) { return "socks5h://" + on(p.socks); }),
                 "localhost",
                 [](const Ports& p) {
                     return "プロキシ " + on(p.socks) +
                            " が中継へのつなぎを断りました（SOCKS5 応答 2: 規則で許されていない）";
                 },
                 std::nullopt, ""},
        LineCase{"SocksProxyClosed",
                 {},
                 std::nullopt,
                 variable("all_proxy", [](const Ports& p) { return "socks5://" + on(p.dead); }),
                 "localhost",
                 [](const Ports& p) {
                     return "プロキシ " + on(p.dead) + " につながりません（接続を断られました）";
                 },
                 std::nullopt,
                 ""},
        LineCase{"HttpProxyClosed",
                 {},
                 std::nullopt,
                 variable("https_proxy", [](const Ports& p) { return "http://" + on(p.dead); }),
                 "localhost",
                 [](const Ports& p) {
                     return "プロキシ " + on(p.dead) + " につながりません（接続を断られました）";
                 },
                 std::nullopt,
                 ""},
        LineCase{"HttpProxyWantsAPassword",
                 {},
                 withUser("aya", "s3cr3t"),
                 variable("https_proxy", [](const Ports& p) { return "http://" + on(p.http); }),
                 "localhost",
                 [](const Ports& p) {
                     return "プロキシ " + on(p.http) +
                            " が認証を通しません（HTTP 407 Proxy Authentication Required）。URL "
                            "のユーザー名とパスワードを確かめてください";
                 },
                 std::nullopt,
                 ""},
        // The password never shows.
        LineCase{"HttpProxyRefusesThePassword",
                 {},
                 withUser("aya", "s3cr3t"),
                 variable("https_proxy",
                          [](const Ports& p) { return "http://aya:wrong@" + on(p.http); }),
                 "localhost",
                 [](const Ports& p) {
                     return "プロキシ " + on(p.http) +
                            " が認証を通しません（HTTP 401 Unauthorized）。URL "
                            "のユーザー名とパスワードを確かめてください";
                 },
                 std::nullopt,
                 ""},
        LineCase{"HttpSchemeOnASocksProxy",
                 {},
                 std::nullopt,
                 variable("https_proxy", [](const Ports& p) { return "http://" + on(p.socks); }),
                 "localhost",
                 [](const Ports& p) {
                     return "プロキシ " + on(p.socks) + " の答えが HTTP のものではありません";
                 },
                 std::nullopt,
                 ""},
        LineCase{"UnsupportedScheme",
                 {},
                 std::nullopt,
                 variable("all_proxy", [](const Ports& p) { return "socks4://" + on(p.socks); }),
                 "localhost",
                 [](const Ports& p) {
                     return "プロキシ " + on(p.socks) +
                            " の socks4:// には対応していません（all_proxy は http://、"
                            "socks5://、socks5h:// のどれかで指定してください）";
                 },
                 std::nullopt,
                 ""},
        LineCase{"UnreadableSetting",
                 {},
                 std::nullopt,
                 variable("HTTPS_PROXY", [](const Ports&) { return "http://pro xy:1"; }),
                 "localhost",
                 [](const Ports&) {
                     return std::string("プロキシの設定（HTTPS_PROXY）が URL として読めません");
                 },
                 std::nullopt,
                 ""}),
    [](const auto& info) { return info.param.name; });

// ---- The client tells why, alongside its phases ---------------------------------------------

// A relay client through the proxy these variables name, with every phase and proxy problem it
// published, in order.
class ProxiedClient {
  public:
    ProxiedClient(const std::string& url, RelayTLS tls, const RelayProxy::Variables& variables)
        : identity_(newIdentity()) {
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io_.run(); });
        client_ = std::make_unique<RelayClient>(
            identity_, idleService(identity_, folder_.path()), quickOptions(url),
            io_.get_executor(),
            makeWebSocketTransport(io_.get_executor(), std::move(tls), variables));
        client_->setOnPhaseChange([this](const RelayClient::Phase& phase) {
            record(phase.kind == RelayClient::Phase::Kind::waiting      ? "waiting"
                   : phase.kind == RelayClient::Phase::Kind::connected  ? "connected"
                   : phase.kind == RelayClient::Phase::Kind::connecting ? "connecting"
                                                                        : "stopped");
        });
        client_->setOnProxyProblem([this](const std::optional<RelayProxyProblem>& problem) {
            record(problem ? problem->message : "no problem");
        });
    }
    ~ProxiedClient() {
        client_.reset();
        work_.reset();
        io_.stop();
        for (auto& thread : threads_)
            thread.join();
    }

    RelayClient& client() { return *client_; }
    // The events once `count` have come, or all at the guard.
    std::vector<std::string> events(std::size_t count) {
        std::unique_lock hold(lock_);
        changed_.wait_until(hold, std::chrono::steady_clock::now() + guard,
                            [&] { return events_.size() >= count; });
        return events_;
    }

  private:
    static HubIdentity newIdentity() {
        MemorySecretStore secrets;
        return HubIdentity::loadOrCreate(secrets);
    }
    void record(std::string event) {
        std::lock_guard hold(lock_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    TempFolder folder_;
    HubIdentity identity_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
        io_.get_executor()};
    std::vector<std::thread> threads_;
    std::unique_ptr<RelayClient> client_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

TEST(ProxiedRelayClient, ExplainsAFailedAttemptUntilTheLinkGetsThrough) {
    TestCertificates certificates;
    RelayStandIn::Setup setup;
    setup.tls = certificates.issue("DNS:localhost,IP:127.0.0.1");
    RelayStandIn relay(setup);
    // The first request is refused, the next one goes through.
    SocksProxy socks(SocksProxy::Setup{std::make_pair("aya", "s3cr3t"), 1, 5});
    ProxiedClient run("wss://localhost:" + std::to_string(relay.port()) + "/hub",
                      RelayTLS{certificates.caFile()},
                      {{"all_proxy", "socks5h://aya:s3cr3t@" + on(socks.port())}});
    run.client().start();
    const std::string line = "プロキシ " + on(socks.port()) +
                             " が中継へのつなぎを断りました（SOCKS5 応答 5: 中継に接続を断られた）";
    EXPECT_EQ(run.events(6), (std::vector<std::string>{"connecting", line, "waiting", "connecting",
                                                       "no problem", "connected"}));
    EXPECT_EQ(run.client().proxyProblem(), std::nullopt);
    run.client().stop();
    EXPECT_EQ(run.events(7).back(), "stopped");
}

// The first `count` events, waited for.
std::vector<std::string> firstEvents(ProxiedClient& run, std::size_t count) {
    std::vector<std::string> events = run.events(count);
    events.resize(std::min(events.size(), count));
    return events;
}

// A proxy that takes connections and never says a word: its listening socket is never accepted
// from, and the system completes the connections.
class SilentProxy {
  public:
    SilentProxy() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no silent proxy");
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentProxy() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(ProxiedRelayClient, AProxyThatSaysNothingIsNamedAndStaysNamedThroughTheNextAttempt) {
    SilentProxy proxy;
    ProxiedClient run("wss://localhost:1/hub", {},
                      {{"all_proxy", "socks5h://" + on(proxy.port())}});
    run.client().start();
    // The attempt's own time limit ends the wait. The next attempt, which waits as long, keeps
    // the reason (no "no problem" while it runs), and failing the same way says it only once.
    const std::string line = "プロキシ " + on(proxy.port()) + " が応えません";
    EXPECT_EQ(firstEvents(run, 5),
              (std::vector<std::string>{"connecting", line, "waiting", "connecting", "waiting"}));
    ASSERT_TRUE(run.client().proxyProblem().has_value());
    EXPECT_EQ(run.client().proxyProblem()->message, line);
}

TEST(ProxiedRelayClient, StoppingForgetsTheProblem) {
    const int dead = freeLoopbackPort();
    ProxiedClient run("wss://localhost:1/hub", {}, {{"https_proxy", "http://" + on(dead)}});
    run.client().start();
    const std::string line = "プロキシ " + on(dead) + " につながりません（接続を断られました）";
    EXPECT_EQ(firstEvents(run, 3), (std::vector<std::string>{"connecting", line, "waiting"}));
    ASSERT_TRUE(run.client().proxyProblem().has_value());
    EXPECT_EQ(run.client().proxyProblem()->message, line);
    run.client().stop();
    const std::vector<std::string> events = run.events(5);
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events[events.size() - 2], "no problem");
    EXPECT_EQ(events.back(), "stopped");
}

}  // namespace
}  // namespace veltrimora::system_test
