/*
 * Runs tables of method, path and query through ForwardPolicy::check and compares the denial, or
 * its absence, with the expected one. The cases pin down which part is judged first, the exact
 * form of each part and the length limits at their edges. Two plain tests then cover what the
 * tables do not call directly: the text codes of the denials, and the escape check in its strict
 * and lenient modes. The policy is called through static functions with no shared state, so cases
 * can be added or reordered freely.
 */
#include <gtest/gtest.h>

#include "kit/api/forward_policy.hpp"

namespace veltrimora {
namespace {

using ForwardPolicy::Denial;

struct PolicyCase {
    std::string method;
    std::string path;
    // An absent query and an empty one are separate inputs, though both are allowed.
    std::optional<std::string> query;
    // Empty when the request is allowed.
    std::optional<Denial> expected;
};

// Lets GoogleTest print a failing case as a request, such as "GET /api/v1/x?a=1". An empty query
// still shows its "?", an absent one does not.
std::ostream& operator<<(std::ostream& os, const PolicyCase& c) {
    return os << c.method << " " << c.path << (c.query ? "?" + *c.query : "");
}

class ForwardPolicyCheck : public ::testing::TestWithParam<PolicyCase> {};
// Only the first failing part is reported: PUT of /etc/passwd with query "#" is wrong three times
// and gives the method denial, while GET of the same gives the path denial.
TEST_P(ForwardPolicyCheck, DecidesInTheOrderMethodPathQuery) {
    const auto& c = GetParam();
    // Assigned only when there is a query, so that absent does not turn into empty. The view
    // points into the parameter, which outlives the call.
    std::optional<std::string_view> query;
    if (c.query) query = *c.query;
    EXPECT_EQ(ForwardPolicy::check(c.method, c.path, query), c.expected);
}

PolicyCase allowed(std::string method, std::string path,
                   std::optional<std::string> query = std::nullopt) {
    return {std::move(method), std::move(path), std::move(query), std::nullopt};
}
// The denial comes first so that the query can stay optional at the end.
PolicyCase denied(Denial d, std::string method, std::string path,
                  std::optional<std::string> query = std::nullopt) {
    return {std::move(method), std::move(path), std::move(query), d};
}

// Methods must match exactly, including case and trailing spaces.
INSTANTIATE_TEST_SUITE_P(Methods, ForwardPolicyCheck,
                         ::testing::Values(allowed("GET", "/api/v1/status"),
                                           allowed("POST", "/api/v1/status"),
                                           denied(Denial::method, "get", "/api/v1/status"),
                                           denied(Denial::method, "PUT", "/api/v1/status"),
                                           denied(Denial::method, "DELETE", "/api/v1/status"),
                                           denied(Denial::method, "OPTIONS", "/api/v1/status"),
                                           denied(Denial::method, "", "/api/v1/status"),
                                           denied(Denial::method, "GET ", "/api/v1/status"),
                                           denied(Denial::method, "PUT", "/etc/passwd", "#"),
                                           denied(Denial::path, "GET", "/etc/passwd", "#")));

// The prefix needs its final slash: "/api/v1/" passes and "/api/v1" does not. Rules on dots and on
// "pair" apply to whole segments, so "..c" and "pairing" pass while ".." and "pair/confirm" fail.
// One trailing slash is fine, an empty segment is not. The path with a NUL byte gives its length,
// 8 for the prefix plus 3, because a plain literal would stop at the NUL and test the allowed path
// "/api/v1/a".
INSTANTIATE_TEST_SUITE_P(
    Paths, ForwardPolicyCheck,
    ::testing::Values(
        allowed("GET", "/api/v1/"), allowed("GET", "/api/v1/a/"), allowed("GET", "/api/v1/pairing"),
        allowed("GET", "/api/v1/a%20b"), allowed("GET", "/api/v1/a.b/..c/.d./~x"),
        allowed("GET", "/api/v1/sessions/abc-123_X:y@z!$&'()*+,;="),
        allowed("GET", "/api/v1/stream"), denied(Denial::path, "GET", "/api/v1"),
        denied(Denial::path, "GET", "/status"), denied(Denial::path, "GET", ""),
        denied(Denial::path, "GET", "api/v1/x"), denied(Denial::path, "GET", "/API/v1/x"),
        denied(Denial::path, "GET", "//api/v1/x"), denied(Denial::path, "GET", "/api/v1/pair"),
        denied(Denial::path, "GET", "/api/v1/pair/"),
        denied(Denial::path, "POST", "/api/v1/pair/confirm"),
        denied(Denial::path, "GET", "/api/v1/a/../b"), denied(Denial::path, "GET", "/api/v1/.."),
        denied(Denial::path, "GET", "/api/v1/./a"), denied(Denial::path, "GET", "/api/v1/a/."),
        denied(Denial::path, "GET", "/api/v1/a//b"), denied(Denial::path, "GET", "/api/v1//"),
        denied(Denial::path, "GET", "/api/v1/%2e%2e/x"), denied(Denial::path, "GET", "/api/v1/%2E"),
        denied(Denial::path, "GET", "/api/v1/a%2Fb"), denied(Denial::path, "GET", "/api/v1/a%2fb"),
        denied(Denial::path, "GET", "/api/v1/a%5Cb"), denied(Denial::path, "GET", "/api/v1/a%5cb"),
        denied(Denial::path, "GET", "/api/v1/a%00"), denied(Denial::path, "GET", "/api/v1/a%4"),
        denied(Denial::path, "GET", "/api/v1/a%"), denied(Denial::path, "GET", "/api/v1/a%zz"),
        denied(Denial::path, "GET", "/api/v1/a%g0"),
        // The hub decodes escapes before routing: an escaped letter cannot reach its pairing
        // path, while other escaped letters go through as sent.
        denied(Denial::path, "GET", "/api/v1/p%61ir"),
        denied(Denial::path, "POST", "/api/v1/%70air/confirm"),
        denied(Denial::path, "POST", "/api/v1/pai%72/"), allowed("GET", "/api/v1/p%61iring"),
        allowed("GET", "/api/v1/st%72eam"), denied(Denial::path, "GET", "/api/v1/a b"),
        denied(Denial::path, "GET", "/api/v1/a#b"), denied(Denial::path, "GET", "/api/v1/a?b"),
        denied(Denial::path, "GET", "/api/v1/a\\b"),
        denied(Denial::path, "GET", "/api/v1/caf\xc3\xa9"),
        denied(Denial::path, "GET", std::string("/api/v1/a\0b", 11)),
        denied(Denial::path, "GET", "/api/v1/a\tb"), denied(Denial::path, "GET", "/api/v1/a\"b")));

const std::string longPathPrefix = "/api/v1/";
// The prefix has 8 characters, so 2040 letters fill the path to exactly 2048.
const std::string path2048 = longPathPrefix + std::string(2048 - longPathPrefix.size(), 'a');

// Both limits are inclusive: a path of 2048 passes and 2049 fails, a query of 8192 passes and 8193
// fails.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ForwardPolicyCheck,
    ::testing::Values(allowed("GET", path2048), denied(Denial::path, "GET", path2048 + "a"),
                      allowed("GET", "/api/v1/x", std::string(8192, 'q')),
                      denied(Denial::query, "GET", "/api/v1/x", std::string(8193, 'q'))));

// Queries are looser than paths: "../", a further "?" and escaped dots, slashes and backslashes
// all pass. NUL escapes, broken escapes and raw spaces, "#", brackets or non-ASCII bytes fail. So
// does a raw line break, which in an HTTP request would start a new header line.
INSTANTIATE_TEST_SUITE_P(Queries, ForwardPolicyCheck,
                         ::testing::Values(allowed("GET", "/api/v1/x", "a=1&b=%2F&c=?"),
                                           allowed("GET", "/api/v1/x", ""),
                                           allowed("GET", "/api/v1/x"),
                                           allowed("GET", "/api/v1/x", "p=../../etc"),
                                           allowed("GET", "/api/v1/x", "a=%2e%5C%2f"),
                                           denied(Denial::query, "GET", "/api/v1/x", "a=%00"),
                                           denied(Denial::query, "GET", "/api/v1/x", "a=%0"),
                                           denied(Denial::query, "GET", "/api/v1/x", "a=%x1"),
                                           denied(Denial::query, "GET", "/api/v1/x", "a b"),
                                           denied(Denial::query, "GET", "/api/v1/x", "a#b"),
                                           denied(Denial::query, "GET", "/api/v1/x", "a=\xc3\xa9"),
                                           denied(Denial::query, "GET", "/api/v1/x", "a=\r\nX: y"),
                                           denied(Denial::query, "GET", "/api/v1/x", "a=[1]")));

TEST(ForwardPolicyDenial, RawValuesAreTheServiceErrorCodes) {
    EXPECT_EQ(ForwardPolicy::rawValue(Denial::method), "method_not_allowed");
    EXPECT_EQ(ForwardPolicy::rawValue(Denial::path), "path_not_allowed");
    EXPECT_EQ(ForwardPolicy::rawValue(Denial::query), "bad_query");
    // Every denial must survive the way to text and back.
    for (Denial d : {Denial::method, Denial::path, Denial::query}) {
        EXPECT_EQ(ForwardPolicy::denialFromRawValue(ForwardPolicy::rawValue(d)), d);
    }
    // Reading a code back is case-sensitive, and unknown text gives no denial.
    EXPECT_EQ(ForwardPolicy::denialFromRawValue("Bad_Query"), std::nullopt);
    EXPECT_EQ(ForwardPolicy::denialFromRawValue(""), std::nullopt);
}

// The second argument is the strict flag. It adds the refusal of an escaped dot, as "%2e" shows by
// passing without it and failing with it. A NUL escape or fewer than two hex digits after "%"
// fails even without it.
TEST(ForwardPolicyEscapes, StrictOnlyAddsDotAndSeparators) {
    EXPECT_TRUE(ForwardPolicy::escapesValid("", true));
    EXPECT_TRUE(ForwardPolicy::escapesValid("%2e%2F%5c", false));
    EXPECT_FALSE(ForwardPolicy::escapesValid("%2e", true));
    EXPECT_TRUE(ForwardPolicy::escapesValid("%41%ff%7E", true));
    EXPECT_FALSE(ForwardPolicy::escapesValid("%00", false));
    EXPECT_FALSE(ForwardPolicy::escapesValid("ab%", false));
    EXPECT_FALSE(ForwardPolicy::escapesValid("ab%4", false));
    // Each escape is read from its own "%": "%%41" has a "%" followed by "%4".
    EXPECT_FALSE(ForwardPolicy::escapesValid("%%41", false));
}

}  // namespace
}  // namespace veltrimora
