/*
 * Checks that URL text splits into the expected parts and that text() writes the same text back
 * from them. Two tables drive this: one compares the parts under the default host rule, the other
 * runs its texts under both host rules. Plain tests beside them cover input that parse() must
 * refuse, sets of parts that text() must refuse, and asciiLower().
 */
#include "e2e/url_components.hpp"

#include <gtest/gtest.h>

namespace veltrimora {
namespace {

using Text = std::optional<std::string>;

struct SplitCase {
    const char* text;
    // Parts stand in the order scheme, user, password, host, port, path, query, fragment. For the
    // optional ones {} means absent and "" means present but empty, and the comparison tells the
    // two apart.
    URLComponents parts;
};

void PrintTo(const SplitCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class URLComponentsSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(URLComponentsSplitTest, SplitsAndBuildsBackTheSameText) {
    std::optional<URLComponents> parts = URLComponents::parse(GetParam().text);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(*parts, GetParam().parts);
    EXPECT_EQ(parts->text(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, URLComponentsSplitTest,
    ::testing::Values(
        SplitCase{"wss://u:p@h.example:443/a/b?q=1&r#f",
                  {"wss", "u", "p", "h.example", "443", "/a/b", "q=1&r", "f"}},
        SplitCase{"ws://[::1]:9000/hub", {"ws", {}, {}, "::1", "9000", "/hub", {}, {}}},
        SplitCase{"wss://@h/x?#", {"wss", "", {}, "h", {}, "/x", "", ""}},
        SplitCase{"wss:///hub", {"wss", {}, {}, "", {}, "/hub", {}, {}}},
        SplitCase{"mailto:a@b.example", {"mailto", {}, {}, {}, {}, "a@b.example", {}, {}}},
        SplitCase{"//h/p", {{}, {}, {}, "h", {}, "/p", {}, {}}},
        SplitCase{"a/b:c", {{}, {}, {}, {}, {}, "a/b:c", {}, {}}}, SplitCase{"", {}},
        SplitCase{"/h/%41b", {{}, {}, {}, {}, {}, "/h/%41b", {}, {}}}));

TEST(URLComponentsRefuses, CharactersTheSyntaxDoesNotAllow) {
    // Two of these fail in a less obvious place. "1wss" starts with a digit, so it is no scheme,
    // and its colon then sits in the first segment of a relative path. In "a:b/c:d?#x#y" the first
    // "#" starts the fragment, which may not hold the second.
    for (const char* text :
         {"wss://h /x", "wss://h/x\n", "wss://h/<x>", "wss://h/%4", "wss://h/%g0", "wss://a@b@h/",
          "wss://h:12a/", "wss://h:99999/", "wss://[::1", "wss://[h]/", "wss://[::1]x/",
          "1wss://h/", "a:b/c:d?#x#y", "wss://h/\xc3\xa9", "w s://h/"}) {
        EXPECT_EQ(URLComponents::parse(text), std::nullopt) << text;
    }
}

TEST(URLComponentsText, RefusesPartsThatFormNoURL) {
    URLComponents userWithoutHost;
    userWithoutHost.user = "u";
    EXPECT_EQ(userWithoutHost.text(), std::nullopt);
    URLComponents pathLooksLikeAuthority;
    pathLooksLikeAuthority.scheme = "https";
    pathLooksLikeAuthority.path = "//x";
    EXPECT_EQ(pathLooksLikeAuthority.text(), std::nullopt);
    URLComponents relativeHostPath;
    relativeHostPath.host = "h";
    // Host and path would run together as "//hx", which names another host.
    relativeHostPath.path = "x";
    EXPECT_EQ(relativeHostPath.text(), std::nullopt);
    URLComponents colonInFirstSegment;
    colonInFirstSegment.path = "a:b";
    EXPECT_EQ(colonInFirstSegment.text(), std::nullopt);
}

struct RuleCase {
    const char* text;
    bool address;  // accepted under URLHostRule::address
    bool syntax;   // accepted under URLHostRule::syntax
};

void PrintTo(const RuleCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class URLHostRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(URLHostRuleTest, DecidesWhichLiteralsAndPortsPass) {
    const RuleCase& c = GetParam();
    EXPECT_EQ(URLComponents::parse(c.text, URLHostRule::address).has_value(), c.address);
    std::optional<URLComponents> parts = URLComponents::parse(c.text, URLHostRule::syntax);
    ASSERT_EQ(parts.has_value(), c.syntax);
    if (parts) {
        EXPECT_EQ(parts->text(), c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, URLHostRuleTest,
    ::testing::Values(
        RuleCase{"http://h:65535/", true, true}, RuleCase{"http://h:65536/", false, true},
        RuleCase{"http://h:99999999999999999999/", false, true},
        RuleCase{"http://[::ffff:10.0.0.1]/", true, true},
        RuleCase{"http://[fe80::1%25en0]:80/", false, true},
        RuleCase{"http://[v1.fe:x]/", false, true},
        // Without a ":" the brackets could not be told apart from a name.
        RuleCase{"veltrimora://[pair]?code=1", false, false}, RuleCase{"http://[]/", false, false},
        RuleCase{"http://[::1]x/", false, false}, RuleCase{"http://[::1]:8x/", false, false}));

TEST(AsciiLower, LeavesAllButASCIILettersAlone) {
    // The bytes \xc3\x89 are one UTF-8 letter that has a lower-case form, yet they must come out
    // as they went in.
    EXPECT_EQ(asciiLower("WsS://Ab-Z09[\xc3\x89]"), "wss://ab-z09[\xc3\x89]");
}

}  // namespace
}  // namespace veltrimora
