#include "kit/reach/url_parts.hpp"

#include <gtest/gtest.h>

namespace veltrimora {
namespace {

using Text = std::optional<std::string>;

struct SplitCase {
    const char* text;
    URLParts parts;
};

void PrintTo(const SplitCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class URLPartsSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(URLPartsSplitTest, SplitsAndBuildsBackTheSameText) {
    std::optional<URLParts> parts = URLParts::parse(GetParam().text);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(*parts, GetParam().parts);
    EXPECT_EQ(parts->text(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, URLPartsSplitTest,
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

TEST(URLPartsRefuses, CharactersTheSyntaxDoesNotAllow) {
    for (const char* text :
         {"wss://h /x", "wss://h/x\n", "wss://h/<x>", "wss://h/%4", "wss://h/%g0", "wss://a@b@h/",
          "wss://h:12a/", "wss://h:99999/", "wss://[::1", "wss://[h]/", "wss://[::1]x/",
          "1wss://h/", "a:b/c:d?#x#y", "wss://h/\xc3\xa9", "w s://h/"}) {
        EXPECT_EQ(URLParts::parse(text), std::nullopt) << text;
    }
}

TEST(URLPartsText, RefusesPartsThatFormNoURL) {
    URLParts userWithoutHost;
    userWithoutHost.user = "u";
    EXPECT_EQ(userWithoutHost.text(), std::nullopt);
    URLParts pathLooksLikeAuthority;
    pathLooksLikeAuthority.scheme = "https";
    pathLooksLikeAuthority.path = "//x";
    EXPECT_EQ(pathLooksLikeAuthority.text(), std::nullopt);
    URLParts relativeHostPath;
    relativeHostPath.host = "h";
    relativeHostPath.path = "x";
    EXPECT_EQ(relativeHostPath.text(), std::nullopt);
    URLParts colonInFirstSegment;
    colonInFirstSegment.path = "a:b";
    EXPECT_EQ(colonInFirstSegment.text(), std::nullopt);
}

}  // namespace
}  // namespace veltrimora
