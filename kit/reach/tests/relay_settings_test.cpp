#include "kit/reach/relay_settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "e2e/url_components.hpp"
#include "kit/support/private_file.hpp"
#include "kit/support/user_settings.hpp"

namespace veltrimora {
namespace {

namespace fs = std::filesystem;

struct ParseCase {
    const char* text;
    const char* accepted;  // nullptr: refused
};

void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class RelayParseURLTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RelayParseURLTest, AcceptsOnlyUsableRelayAddresses) {
    std::optional<std::string> parsed = RelaySettings::parseURL(GetParam().text);
    if (GetParam().accepted) {
        EXPECT_EQ(parsed, std::optional<std::string>(GetParam().accepted));
    } else {
        EXPECT_EQ(parsed, std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayParseURLTest,
    ::testing::Values(
        ParseCase{"wss://relay.example.org/hub", "wss://relay.example.org/hub"},
        ParseCase{" \t wss://relay.example.org/hub\t ", "wss://relay.example.org/hub"},
        // Pasted with a no-break space, an ideographic space or a narrow no-break space.
        ParseCase{"\xC2\xA0wss://relay.example.org/hub\xE3\x80\x80", "wss://relay.example.org/hub"},
        ParseCase{"wss://relay.example.org/hub\xE2\x80\xAF", "wss://relay.example.org/hub"},
        ParseCase{"WSS://relay.example.org/hub", "wss://relay.example.org/hub"},
        ParseCase{"wss://Relay.Example.ORG/hub", "wss://Relay.Example.ORG/hub"},
        ParseCase{"wss://relay.example.org:8443/a/b/hub/", "wss://relay.example.org:8443/a/b/hub/"},
        ParseCase{"wss://relay.example.org", "wss://relay.example.org"},
        ParseCase{"wss://10.1.2.3:9/x%20y", "wss://10.1.2.3:9/x%20y"},
        ParseCase{"ws://localhost:9000/hub", "ws://localhost:9000/hub"},
        ParseCase{"ws://LOCALHOST:9000/hub", "ws://LOCALHOST:9000/hub"},
        ParseCase{"ws://127.0.0.1/hub", "ws://127.0.0.1/hub"},
        ParseCase{"ws://[::1]:9000/hub", "ws://[::1]:9000/hub"},
        ParseCase{"Ws://[::1]/hub", "ws://[::1]/hub"},
        // plain ws leaves the machine only in the clear
        ParseCase{"ws://relay.example.org/hub", nullptr}, ParseCase{"ws://127.0.0.2/hub", nullptr},
        ParseCase{"ws://[::2]/hub", nullptr}, ParseCase{"ws://localhost.example.org/hub", nullptr},
        ParseCase{"https://relay.example.org/hub", nullptr},
        ParseCase{"http://127.0.0.1/hub", nullptr},
        // credentials, queries and fragments, even empty ones
        ParseCase{"wss://user@relay.example.org/hub", nullptr},
        ParseCase{"wss://user:secret@relay.example.org/hub", nullptr},
        ParseCase{"wss://@relay.example.org/hub", nullptr},
        ParseCase{"wss://relay.example.org/hub?x=1", nullptr},
        ParseCase{"wss://relay.example.org/hub?", nullptr},
        ParseCase{"wss://relay.example.org/hub#top", nullptr},
        ParseCase{"wss://relay.example.org/hub#", nullptr},
        // no host, no scheme, not a URL at all
        ParseCase{"wss:///hub", nullptr}, ParseCase{"wss:relay.example.org/hub", nullptr},
        ParseCase{"//relay.example.org/hub", nullptr}, ParseCase{"relay.example.org", nullptr},
        ParseCase{"", nullptr}, ParseCase{"   ", nullptr}, ParseCase{"\t", nullptr},
        ParseCase{"wss://relay.example.org/hub\n", nullptr},
        ParseCase{"\nwss://relay.example.org/hub", nullptr},
        ParseCase{"wss://relay.example.org/hub\xE2\x80\xA8", nullptr},  // line separator
        ParseCase{"\xE2\x80\x8Bwss://relay.example.org/hub", nullptr},  // zero-width space
        ParseCase{"wss://relay example.org/hub", nullptr},
        ParseCase{"wss://relay.example.org/h ub", nullptr},
        ParseCase{"wss://relay.example.org:port/hub", nullptr},
        ParseCase{"wss://relay.example.org:65536/hub", nullptr},
        ParseCase{"wss://[::1/hub", nullptr},
        ParseCase{"wss://r\xc3\xa9lay.example.org/hub", nullptr},
        ParseCase{"wss://relay.example.org/%zz", nullptr}));

struct WebBaseCase {
    const char* relay;
    const char* web;
};

void PrintTo(const WebBaseCase& c, std::ostream* out) {
    *out << '"' << c.relay << '"';
}

class RelayWebBaseTest : public ::testing::TestWithParam<WebBaseCase> {};

TEST_P(RelayWebBaseTest, DerivesTheWebAddress) {
    EXPECT_EQ(RelaySettings::webBaseURL(GetParam().relay), GetParam().web);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayWebBaseTest,
    ::testing::Values(
        WebBaseCase{"wss://relay.example.org/hub", "https://relay.example.org"},
        WebBaseCase{"wss://relay.example.org/hub/hub", "https://relay.example.org/hub"},
        WebBaseCase{"wss://relay.example.org/x//", "https://relay.example.org/x"},
        WebBaseCase{"wss://relay.example.org/relay/hub/", "https://relay.example.org/relay/hub"},
        WebBaseCase{"wss://relay.example.org/", "https://relay.example.org"},
        WebBaseCase{"wss://relay.example.org", "https://relay.example.org"},
        WebBaseCase{"wss://relay.example.org:8443/hub", "https://relay.example.org:8443"},
        WebBaseCase{"ws://localhost:9000/hub", "http://localhost:9000"},
        WebBaseCase{"ws://127.0.0.1:8080/hub", "http://127.0.0.1:8080"},
        WebBaseCase{"WS://[::1]:8080/hub", "http://[::1]:8080"},
        WebBaseCase{"ftp://files.example.org/hub", "https://files.example.org"},
        WebBaseCase{"//relay.example.org/hub", "https://relay.example.org"}));

TEST(RelayWebBase, TextThatIsNoURLGivesTheDefault) {
    EXPECT_EQ(RelaySettings::webBaseURL("wss://bad host/hub"), RelaySettings::defaultWebBase());
    EXPECT_EQ(RelaySettings::webBaseURL("wss://[nope/hub"), RelaySettings::defaultWebBase());
}

TEST(RelayDefaults, BuiltInURLIsASecureRelayAddressWhoseWebBaseIsTheDefault) {
    const std::string& url = RelaySettings::defaultURL();
    std::optional<URLComponents> parts = URLComponents::parse(url);
    ASSERT_TRUE(parts.has_value()) << url;
    EXPECT_EQ(parts->scheme, "wss");
    EXPECT_EQ(parts->path, "/hub");
    EXPECT_FALSE(parts->query.has_value());
    EXPECT_EQ(RelaySettings::parseURL(url), url);
    EXPECT_EQ(RelaySettings::defaultWebBase(), "https://" + url.substr(6, url.size() - 10));
    EXPECT_EQ(RelaySettings::webBaseURL(url), RelaySettings::defaultWebBase());
}

class RelayResolvedURLTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/relay-settings-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string resolvedWith(const std::string& fileText) {
        PrivateFile::writeAtomically(root / "settings.json", toBytes(fileText));
        UserSettings settings(root / "settings.json");
        return RelaySettings::resolvedURL(settings);
    }
    fs::path root;
};

TEST_F(RelayResolvedURLTest, UsesAnAcceptedStoredValue) {
    EXPECT_EQ(resolvedWith(R"({"relayURL":" ws://127.0.0.1:9000/hub "})"),
              "ws://127.0.0.1:9000/hub");
}

TEST_F(RelayResolvedURLTest, FallsBackSilentlyToTheBuiltInURL) {
    UserSettings missing(root / "none" / "settings.json");
    EXPECT_EQ(RelaySettings::resolvedURL(missing), RelaySettings::defaultURL());
    for (const char* text : {R"({})", R"({"relayURL":"ws://relay.example.org/hub"})",
                             R"({"relayURL":"https://relay.example.org"})", R"({"relayURL":""})",
                             R"({"relayURL":42})", R"({"relayURL":null})", "not json", "[]"}) {
        EXPECT_EQ(resolvedWith(text), RelaySettings::defaultURL()) << text;
    }
}

TEST_F(RelayResolvedURLTest, NeverWritesTheSettingsFile) {
    const std::string text = R"({"relayURL":"wss://relay.example.org/hub?"})";
    EXPECT_EQ(resolvedWith(text), RelaySettings::defaultURL());
    EXPECT_EQ(toString(PrivateFile::read(root / "settings.json").bytes), text);
}

}  // namespace
}  // namespace veltrimora
