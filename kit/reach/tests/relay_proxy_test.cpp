#include "kit/reach/relay_proxy.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace veltrimora {
namespace {

struct ExemptCase {
    const char* name;
    const char* noProxy;
    const char* host;
    std::uint16_t port;
    bool exempted;
};

class NoProxy : public ::testing::TestWithParam<ExemptCase> {};

TEST_P(NoProxy, MatchesHostsDomainsAndPorts) {
    const ExemptCase& c = GetParam();
    EXPECT_EQ(RelayProxy::exempted(c.noProxy, c.host, c.port), c.exempted);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, NoProxy,
    ::testing::Values(
        ExemptCase{"Everything", "*", "relay.example.jp", 443, true},
        ExemptCase{"SameHost", "relay.example.jp", "relay.example.jp", 443, true},
        ExemptCase{"HostIgnoresCase", "Relay.Example.JP", "relay.example.jp", 443, true},
        ExemptCase{"Subdomain", "example.jp", "relay.example.jp", 443, true},
        ExemptCase{"LeadingDot", ".example.jp", "relay.example.jp", 443, true},
        ExemptCase{"LeadingDotMatchesTheDomainItself", ".example.jp", "example.jp", 443, true},
        ExemptCase{"OnlyWholeLabels", "example.jp", "badexample.jp", 443, false},
        ExemptCase{"OtherHost", "intranet.local", "relay.example.jp", 443, false},
        ExemptCase{"InAListWithSpaces", "localhost, 10.0.0.1 ,example.jp", "relay.example.jp", 443,
                   true},
        ExemptCase{"Address", "127.0.0.1", "127.0.0.1", 8443, true},
        ExemptCase{"IPv6InBrackets", "[::1]:8443", "::1", 8443, true},
        ExemptCase{"IPv6Bare", "::1", "::1", 8443, true},
        ExemptCase{"SamePort", "relay.example.jp:443", "relay.example.jp", 443, true},
        ExemptCase{"OtherPort", "relay.example.jp:8443", "relay.example.jp", 443, false},
        ExemptCase{"Empty", "", "relay.example.jp", 443, false},
        ExemptCase{"OnlySeparators", " , ,", "relay.example.jp", 443, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChoiceCase {
    const char* name;
    RelayProxy::Variables variables;
    bool secure;
    std::optional<std::string> proxy;  // its name, or nothing for a direct connection
    std::optional<std::string> authorization;
};

class ProxyChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ProxyChoice, FollowsTheEnvironment) {
    const ChoiceCase& c = GetParam();
    const auto proxy = RelayProxy::choose(c.variables, c.secure, "relay.example.jp", 443);
    ASSERT_EQ(proxy.has_value(), c.proxy.has_value());
    if (!proxy) return;
    EXPECT_EQ(proxy->name(), *c.proxy);
    EXPECT_EQ(proxy->authorization, c.authorization);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, ProxyChoice,
    ::testing::Values(
        ChoiceCase{"Nothing", {}, true, std::nullopt, std::nullopt},
        ChoiceCase{"HttpsProxy",
                   {{"https_proxy", "http://proxy.corp:3128"}},
                   true,
                   "proxy.corp:3128",
                   std::nullopt},
        ChoiceCase{"LowerCaseFirst",
                   {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}},
                   true,
                   "a:1",
                   std::nullopt},
        ChoiceCase{"UpperCase", {{"HTTPS_PROXY", "http://b:2"}}, true, "b:2", std::nullopt},
        ChoiceCase{"HttpsBeforeAll",
                   {{"ALL_PROXY", "http://all:1"}, {"HTTPS_PROXY", "http://https:2"}},
                   true,
                   "https:2",
                   std::nullopt},
        ChoiceCase{"AllProxy", {{"all_proxy", "http://all:1"}}, true, "all:1", std::nullopt},
        ChoiceCase{"EmptyIsUnset",
                   {{"https_proxy", ""}, {"ALL_PROXY", "http://all:1"}},
                   true,
                   "all:1",
                   std::nullopt},
        ChoiceCase{"DefaultPortAndNoScheme",
                   {{"https_proxy", "proxy.corp"}},
                   true,
                   "proxy.corp:1080",
                   std::nullopt},
        ChoiceCase{"IPv6Proxy",
                   {{"https_proxy", "http://[fd00::1]:8080/"}},
                   true,
                   "[fd00::1]:8080",
                   std::nullopt},
        ChoiceCase{"UserAndPassword",
                   {{"https_proxy", "http://aya:s3cr3t@proxy:8080"}},
                   true,
                   "proxy:8080",
                   "Basic YXlhOnMzY3IzdA=="},
        ChoiceCase{"PercentDecoded",
                   {{"https_proxy", "http://a%40b:p%3Aw@proxy:8080"}},
                   true,
                   "proxy:8080",
                   "Basic YUBiOnA6dw=="},
        ChoiceCase{"UserWithoutPassword",
                   {{"https_proxy", "http://aya@proxy:8080"}},
                   true,
                   "proxy:8080",
                   "Basic YXlhOg=="},
        ChoiceCase{"NoProxyMatches",
                   {{"https_proxy", "http://proxy:1"}, {"no_proxy", ".example.jp"}},
                   true,
                   std::nullopt,
                   std::nullopt},
        ChoiceCase{"UpperCaseNoProxy",
                   {{"https_proxy", "http://proxy:1"}, {"NO_PROXY", "relay.example.jp"}},
                   true,
                   std::nullopt,
                   std::nullopt},
        // Plain ws goes only to the machine itself, never through a proxy.
        ChoiceCase{"PlainWebSocket",
                   {{"https_proxy", "http://proxy:1"},
                    {"all_proxy", "http://proxy:1"},
                    {"http_proxy", "http://proxy:1"}},
                   false,
                   std::nullopt,
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyChoice, AnUnusableSettingIsAnErrorNotADirectConnection) {
    for (const char* url :
         {"socks5://proxy:1080", "https://proxy:443", "http://proxy:99999", "http://pro xy:1"}) {
        EXPECT_THROW(RelayProxy::choose({{"https_proxy", url}}, true, "relay.example.jp", 443),
                     std::invalid_argument)
            << url;
    }
}

TEST(RelayProxy, ConnectRequestNamesTheTargetAndCarriesTheCredentials) {
    RelayProxy proxy = RelayProxy::parse("http://aya:s3cr3t@proxy:8080");
    EXPECT_EQ(proxy.connectRequest("relay.example.jp", 443),
              "CONNECT relay.example.jp:443 HTTP/1.1\r\nHost: relay.example.jp:443\r\n"
              "Proxy-Authorization: Basic YXlhOnMzY3IzdA==\r\n\r\n");
    EXPECT_EQ(RelayProxy::parse("proxy:8080").connectRequest("::1", 8443),
              "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n");
    // The password never shows in the proxy's name, which failure messages carry.
    EXPECT_EQ(proxy.name().find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace veltrimora
