/*
 * Exercises the incremental request parser: feed takes bytes cut at any point, and next hands out
 * one whole request, gives nothing while bytes are missing, or throws a refusal. The tests pin the
 * kind and detail of refusals, the values read from accepted requests, the exact size limits, and
 * that the result does not depend on how the bytes were cut. One feed may complete several
 * requests, so a caller repeats next until it gives nothing. Bytes of an unfinished request stay
 * in the parser, where bufferedCount shows them, until a later feed completes it.
 */
#include <gtest/gtest.h>

#include <variant>

#include "kit/http/http_request_parser.hpp"

namespace veltrimora {
namespace {

using Case = HTTPParseError::Case;

// The head limit comes first, then the body limit. Inputs below are counted from these numbers,
// such as the Content-Length of 1001 and the heads around 16384 bytes, so a change here means
// changing those too.
constexpr HTTPLimits kLimits{16384, 1000};

// Feeding only buffers. Even malformed bytes pass through here without a throw, and the refusal
// comes from the next call of next.
HTTPRequestParser parserWith(std::string_view bytes, HTTPLimits limits = kLimits) {
    HTTPRequestParser parser(limits);
    parser.feed(toBytes(bytes));
    return parser;
}

// What one call of next() gives: a request, nothing yet, or a refusal.
using Outcome = std::variant<HTTPRequest, std::monostate, HTTPParseError>;

// Folds the three endings of next into one value, so that a test can compare the refusal itself
// and not just notice a throw. An exception of another type passes through and fails the test.
Outcome nextOutcome(HTTPRequestParser& parser) {
    try {
        if (auto request = parser.next()) return *request;
        return std::monostate{};
    } catch (const HTTPParseError& e) {
        return e;
    }
}

// `name` becomes part of the test's name, so it must be unique in the table and hold only letters,
// digits or underscores. `detail` names the part of the request that was refused and is empty
// where the kind says enough.
struct RefusalCase {
    const char* name;
    std::string input;
    Case kind;
    const char* detail;
};
// Prints the name because the inputs hold line breaks and bytes that are not UTF-8.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class ParserRefuses : public ::testing::TestWithParam<RefusalCase> {};
TEST_P(ParserRefuses, WithCaseAndDetail) {
    auto parser = parserWith(GetParam().input);
    auto outcome = nextOutcome(parser);
    ASSERT_TRUE(std::holds_alternative<HTTPParseError>(outcome)) << GetParam().input;
    EXPECT_EQ(std::get<HTTPParseError>(outcome),
              HTTPParseError(GetParam().kind, GetParam().detail));
}
// Some rows fix less obvious rules. "LoneLF" shows that only CRLF makes a skippable blank line: a
// bare LF becomes part of the method. "Chunked" is refused although it also has a valid length, so
// two framings never compete. "SixteenDigits" has the value 1 and fails for its number of digits.
// "TwoSpellings" refuses 3 beside 03, equal as numbers, because repeated lengths must match as
// text. "BodyOverLimit" has no body at all: the announced length is enough to refuse it.
INSTANTIATE_TEST_SUITE_P(
    Table, ParserRefuses,
    ::testing::Values(
        RefusalCase{"LoneLF", "\nGET / HTTP/1.1\r\n\r\n", Case::badRequest, "method"},
        RefusalCase{"LowerMethod", "get / HTTP/1.1\r\n\r\n", Case::badRequest, "method"},
        RefusalCase{"TwoSpaces", "GET  / HTTP/1.1\r\n\r\n", Case::badRequest, "request line"},
        RefusalCase{"TrailingSpace", "GET / HTTP/1.1 \r\n\r\n", Case::badRequest, "request line"},
        RefusalCase{"TwoPieces", "GET /\r\n\r\n", Case::badRequest, "request line"},
        RefusalCase{"StarTarget", "OPTIONS * HTTP/1.1\r\n\r\n", Case::badRequest, "target"},
        RefusalCase{"Fragment", "GET /a#b HTTP/1.1\r\n\r\n", Case::badRequest, "target"},
        RefusalCase{"ControlInTarget", "GET /a\tb HTTP/1.1\r\n\r\n", Case::badRequest, "target"},
        RefusalCase{"Latin1InTarget", "GET /caf\xe9 HTTP/1.1\r\n\r\n", Case::badRequest, "target"},
        RefusalCase{"Http2", "GET / HTTP/2\r\n\r\n", Case::versionNotSupported, ""},
        RefusalCase{"Http09", "GET / HTTP/0.9\r\n\r\n", Case::versionNotSupported, ""},
        RefusalCase{"LowerVersion", "GET / http/1.1\r\n\r\n", Case::badRequest, "version"},
        RefusalCase{"ObsFold", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", Case::badRequest,
                    "obs-fold"},
        RefusalCase{"NoColon", "GET / HTTP/1.1\r\nAbc\r\n\r\n", Case::badRequest, "header"},
        RefusalCase{"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", Case::badRequest,
                    "header name"},
        RefusalCase{"EmptyName", "GET / HTTP/1.1\r\n: x\r\n\r\n", Case::badRequest, "header name"},
        RefusalCase{"Latin1InName", "GET / HTTP/1.1\r\nX\xe9: x\r\n\r\n", Case::badRequest,
                    "header name"},
        RefusalCase{"Chunked",
                    "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
                    Case::notImplemented, "transfer-encoding"},
        RefusalCase{"AnyTransferEncoding", "GET / HTTP/1.1\r\ntransfer-encoding: identity\r\n\r\n",
                    Case::notImplemented, "transfer-encoding"},
        RefusalCase{"PlusLength", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\n", Case::badRequest,
                    "content-length"},
        RefusalCase{"InnerSpaceLength", "POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n",
                    Case::badRequest, "content-length"},
        RefusalCase{"SixteenDigits", "POST / HTTP/1.1\r\nContent-Length: 0000000000000001\r\n\r\n",
                    Case::badRequest, "content-length"},
        RefusalCase{"EmptyLength", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", Case::badRequest,
                    "content-length"},
        RefusalCase{"TwoLengths",
                    "POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 4\r\n\r\n",
                    Case::badRequest, "content-length"},
        RefusalCase{"TwoSpellings",
                    "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 03\r\n\r\n",
                    Case::badRequest, "content-length"},
        RefusalCase{"PostWithoutLength", "POST / HTTP/1.1\r\n\r\n", Case::lengthRequired, ""},
        RefusalCase{"PutWithoutLength", "PUT / HTTP/1.1\r\n\r\n", Case::lengthRequired, ""},
        RefusalCase{"PatchWithoutLength", "PATCH / HTTP/1.1\r\n\r\n", Case::lengthRequired, ""},
        RefusalCase{"BodyOverLimit", "POST / HTTP/1.1\r\nContent-Length: 1001\r\n\r\n",
                    Case::bodyTooLarge, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParserErrors, StatusAndCodeTable) {
    struct Row {
        Case kind;
        int status;
        const char* code;
    };
    // The codes do not always follow the names of the kinds: bodyTooLarge gives "too_large" and
    // versionNotSupported gives "http_version". The detail "x" has no part in either value.
    for (auto row : {Row{Case::badRequest, 400, "bad_request"},
                     Row{Case::notImplemented, 501, "not_implemented"},
                     Row{Case::headerTooLarge, 431, "header_too_large"},
                     Row{Case::bodyTooLarge, 413, "too_large"},
                     Row{Case::lengthRequired, 411, "length_required"},
                     Row{Case::versionNotSupported, 505, "http_version"}}) {
        HTTPParseError error(row.kind, "x");
        EXPECT_EQ(error.status(), row.status);
        EXPECT_EQ(error.code(), row.code);
    }
}

TEST(Parser, ReadsMethodTargetVersionHeadersAndBody) {
    auto parser = parserWith(
        "POST /e2e?x=1 HTTP/1.0\r\nHost: a:80\r\nX-Pad: \t v : w \t\r\nEmpty:\r\n"
        "content-length: 5\r\nX-Pad: again\r\n\r\nhello");
    auto request = parser.next();
    ASSERT_TRUE(request);
    // Only the first colon splits a header line, and spaces and tabs are trimmed around the value
    // but kept inside it, so " \t v : w \t" becomes "v : w". Names keep their spelling, and a
    // repeated name stays as two entries in the order sent.
    EXPECT_EQ(*request, (HTTPRequest{"POST",
                                     "/e2e?x=1",
                                     "HTTP/1.0",
                                     {{"Host", "a:80"},
                                      {"X-Pad", "v : w"},
                                      {"Empty", ""},
                                      {"content-length", "5"},
                                      {"X-Pad", "again"}},
                                     toBytes("hello")}));
    EXPECT_EQ(parser.bufferedCount(), 0u);
}

// A GET without a length ends at its blank line, so the parser must not wait for a body, and the
// POST starts right there. The two lengths are the same text, "002", and count as 2, the size of
// "ok".
TEST(Parser, GetWithoutLengthHasEmptyBodyAndSameLengthTwiceIsFine) {
    auto parser = parserWith(
        "GET / HTTP/1.1\r\n\r\nPOST / HTTP/1.1\r\nContent-Length: 002\r\n"
        "Content-Length: 002\r\n\r\nok");
    auto first = parser.next();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->body.empty());
    auto second = parser.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(toString(second->body), "ok");
}

// The two blank lines in front are skipped. The announced 3 bytes end the second request at "abc",
// with no separator before the third.
TEST(Parser, PipelinedRequestsComeOutInOrder) {
    auto parser = parserWith(
        "\r\n\r\nGET /one HTTP/1.1\r\n\r\nPOST /two HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
        "GET /thr");
    auto one = parser.next();
    auto two = parser.next();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->target, "/one");
    EXPECT_EQ(two->target, "/two");
    EXPECT_EQ(toString(two->body), "abc");
    EXPECT_FALSE(parser.next());
    // "GET /thr" is 8 bytes; they stay buffered as the start of a request still to be completed.
    EXPECT_EQ(parser.bufferedCount(), 8u);
}

// A long run of small pipelined requests, fed in pieces that cut through them: each comes out
// whole and in order, whatever the buffer drops in between.
TEST(Parser, LongPipelinedRunComesOutWhole) {
    std::string wire;
    constexpr int kRequests = 100000;
    for (int i = 0; i < kRequests; ++i) {
        // The body is the request's own number, so target and body both prove its place in the
        // run, and the length varies from one to five digits.
        const std::string body = std::to_string(i);
        wire += "POST /" + body + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body;
    }
    HTTPRequestParser parser(kLimits);
    int next = 0;
    for (std::size_t at = 0; at < wire.size(); at += 65536) {
        parser.feed(toBytes(wire.substr(at, 65536)));
        // Takes out all that this piece completed before the next is fed; what remains is at most
        // the start of one request. The assertions stop at the first mismatch, since one lost
        // request would put the later ones out of step.
        while (auto request = parser.next()) {
            ASSERT_EQ(request->target, "/" + std::to_string(next));
            ASSERT_EQ(toString(request->body), std::to_string(next));
            ++next;
        }
    }
    EXPECT_EQ(next, kRequests);
    EXPECT_EQ(parser.bufferedCount(), 0u);
}

// Cuts fall at every position, also inside the CRLF CRLF that ends a head and between head and
// body, so the terminator must be found across pieces. The second request follows "body" directly:
// taking one byte too many or too few would spoil its method.
TEST(Parser, RequestSplitByteByByte) {
    const std::string wire =
        "POST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\nbodyGET /q HTTP/1.1\r\n\r\n";
    HTTPRequestParser parser(kLimits);
    std::vector<std::string> targets;
    for (char c : wire) {
        parser.feed(toBytes(std::string(1, c)));
        while (auto request = parser.next())
            targets.push_back(request->target);
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"/p", "/q"}));
}

TEST(Parser, BodyTooLargeIsRefusedBeforeTheBodyArrives) {
    auto parser = parserWith("POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n");
    // No refusal and no request: 1000 is still allowed, while the table above refuses 1001 from
    // the head alone.
    EXPECT_FALSE(parser.next());  // exactly the limit: waits for the body
    parser.feed(Bytes(1000, 'z'));
    auto request = parser.next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->body.size(), 1000u);
}

TEST(Parser, HeadLimitIsExact) {
    // A head of exactly maxHeaderBytes passes.
    const std::string start = "GET / HTTP/1.1\r\nX: ";
    // Pads the header value until the head, counted without its terminator, is exactly 16384 bytes
    // long.
    std::string head = start + std::string(16384 - start.size(), 'a');
    auto accepted = parserWith(head + "\r\n\r\n");
    ASSERT_TRUE(accepted.next());

    // 16388 bytes without the terminator: still waiting; 16389: refused.
    auto waiting = parserWith(std::string(16388, 'A'));
    // 16388 is the limit of 16384 plus 4 bytes for the terminator. Nothing is judged before the
    // terminator is found, so this run of letters is not yet a bad request either.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(nextOutcome(waiting)));
    waiting.feed(toBytes("\r"));
    auto outcome = nextOutcome(waiting);
    ASSERT_TRUE(std::holds_alternative<HTTPParseError>(outcome));
    EXPECT_EQ(std::get<HTTPParseError>(outcome).kind(), Case::headerTooLarge);

    // One byte more in the head pushes the terminator out of the window.
    auto over = parserWith(head + "a\r\n\r\n");
    outcome = nextOutcome(over);
    ASSERT_TRUE(std::holds_alternative<HTTPParseError>(outcome));
    EXPECT_EQ(std::get<HTTPParseError>(outcome).kind(), Case::headerTooLarge);
}

// The encoding is chosen once for the whole head. The lone e9 is not valid UTF-8, so bytes above
// 7f in all values are read as Latin-1 characters and written out as UTF-8: the c3 a9 of X-Other
// becomes two characters, four bytes. This leniency is for header values; the table above refuses
// such a byte in a target or a header name.
TEST(Parser, InvalidUTF8HeadIsReadAsLatin1) {
    auto parser = parserWith("GET / HTTP/1.1\r\nX-Name: caf\xe9\r\nX-Other: \xc3\xa9\r\n\r\n");
    auto request = parser.next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header("X-Name"), "caf\xc3\xa9");        // é from Latin-1
    EXPECT_EQ(request->header("X-Other"), "\xc3\x83\xc2\xa9");  // the whole head is Latin-1

    // With the whole head valid as UTF-8, the same two bytes come through unchanged.
    auto utf8 = parserWith("GET / HTTP/1.1\r\nX-Name: caf\xc3\xa9\r\n\r\n");
    EXPECT_EQ(utf8.next()->header("X-Name"), "caf\xc3\xa9");
}

// The blank lines take 200000 bytes, about twelve times the head limit, and the request still
// passes: the limit counts from where the request line starts, not from the start of the buffer.
TEST(Parser, ManyBlankLinesAreSkippedWithoutStarvingTheHead) {
    std::string blanks;
    for (int i = 0; i < 100000; ++i)
        blanks += "\r\n";
    auto parser = parserWith(blanks + "GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(parser.next());
}

}  // namespace
}  // namespace veltrimora
