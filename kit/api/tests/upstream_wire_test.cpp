/*
 * Checks, without any network, how a request for the hub is turned into what goes on the wire.
 * makeUpstreamWire gets the request and two functions, for the base address and the token, and
 * returns the host, port, target, headers and body, or throws UpstreamError before anything could
 * be sent. The request's parts are joined to the base as text, so many cases make sure that a path
 * cannot alter the address. The text of the head and parseURL are tested separately, on values
 * written by hand.
 */
#include "kit/api/upstream_wire.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace veltrimora {
namespace {

// No query and an empty query are different values here, though both must give a target without a
// question mark.
UpstreamRequest get(std::string path, std::optional<std::string> query = std::nullopt) {
    return {"GET", std::move(path), std::move(query), std::nullopt, std::nullopt, {}};
}

// The base and the token are wrapped in functions because makeUpstreamWire asks for them itself,
// the token first.
UpstreamWire build(const UpstreamRequest& r, std::string base = "http://127.0.0.1:47810",
                   std::optional<std::string> token = "tok") {
    return makeUpstreamWire(
        r, [base] { return base; }, [token] { return token; });
}

struct TargetCase {
    const char* name;
    std::string base;
    UpstreamRequest request;
    std::string target;
};

class UpstreamTargets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(UpstreamTargets, JoinsBasePathAndQuery) {
    const auto wire = build(GetParam().request, GetParam().base);
    EXPECT_EQ(wire.target, GetParam().target);
    // The same in every row: neither slashes after the base nor anything in the path or query may
    // change where the request goes.
    EXPECT_EQ(wire.host, "127.0.0.1");
    EXPECT_EQ(wire.port, 47810);
    EXPECT_EQ(wire.hostHeader, "127.0.0.1:47810");
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpstreamTargets,
    ::testing::Values(
        TargetCase{"plain", "http://127.0.0.1:47810", get("/api/v1/status"), "/api/v1/status"},
        TargetCase{"one_trailing_slash", "http://127.0.0.1:47810/", get("/api/v1/a"), "/api/v1/a"},
        TargetCase{"many_trailing_slashes", "http://127.0.0.1:47810///", get("/api/v1/a"),
                   "/api/v1/a"},
        TargetCase{"empty_query_adds_nothing", "http://127.0.0.1:47810", get("/api/v1/a", ""),
                   "/api/v1/a"},
        TargetCase{"query_as_given", "http://127.0.0.1:47810", get("/api/v1/a", "b=%2F&c=?"),
                   "/api/v1/a?b=%2F&c=?"},
        TargetCase{"escapes_kept", "http://127.0.0.1:47810", get("/api/v1/a%20b"),
                   "/api/v1/a%20b"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    UpstreamRequest request;
};

class UpstreamBadURL : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(UpstreamBadURL, RefusesBeforeSending) {
    try {
        // The result is dropped, since a refusal shows only as an exception.
        build(GetParam().request);
        FAIL() << "expected badURL";
    } catch (const UpstreamError& e) {
        EXPECT_EQ(e.kind(), UpstreamError::Case::badURL);
    }
}

// Put straight after the base, "0/api/v1/a" would turn port 47810 into 478100, and
// "@evil.example/x" would make the real host and port mere user information before another host. A
// space would split the request line, in the method as well as in the path, and a line break would
// begin a header of its own. "%4" lacks its second hex digit.
INSTANTIATE_TEST_SUITE_P(
    Table, UpstreamBadURL,
    ::testing::Values(RefusalCase{"path_lengthens_port", get("0/api/v1/a")},
                      RefusalCase{"path_changes_port", get(":1/x")},
                      RefusalCase{"path_adds_userinfo_host", get("@evil.example/x")},
                      RefusalCase{"path_with_space", get("/api/v1/a b")},
                      RefusalCase{"path_with_newline", get("/api/v1/a\r\nX: y")},
                      RefusalCase{"query_with_space", get("/api/v1/a", "a b")},
                      RefusalCase{"broken_escape", get("/api/v1/a%4")},
                      RefusalCase{
                          "method_with_space",
                          {"GET /x", "/api/v1/a", std::nullopt, std::nullopt, std::nullopt, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpstreamWire, MissingOrEmptyTokenFailsBeforeTheBaseIsAsked) {
    // A missing token and an empty one must fail alike, as an empty one would send a bearer header
    // with nothing in it.
    for (const std::optional<std::string>& token :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        // Set by the base function below, so the test can tell whether it was called at all before
        // the error.
        bool baseAsked = false;
        try {
            makeUpstreamWire(
                get("/api/v1/a"),
                [&] {
                    baseAsked = true;
                    return std::string("http://127.0.0.1:1");
                },
                [&] { return token; });
            FAIL() << "expected noToken";
        } catch (const UpstreamError& e) {
            EXPECT_EQ(e.kind(), UpstreamError::Case::noToken);
        }
        EXPECT_FALSE(baseAsked);
    }
}

TEST(UpstreamWire, KeepsOnlyForwardableHeadersLastValueWinsThenSetsItsOwn) {
    UpstreamRequest r = get("/api/v1/a");
    // Of the two X-Machine values the later one, "two", stays. Cookie and Host are dropped, and so
    // is the X-Filename whose value holds a line break, which would otherwise add a header line.
    // The caller's Authorization gives way to the one built from the token.
    r.headers = {{"x-language", "ja"},      {"Cookie", "a=1"},    {"X-Machine", "one"},
                 {"Authorization", "evil"}, {"X-Machine", "two"}, {"X-Filename", "a\r\nX-Evil: 1"},
                 {"Host", "evil.example"}};
    r.contentType = "application/json";
    const auto wire = build(r);
    // x-language keeps the spelling the caller used. The last three entries are set by
    // makeUpstreamWire, the Content-Type from the request's own field.
    const HTTPHeaders expected = {{"x-language", "ja"},
                                  {"X-Machine", "two"},
                                  {"Authorization", "Bearer tok"},
                                  {"Accept-Encoding", "identity"},
                                  {"Content-Type", "application/json"}};
    EXPECT_EQ(wire.headers, expected);
}

TEST(UpstreamWire, BodyGoesWithEveryMethodButExactlyGET) {
    struct Case {
        std::string method;
        bool sent;
    };
    // The method is compared with its case: "get" is not GET, so its body is sent.
    for (const auto& c : {Case{"GET", false}, Case{"POST", true}, Case{"get", true}}) {
        UpstreamRequest r = get("/api/v1/a");
        r.method = c.method;
        r.body = toBytes("{}");
        EXPECT_EQ(build(r).body.has_value(), c.sent) << c.method;
    }
}

// The head as the hub reads it: the length is told for every body, and for an empty one only
// where the method's requests normally carry one.
TEST(UpstreamWire, HeadIsTheRequestLineHostHeadersAndLength) {
    struct Case {
        std::string method;
        std::optional<Bytes> body;
        std::string length;  // the Content-Length line expected, or none
    };
    // A missing body and an empty one count the same: POST states a length of 0 for both, while a
    // DELETE without a body has no length line. The count is in bytes, so {"a":1} gives 7.
    const std::vector<Case> cases = {
        {"GET", std::nullopt, ""},
        {"POST", toBytes("{\"a\":1}"), "Content-Length: 7\r\n"},
        {"POST", std::nullopt, "Content-Length: 0\r\n"},
        {"POST", Bytes{}, "Content-Length: 0\r\n"},
        {"DELETE", std::nullopt, ""},
        {"DELETE", toBytes("x"), "Content-Length: 1\r\n"},
    };
    for (const auto& c : cases) {
        // Filled in by hand, so that head() is tested apart from makeUpstreamWire; an IPv6 host
        // stands in brackets in the Host line.
        UpstreamWire wire;
        wire.method = c.method;
        wire.hostHeader = "[::1]:47810";
        wire.target = "/api/v1/a?b=1";
        wire.headers = {{"X-Machine", "two"}, {"Authorization", "Bearer tok"}};
        wire.body = c.body;
        // The length line comes after the given headers, and the final empty line ends the head
        // even when there is no length line.
        EXPECT_EQ(wire.head(), c.method +
                                   " /api/v1/a?b=1 HTTP/1.1\r\nHost: [::1]:47810\r\n"
                                   "X-Machine: two\r\nAuthorization: Bearer tok\r\n" +
                                   c.length + "\r\n")
            << c.method << " " << (c.body ? c.body->size() : -1);
    }
}

TEST(ParseURL, SplitsOriginAndTarget) {
    // The query belongs to the target, but the fragment after "#" is dropped, as it is not sent to
    // a server.
    EXPECT_EQ(parseURL("http://127.0.0.1:8080/a?b#c"),
              (ParsedURL{"http", "127.0.0.1", 8080, "/a?b"}));
    // Without a path the target is "/", and the brackets stay part of the host.
    EXPECT_EQ(parseURL("http://[::1]:80"), (ParsedURL{"http", "[::1]", 80, "/"}));
    // User information is left out of the result, and a port that is not written stays empty
    // instead of becoming the scheme's default.
    EXPECT_EQ(parseURL("http://u:p@host/x"), (ParsedURL{"http", "host", std::nullopt, "/x"}));
    // 478100 is above 65535, the highest port, so the whole URL is refused instead of the number
    // being cut down.
    EXPECT_EQ(parseURL("http://127.0.0.1:478100/x"), std::nullopt);
    EXPECT_EQ(parseURL("no scheme"), std::nullopt);
}

}  // namespace
}  // namespace veltrimora
