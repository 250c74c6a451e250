/*
 * Exercises what a request tells about itself and how replies are laid out on the wire. Requests
 * are built by hand, without the parser, and asked for their path, query, headers and whether the
 * connection stays open. Whole responses, stream heads and single chunks are compared byte for
 * byte, so a change in header order, spelling or spacing fails here. Replies share one rule: the
 * headers for framing, caching and the connection come from the writer, whatever the response
 * itself carries.
 */
#include <gtest/gtest.h>

#include "kit/http/http_message.hpp"

namespace veltrimora {
namespace {

HTTPRequest requestWith(std::string target, std::string version = "HTTP/1.1",
                        HTTPHeaders headers = {}) {
    return HTTPRequest{"GET", std::move(target), std::move(version), std::move(headers), {}};
}

// The query is optional because "/e2e" has none while "/e2e?" has an empty one. Only the first
// question mark splits: "/a?b=1?c" gives the path "/a" and the query "b=1?c".
struct TargetCase {
    const char* target;
    const char* path;
    std::optional<std::string> query;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type; without it a failure would show the case as raw bytes.
void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.target;
}

class RequestTarget : public ::testing::TestWithParam<TargetCase> {};
TEST_P(RequestTarget, SplitsAtFirstQuestionMark) {
    auto request = requestWith(GetParam().target);
    EXPECT_EQ(request.path(), GetParam().path);
    EXPECT_EQ(request.query(), GetParam().query);
}
INSTANTIATE_TEST_SUITE_P(Table, RequestTarget,
                         ::testing::Values(TargetCase{"/e2e", "/e2e", std::nullopt},
                                           TargetCase{"/e2e?", "/e2e", ""},
                                           TargetCase{"/a?b=1?c", "/a", "b=1?c"},
                                           TargetCase{"/?x", "/", "x"}));

// Headers are a list that may hold one name twice. The first in order wins, whichever spelling is
// asked for, and an absent header gives no value rather than an empty one.
TEST(HTTPRequestHeader, FindsFirstIgnoringCase) {
    auto request =
        requestWith("/", "HTTP/1.1", {{"Content-Type", "a"}, {"X", "y"}, {"content-type", "b"}});
    EXPECT_EQ(request.header("content-type"), "a");
    EXPECT_EQ(request.header("CONTENT-TYPE"), "a");
    EXPECT_EQ(request.header("Accept"), std::nullopt);
}

// An empty `connection` stands for a request without that header, where the version alone decides:
// HTTP/1.1 stays open, HTTP/1.0 closes.
struct KeepAliveCase {
    const char* version;
    std::optional<std::string> connection;
    bool keepAlive;
};
void PrintTo(const KeepAliveCase& c, std::ostream* os) {
    *os << c.version << " " << c.connection.value_or("-");
}

class RequestKeepAlive : public ::testing::TestWithParam<KeepAliveCase> {};
TEST_P(RequestKeepAlive, FollowsVersionAndConnection) {
    HTTPHeaders headers;
    if (GetParam().connection) headers.push_back({"Connection", *GetParam().connection});
    EXPECT_EQ(requestWith("/", GetParam().version, headers).keepAlive(), GetParam().keepAlive);
}
// A value turns the version's default around when it contains "close" for 1.1 or "keep-alive" for
// 1.0, in any letter case. That is why "Keep-Alive, Upgrade" keeps a 1.0 connection open.
INSTANTIATE_TEST_SUITE_P(Table, RequestKeepAlive,
                         ::testing::Values(KeepAliveCase{"HTTP/1.1", std::nullopt, true},
                                           KeepAliveCase{"HTTP/1.1", "Close", false},
                                           KeepAliveCase{"HTTP/1.1", "closed-caption",
                                                         false},  // substring, not token
                                           KeepAliveCase{"HTTP/1.1", "keep-alive", true},
                                           KeepAliveCase{"HTTP/1.0", std::nullopt, false},
                                           KeepAliveCase{"HTTP/1.0", "keep-alive", true},
                                           KeepAliveCase{"HTTP/1.0", "Keep-Alive, Upgrade", true},
                                           KeepAliveCase{"HTTP/1.0", "close", false}));

TEST(HTTPResponseError, BodyIsTheCompactSortedObject) {
    auto response = HTTPResponse::error(403, "bad_host");
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(toString(response.body), R"({"error":"bad_host","ok":false})");
    EXPECT_EQ(response.headers, (HTTPHeaders{{"Content-Type", "application/json; charset=utf-8"}}));
    // The 32 bytes are the length of {"error":"not_found","ok":false}, the same number that the
    // next test expects as Content-Length.
    EXPECT_EQ(HTTPResponse::error(404, "not_found").body.size(), 32u);
}

TEST(HTTPResponseBytes, NotFoundWithCloseIsExact) {
    auto bytes = HTTPResponse::error(404, "not_found").bytes(false);
    EXPECT_EQ(toString(bytes),
              "HTTP/1.1 404 Not Found\r\n"
              "Content-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 32\r\n"
              "Cache-Control: no-store\r\n"
              "Connection: close\r\n"
              "\r\n"
              R"({"error":"not_found","ok":false})");
}

// Four of the five headers collide with what the writer decides and are dropped in any letter
// case; only X-Kept goes out. Were "99" sent with this empty body, the peer would wait for bytes
// that never come, and a Transfer-Encoding beside Content-Length would give two framings for one
// body.
TEST(HTTPResponseBytes, WriterOwnsTheReservedHeaders) {
    HTTPResponse response{200,
                          {{"CONTENT-length", "99"},
                           {"Connection", "upgrade"},
                           {"transfer-Encoding", "chunked"},
                           {"Cache-control", "max-age=1"},
                           {"X-Kept", "yes"}},
                          {}};
    EXPECT_EQ(toString(response.bytes(true)),
              "HTTP/1.1 200 OK\r\n"
              "X-Kept: yes\r\n"
              "Content-Length: 0\r\n"
              "Cache-Control: no-store\r\n"
              "Connection: keep-alive\r\n"
              "\r\n");
}

// A stream's length is not known when its head goes out, so neither form has a Content-Length. A
// chunked body ends with its last chunk, a raw one with the connection, hence "Connection: close".
// The stream's writer is discarded at once, since the head needs no block.
TEST(HTTPStreamReplyHead, ChunkedAndRaw) {
    HTTPStreamReply reply{200,
                          {{"Content-Type", "application/x-ndjson"}, {"connection", "x"}},
                          true,
                          ByteStream::make(1).second,
                          nullptr};
    EXPECT_EQ(toString(reply.headBytes()),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: application/x-ndjson\r\n"
              "Transfer-Encoding: chunked\r\n"
              "Cache-Control: no-store\r\n"
              "Connection: close\r\n"
              "\r\n");
    reply.chunked = false;
    reply.status = 415;
    EXPECT_EQ(toString(reply.headBytes()),
              "HTTP/1.1 415 Status\r\n"
              "Content-Type: application/x-ndjson\r\n"
              "Cache-Control: no-store\r\n"
              "Connection: close\r\n"
              "\r\n");
}

TEST(HTTPStatusReason, TableAndFallback) {
    EXPECT_EQ(HTTPStatus::reason(200), "OK");
    EXPECT_EQ(HTTPStatus::reason(413), "Content Too Large");
    EXPECT_EQ(HTTPStatus::reason(431), "Request Header Fields Too Large");
    EXPECT_EQ(HTTPStatus::reason(505), "HTTP Version Not Supported");
    // A status outside the table still gets a word, so the status line keeps its three parts; 415
    // is such a status, as in the raw head above.
    EXPECT_EQ(HTTPStatus::reason(415), "Status");
}

TEST(HTTPChunkEncode, LengthInLowerHexWithoutLeadingZeros) {
    // 26 is 1 * 16 + 10, so the size line reads "1a".
    EXPECT_EQ(toString(HTTPChunk::encode(Bytes(26, 'a'))),
              "1a\r\n" + std::string(26, 'a') + "\r\n");
    auto big = HTTPChunk::encode(Bytes(4096, 'b'));
    EXPECT_EQ(toString(Bytes(big.begin(), big.begin() + 6)), "1000\r\n");
    // 4096 is 1000 in hex: four digits and a CRLF make 6 bytes before the data, and a CRLF of 2
    // bytes follows it.
    EXPECT_EQ(big.size(), 6u + 4096u + 2u);
    EXPECT_EQ(toString(HTTPChunk::encode(Bytes{'x'})), "1\r\nx\r\n");
    // A chunk of length zero marks the end of a chunked body in HTTP/1.1, and the empty line after
    // it closes the trailer part.
    EXPECT_EQ(toString(HTTPChunk::terminator()), "0\r\n\r\n");
}

}  // namespace
}  // namespace veltrimora
