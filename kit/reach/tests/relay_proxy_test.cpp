#include "kit/reach/relay_proxy.hpp"
#include "kit/reach/socks5.hpp"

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
    using Kind = RelayProxyProblem::Kind;
    const std::string longUser(256, 'u');
    const std::vector<std::pair<std::string, Kind>> settings = {
        {"socks4://proxy:1080", Kind::unsupportedScheme},
        {"https://proxy:443", Kind::unsupportedScheme},
        {"http://proxy:99999", Kind::unusableSetting},
        {"http://pro xy:1", Kind::unusableSetting},
        // More than the SOCKS5 user and password exchange can carry, or no user at all.
        {"socks5h://" + longUser + ":pw@proxy:1080", Kind::unusableSetting},
        {"socks5://:pw@proxy:1080", Kind::unusableSetting},
    };
    for (const auto& [url, kind] : settings) {
        try {
            RelayProxy::choose({{"https_proxy", url}}, true, "relay.example.jp", 443);
            ADD_FAILURE() << url << " was taken";
        } catch (const RelayProxyError& failure) {
            EXPECT_EQ(failure.problem().kind, kind) << url;
            EXPECT_EQ(std::string(failure.what()).find("pw"), std::string::npos) << url;
        }
    }
}

struct SocksChoiceCase {
    const char* name;
    const char* url;
    RelayProxy::Kind kind;
    const char* proxy;
    std::optional<std::string> user;
    std::string password;
};

class SocksChoice : public ::testing::TestWithParam<SocksChoiceCase> {};

TEST_P(SocksChoice, TakesTheKindAndTheUser) {
    const SocksChoiceCase& c = GetParam();
    const auto proxy = RelayProxy::choose({{"all_proxy", c.url}}, true, "relay.example.jp", 443);
    ASSERT_TRUE(proxy.has_value());
    EXPECT_EQ(proxy->kind, c.kind);
    EXPECT_EQ(proxy->name(), c.proxy);
    EXPECT_EQ(proxy->user, c.user);
    EXPECT_EQ(proxy->password, c.password);
    // The user goes in the SOCKS5 exchange, never in an HTTP header.
    EXPECT_EQ(proxy->authorization, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, SocksChoice,
    ::testing::Values(SocksChoiceCase{"Socks5", "socks5://gw:1081", RelayProxy::Kind::socks5,
                                      "gw:1081", std::nullopt, ""},
                      SocksChoiceCase{"Socks5hDefaultPort", "SOCKS5H://gw",
                                      RelayProxy::Kind::socks5h, "gw:1080", std::nullopt, ""},
                      SocksChoiceCase{"UserAndPasswordDecoded", "socks5h://a%40b:p%3Aw@[::1]:9050",
                                      RelayProxy::Kind::socks5h, "[::1]:9050", "a@b", "p:w"},
                      SocksChoiceCase{"UserWithoutPassword", "socks5://aya@gw:1080",
                                      RelayProxy::Kind::socks5, "gw:1080", "aya", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct SocksMessageCase {
    const char* name;
    std::string message;
    std::string bytes;
};

class SocksMessages : public ::testing::TestWithParam<SocksMessageCase> {};

TEST_P(SocksMessages, HoldTheFieldsInWireOrder) {
    EXPECT_EQ(GetParam().message, GetParam().bytes);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Wire, SocksMessages,
    ::testing::Values(
        SocksMessageCase{"GreetingWithoutUser", Socks5::greeting(false), "\x05\x01\x00"s},
        SocksMessageCase{"GreetingOffersBoth", Socks5::greeting(true), "\x05\x02\x00\x02"s},
        SocksMessageCase{"Password", Socks5::passwordRequest("aya", "pw"),
                         "\x01\x03"
                         "aya\x02pw"s},
        SocksMessageCase{"EmptyPassword", Socks5::passwordRequest("aya", ""),
                         "\x01\x03"
                         "aya\x00"s},
        SocksMessageCase{"ConnectByName", Socks5::connectRequest("relay.example.jp", 443),
                         "\x05\x01\x00\x03\x10relay.example.jp\x01\xbb"s},
        SocksMessageCase{"ConnectToIPv4", Socks5::connectRequest("192.0.2.7", 8443),
                         "\x05\x01\x00\x01\xc0\x00\x02\x07\x20\xfb"s},
        SocksMessageCase{
            "ConnectToIPv6", Socks5::connectRequest("2001:db8::1", 443),
            "\x05\x01\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x01\xbb"s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SocksMessages, RefuseWhatTheFieldsCannotCarry) {
    EXPECT_THROW(Socks5::connectRequest(std::string(256, 'a'), 443), std::invalid_argument);
    EXPECT_THROW(Socks5::passwordRequest("aya", std::string(256, 'p')), std::invalid_argument);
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
