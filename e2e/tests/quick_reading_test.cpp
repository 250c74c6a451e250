// Envelopes, replies and requests of the usual shape are read without the general JSON reader.
// Every text must still give exactly what the general reader gives: the same value, or the same
// error. The general reader's outcome is computed here as the definition of what is right.

#include <gtest/gtest.h>

#include <variant>

#include "e2e/base64url.hpp"
#include "e2e/e2e_envelope.hpp"
#include "e2e/e2e_error.hpp"
#include "e2e/e2e_json.hpp"
#include "e2e/e2e_request.hpp"
#include "e2e/e2e_response.hpp"
#include "e2e/e2e_stream_event.hpp"

namespace veltrimora {
namespace {

// An E2EJSON::Error as it can be compared.
struct ReadError {
    // All three parts take part in the comparison, so two errors of the same kind still differ
    // when they name another key or carry another message.
    E2EJSON::Error::Kind kind;
    std::string key;
    std::string message;
    friend bool operator==(const ReadError&, const ReadError&) = default;
};

// The value comes first and the error second; describe relies on these positions. Two outcomes are
// equal when they hold the same alternative with equal contents, so a value never equals an error.
template <typename Value, typename Error>
using Outcome = std::variant<Value, Error>;

template <typename Value, typename Error>
std::string describe(const Outcome<Value, Error>& o) {
    if (o.index() == 0) return "a value";
    // The choice must be made at compile time: ReadError has no what(), so an ordinary if would
    // not compile for it.
    if constexpr (std::is_same_v<Error, ReadError>) {
        const auto& e = std::get<1>(o);
        return "error " + std::to_string(static_cast<int>(e.kind)) + " " + e.key + ": " + e.message;
    } else {
        return std::string("error ") + std::get<1>(o).what();
    }
}

// Turns a reading into something that can be compared, whether it returns or throws. Just
// E2EJSON::Error is caught; an exception of another type leaves the helper and fails the test.
template <typename F>
auto readOutcome(F&& read) -> Outcome<decltype(read()), ReadError> {
    try {
        return read();
    } catch (const E2EJSON::Error& e) {
        return ReadError{e.kind, e.key, e.what()};
    }
}

// Spells out, field by field, what an envelope's reading must give, since it has no JSON
// conversion to call here as the other three types do. A change to the envelope's fields or to its
// errors has to be made here as well, or the comparison will fail.
Outcome<E2EEnvelope, E2EError> envelopeAsTheGeneralReaderReadsIt(const Bytes& json) {
    E2EEnvelope envelope;
    try {
        const E2EJSON::Json value = E2EJSON::decode(json);
        envelope.v = E2EJSON::requireInt(value, "v");
        envelope.dev = E2EJSON::optionalString(value, "dev");
        envelope.devPub = E2EJSON::optionalString(value, "devPub");
        envelope.n = E2EJSON::requireString(value, "n");
        envelope.c = E2EJSON::requireString(value, "c");
    } catch (const E2EJSON::Error&) {
        // Every JSON error becomes the same badEnvelope, so which field was at fault does not show
        // in the outcome.
        return E2EError::badEnvelope("JSON");
    }
    // The version is judged after all fields have been read. An envelope of version 2 whose c is
    // missing is therefore reported as badEnvelope, not as an unsupported version.
    if (envelope.v != E2EEnvelope::version) return E2EError::unsupportedVersion(envelope.v);
    return envelope;
}

// The same shape of outcome for the reading under test. The error is kept as a value, so its
// details are compared and not just the fact that something was thrown.
Outcome<E2EEnvelope, E2EError> envelopeAsRead(const Bytes& json) {
    try {
        return E2EEnvelope::decode(json);
    } catch (const E2EError& e) {
        return e;
    }
}

// Reads one text every way there is and compares each with the general reader.
void expectSameReading(const std::string& json) {
    // One text is read as all four types, whichever it was written for. A reply read as an
    // envelope, for example, checks that the refusals agree too.
    const Bytes bytes = toBytes(json);

    const auto envelope = envelopeAsRead(bytes);
    const auto generalEnvelope = envelopeAsTheGeneralReaderReadsIt(bytes);
    EXPECT_EQ(envelope, generalEnvelope) << json << "\n  quick: " << describe(envelope)
                                         << "\n  general: " << describe(generalEnvelope);

    const auto response = readOutcome([&] { return E2EResponse::decode(bytes); });
    const auto generalResponse =
        readOutcome([&] { return E2EResponse::fromJson(E2EJSON::decode(bytes)); });
    EXPECT_EQ(response, generalResponse) << json << "\n  quick: " << describe(response)
                                         << "\n  general: " << describe(generalResponse);
    // Passes a temporary copy, which lets decode take the buffer over and reuse it for the body.
    // The copy matters: the original bytes are still needed for the readings below.
    const auto responseInPlace = readOutcome([&] { return E2EResponse::decode(Bytes(bytes)); });
    EXPECT_EQ(responseInPlace, generalResponse) << json << " (body decoded in place)";

    const auto request = readOutcome([&] { return E2ERequest::decode(bytes); });
    const auto generalRequest =
        readOutcome([&] { return E2ERequest::fromJson(E2EJSON::decode(bytes)); });
    EXPECT_EQ(request, generalRequest) << json << "\n  quick: " << describe(request)
                                       << "\n  general: " << describe(generalRequest);
    // As with the reply, the request gets its own copy of the text, and its outcome is held
    // against the same general result as the ordinary reading.
    const auto requestInPlace = readOutcome([&] { return E2ERequest::decode(Bytes(bytes)); });
    EXPECT_EQ(requestInPlace, generalRequest) << json << " (body decoded in place)";

    const auto event = readOutcome([&] { return E2EStreamEvent::decode(bytes); });
    const auto generalEvent =
        readOutcome([&] { return E2EStreamEvent::fromJson(E2EJSON::decode(bytes)); });
    EXPECT_EQ(event, generalEvent)
        << json << "\n  quick: " << describe(event) << "\n  general: " << describe(generalEvent);
}

// Base64url of 40 and 12 bytes gives 54 and 16 characters. That alphabet has neither quotes nor
// backslashes, so these texts can be set into the JSON literals without escaping.
const std::string c = Base64URL::encode(Bytes(40, 9));
const std::string n = Base64URL::encode(Bytes(12, 1));
const std::string dev(32, 'b');

class QuickReading : public ::testing::TestWithParam<std::string> {};

// The rows carry no expected result, because the general reader supplies it at run time. A new row
// therefore needs just its text, and a change in the general reader changes what every row
// demands. Some rows sit right at a limit: 9223372036854775807 is the largest signed 64-bit
// integer, and 9223372036854775808 is one past it.
TEST_P(QuickReading, GivesWhatTheGeneralReaderGives) {
    expectSameReading(GetParam());
}

// Texts at the edges of what the quick reader takes: each either passes it with the right
// values or is left to the general reader.
INSTANTIATE_TEST_SUITE_P(
    Table, QuickReading,
    ::testing::Values(
        // Usual shapes.
        R"({"c":")" + c + R"(","n":")" + n + R"(","v":1})",
        R"({"c":")" + c + R"(","dev":")" + dev + R"(","n":")" + n + R"(","v":1})",
        R"({"body":"aGk=","ct":"text/plain","id":"r1","status":200})",
        R"({"body":"aGk=","ct":"a","hdr":{"X-Language":"ja"},"id":"r","method":"POST","path":"/","query":"q=1","ts":1700000000})",
        R"({"data":"{\"a\":1}","event":"update","id":"s1","seq":7})",
        R"({"event":"ping","id":"s1","seq":1})", R"({"data":"","event":"","seq":-3})",
        R"({"data":"x","event":"e","id":"s","seq":1.5})", R"({"data":5,"event":"e"})",
        R"({"data":"x","event":null})", R"({"data":"x","id":"s","seq":2})",
        // White space everywhere JSON allows it.
        " \t\r\n{ \"id\" : \"r\" , \"status\" : 200 , \"ts\" : 1 , \"method\":\"G\",\"path\":\"/\" "
        "} \n",
        // Repeated keys: the last one counts.
        R"({"id":"a","id":"b","status":1,"status":2,"ts":1,"ts":2,"method":"G","path":"/"})",
        R"({"c":"x","c":")" + c + R"(","n":")" + n + R"(","v":2,"v":1})",
        R"({"hdr":{"X-Machine":"1","X-Machine":"2"},"id":"r","ts":1,"method":"G","path":"/"})",
        R"({"hdr":{"a":"1"},"hdr":{},"id":"r","ts":1,"method":"G","path":"/"})",
        // Numbers: signs, zero, fractions, exponents, leading zeros, size limits.
        R"({"id":"r","status":-0,"ts":-0,"method":"G","path":"/"})",
        R"({"id":"r","status":200.0,"ts":1.5,"method":"G","path":"/"})",
        R"({"id":"r","status":2e2,"ts":-0.5,"method":"G","path":"/"})",
        R"({"id":"r","status":0200,"ts":01,"method":"G","path":"/"})",
        R"({"id":"r","status":999999999999999999,"ts":-999999999999999999,"method":"G","path":"/"})",
        R"({"id":"r","status":9223372036854775807,"ts":9223372036854775808,"method":"G","path":"/"})",
        R"({"id":"r","status":-9223372036854775809,"ts":1e300,"method":"G","path":"/"})",
        R"({"id":"r","status":1,"ts":1500000000000000.5,"method":"G","path":"/"})",
        R"({"id":"r","status":-,"ts":1,"method":"G","path":"/"})",
        R"({"c":")" + c + R"(","n":")" + n + R"(","v":1.0})",
        R"({"c":")" + c + R"(","n":")" + n + R"(","v":"1"})",
        // Wrong types, nulls, missing keys.
        R"({"id":1,"status":"200","ts":"1","method":null,"path":"/"})",
        R"({"id":"r","status":200,"ct":null,"body":null,"ts":1,"method":"G","path":"/","query":null,"hdr":null})",
        R"({"id":"r","status":200,"ct":5,"body":5,"ts":1,"method":"G","path":"/","hdr":[]})",
        R"({"id":"r","ts":1,"method":"G","path":"/","hdr":{"X-Machine":1}})",
        R"({"id":"r","ts":1,"method":"G","path":"/","hdr":{"a":{"b":"c"}}})",
        R"({"c":")" + c + R"(","n":")" + n + R"(","dev":5,"v":1})", R"({"c":")" + c + R"(","v":1})",
        R"({"n":")" + n + R"(","v":1})", R"({})", "",
        // Bodies: both alphabets, padding, bad text.
        R"({"body":"-_8","id":"r","status":1,"ts":1,"method":"G","path":"/"})",
        R"({"body":"+/8=====","id":"r","status":1,"ts":1,"method":"G","path":"/"})",
        R"({"body":"QQ=A","id":"r","status":1,"ts":1,"method":"G","path":"/"})",
        R"({"body":"Q","id":"r","status":1,"ts":1,"method":"G","path":"/"})",
        R"({"body":"aGk=","id":5,"status":1})", R"({"body":"!!!!","id":"r","status":"x"})",
        // Escapes and text beyond ASCII: the general reader's business.
        R"({"c":"\u0041)" + c.substr(1) + R"(","n":")" + n + R"(","v":1})",
        R"({"body":"aGk\u003d","id":"r\/1","status":1,"ts":1,"method":"G","path":"/"})",
        "{\"id\":\"日本\",\"status\":1,\"ts\":1,\"method\":\"G\",\"path\":\"/\"}",
        "{\"id\":\"\xff\",\"status\":1,\"ts\":1,\"method\":\"G\",\"path\":\"/\"}",
        "{\"id\":\"a\tb\",\"status\":1,\"ts\":1,\"method\":\"G\",\"path\":\"/\"}",
        "{\"id\":\"a\x7f\",\"status\":1,\"ts\":1,\"method\":\"G\",\"path\":\"/\"}",
        "\xef\xbb\xbf{\"id\":\"r\",\"status\":1}",
        // Other values, deep nesting, broken syntax, trailing bytes.
        R"({"id":"r","status":1,"x":[1,{"y":true}],"z":false,"w":null})",
        R"({"id":"r","status":1,"x":)" + std::string(3000, '[') + std::string(3000, ']') + "}",
        R"({"id":"r","status":1,"x":)" + std::string(3000, '[') + "}",
        R"({"id":"r","status":1} {})", R"({"id":"r","status":1},)", R"({"id":"r","status":1)",
        R"({"id":"r","status":1,})", R"({"id":"r""status":1})", R"({"id" "r","status":1})",
        R"({id:"r","status":1})", R"(["id","r"])", R"("r")", "null", "{\"id\":\"r\0\"}"));

// Texts made by changing usual ones at random, always the same way: whatever the quick reader
// makes of a broken text, it must agree with the general reader.
TEST(QuickReadingMutations, AgreeWithTheGeneralReader) {
    // One seed for each type: envelope, reply, request and stream event. With 1500 rounds each,
    // 6000 changed texts go through every reading.
    const std::vector<std::string> seeds = {
        R"({"c":")" + c + R"(","dev":")" + dev + R"(","n":")" + n + R"(","v":1})",
        R"({"body":"aGVsbG8gd29ybGQ=","ct":"text/plain","id":"r1","status":200})",
        R"({"body":"aGk","ct":"a","hdr":{"X-Language":"ja","x-machine":"m"},"id":"r","method":"POST","path":"/","query":"q=1","ts":1700000000})",
        R"({"data":"{\"n\":12}","event":"tick","id":"s1","seq":42})",
    };
    // Mostly JSON's own punctuation and the starts of numbers and null, with a lone 0x80, which is
    // not valid UTF-8, and a whole two-byte character beside it. The zero byte needs the
    // constructor with a count, since a string made from a plain literal would end before it.
    const std::string pieces[] = {"\"",
                                  "\\",
                                  "{",
                                  "}",
                                  "[",
                                  "]",
                                  ",",
                                  ":",
                                  " ",
                                  "0",
                                  "-",
                                  ".",
                                  "e",
                                  "1",
                                  "n",
                                  "null",
                                  "\x80",
                                  "\xc3\xa9",
                                  std::string(1, '\0'),
                                  "\"x\":",
                                  "{\"a\":\"b\"}",
                                  "=",
                                  "+",
                                  "_"};
    // A fixed start makes the sequence repeat from run to run, so a failing text turns up again.
    // The state runs on from seed to seed: adding a seed or a piece, or drawing one more number,
    // changes the texts that come after it.
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    auto next = [&](std::size_t bound) {
        // A linear congruential step; the unsigned product wraps modulo 2^64, which is well
        // defined. The low bits of such a generator repeat after short periods, so the shift keeps
        // just the top 31. The bound must not be zero, as it is the divisor.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>((state >> 33) % bound);
    };
    for (const std::string& seed : seeds) {
        for (int round = 0; round < 1500; ++round) {
            std::string text = seed;
            for (int changes = 1 + static_cast<int>(next(3)); changes > 0; --changes) {
                // The position may be one past the last byte, so that an insertion can also land
                // at the end.
                const std::size_t at = next(text.size() + 1);
                switch (next(4)) {
                    case 0:  // replace a byte
                        // At the end of the text there is no byte to replace; without the check,
                        // replace would append the piece there.
                        if (at < text.size()) text.replace(at, 1, pieces[next(std::size(pieces))]);
                        break;
                    case 1:  // insert
                        text.insert(at, pieces[next(std::size(pieces))]);
                        break;
                    case 2:  // delete a few bytes
                        // Asks for one to three bytes; erase stops at the end of the text, so
                        // fewer may go, or none.
                        text.erase(at, 1 + next(3));
                        break;
                    default:  // repeat a stretch
                        // The text cannot be empty here, which the draw of a start needs: a
                        // deletion takes at most 3 bytes and there are at most three changes,
                        // while each seed is far longer than 9 bytes. substr copies up to 12 bytes
                        // before the insertion, so inserting the text into itself does no harm.
                        text.insert(at, text.substr(next(text.size()), 1 + next(12)));
                        break;
                }
            }
            expectSameReading(text);
            // EXPECT does not stop a test, so without this one fault could be reported for
            // thousands of texts. Stopping here leaves the first text that disagrees as the one to
            // look at.
            if (HasFailure()) return;
        }
    }
}

}  // namespace
}  // namespace veltrimora
