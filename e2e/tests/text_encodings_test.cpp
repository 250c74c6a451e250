#include <gtest/gtest.h>

#include "e2e/base64_coder.hpp"
#include "e2e/base64url.hpp"
#include "e2e/e2e_json.hpp"
#include "e2e/hex.hpp"

namespace veltrimora {
namespace {

struct DecodeCase {
    const char* text;
    std::optional<Bytes> expected;
};

class Base64URLStrict : public ::testing::TestWithParam<DecodeCase> {};
TEST_P(Base64URLStrict, Decodes) {
    EXPECT_EQ(Base64URL::decode(GetParam().text), GetParam().expected) << GetParam().text;
}
INSTANTIATE_TEST_SUITE_P(
    Table, Base64URLStrict,
    ::testing::Values(DecodeCase{"QQ", Bytes{0x41}}, DecodeCase{"QR", std::nullopt},
                      DecodeCase{"QQ==", std::nullopt}, DecodeCase{"Q", std::nullopt},
                      DecodeCase{"", Bytes{}}, DecodeCase{"-_8", Bytes{0xfb, 0xff}},
                      DecodeCase{"+/8", std::nullopt}, DecodeCase{"QUJD", Bytes{'A', 'B', 'C'}},
                      DecodeCase{"QQ Q", std::nullopt}, DecodeCase{"\xc3\xa9QQ", std::nullopt}));

class Base64URLLenient : public ::testing::TestWithParam<DecodeCase> {};
TEST_P(Base64URLLenient, Decodes) {
    EXPECT_EQ(Base64URL::decodeLenient(GetParam().text), GetParam().expected) << GetParam().text;
}
INSTANTIATE_TEST_SUITE_P(
    Table, Base64URLLenient,
    ::testing::Values(DecodeCase{"QQ==", Bytes{0x41}}, DecodeCase{"QQ", Bytes{0x41}},
                      DecodeCase{"QQ=====", Bytes{0x41}}, DecodeCase{"+/8=", Bytes{0xfb, 0xff}},
                      DecodeCase{"-_8", Bytes{0xfb, 0xff}}, DecodeCase{"Q", std::nullopt},
                      DecodeCase{"QQQQQ", std::nullopt}, DecodeCase{"QQ=A", std::nullopt},
                      DecodeCase{"", Bytes{}}));

TEST(Base64URLEncode, MatchesKnownTexts) {
    EXPECT_EQ(Base64URL::encode({0x41}), "QQ");
    EXPECT_EQ(Base64URL::encode({0xfb, 0xff}), "-_8");
    EXPECT_EQ(Base64URL::encode({}), "");
    EXPECT_EQ(Base64::encode({0xfb, 0xff}), "+/8=");
}

TEST(Base64URLEncode, RoundTripsEveryLength) {
    Bytes data;
    for (int n = 0; n < 70; ++n) {
        EXPECT_EQ(Base64URL::decode(Base64URL::encode(data)), data);
        EXPECT_EQ(Base64::decode(Base64::encode(data)), data);
        data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
}

Bytes pattern(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>(i * 181 + 29);
    return data;
}

// Sealing writes the bytes at the tail of their text's memory and encodes them from the front:
// the text must come out as from a separate buffer, whatever the length.
TEST(Base64Coder, EncodingOverItsOwnInputGivesTheSameText) {
    for (std::size_t size = 0; size < 300; ++size) {
        for (bool url : {true, false}) {
            const auto alphabet =
                url ? base64coder::Alphabet::url : base64coder::Alphabet::standard;
            const Bytes data = pattern(size);
            const std::size_t length = base64coder::encodedLength(size, !url);
            std::string apart(length, '\0');
            base64coder::encode(data.data(), size, apart.data(), alphabet, !url);
            std::string shared(length, '\0');
            auto* tail = reinterpret_cast<std::uint8_t*>(shared.data()) + length - size;
            std::copy(data.begin(), data.end(), tail);
            base64coder::encode(tail, size, shared.data(), alphabet, !url);
            ASSERT_EQ(shared, apart) << size << (url ? " url" : " standard");
            EXPECT_EQ(apart, url ? Base64URL::encode(data) : Base64::encode(data));
        }
    }
}

// A body is decoded into the front of the record that holds its text.
TEST(Base64Coder, DecodingOverItsOwnTextGivesTheSameBytes) {
    for (std::size_t size = 0; size < 300; ++size) {
        const Bytes data = pattern(size);
        const std::string text = Base64URL::encode(data);
        std::string shared = "{\"body\":\"" + text;
        auto* out = reinterpret_cast<std::uint8_t*>(shared.data());
        ASSERT_TRUE(
            base64coder::decode(shared.data() + 9, text.size(), out, base64coder::Reading::lenient))
            << size;
        EXPECT_EQ(Bytes(out, out + size), data) << size;
    }
}

// Long texts go through the decoder's wide steps: a bad character anywhere is found, and so is
// a last character with leftover bits.
TEST(Base64Coder, EveryPlaceOfABadCharacterInALongTextIsFound) {
    const std::string good = Base64URL::encode(pattern(60));  // 80 characters
    for (std::size_t at = 0; at < good.size(); ++at) {
        for (char bad : {'=', '+', '/', ' ', '\0', '\x80'}) {
            std::string text = good;
            text[at] = bad;
            EXPECT_EQ(Base64URL::decode(text), std::nullopt) << at << " " << int(bad);
            // The lenient reader takes the standard alphabet too, and drops "=" at the end.
            const bool lenient = bad == '+' || bad == '/' || (bad == '=' && at + 1 == good.size());
            EXPECT_EQ(Base64URL::decodeLenient(text).has_value(), lenient) << at;
        }
    }
    // 61 bytes end in a character of which only two bits are used; setting its lowest bit
    // leaves the bytes alone but makes text that does not re-encode to itself.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::string odd = Base64URL::encode(pattern(61));
    std::string nonCanonical = odd;
    nonCanonical.back() = alphabet[alphabet.find(odd.back()) | 1];
    EXPECT_EQ(Base64URL::decode(odd), pattern(61));
    EXPECT_EQ(Base64URL::decode(nonCanonical), std::nullopt);
    EXPECT_EQ(Base64URL::decodeLenient(nonCanonical), pattern(61));
}

TEST(HexTest, EncodesLowerAndDecodesEitherCase) {
    EXPECT_EQ(Hex::encode({0x00, 0xff}), "00ff");
    EXPECT_EQ(Hex::decode("00FF"), (Bytes{0x00, 0xff}));
    EXPECT_EQ(Hex::decode("abc"), std::nullopt);
    EXPECT_EQ(Hex::decode("0g"), std::nullopt);
    EXPECT_EQ(Hex::decode(""), Bytes{});
}

TEST(E2EJSONTest, WritesCompactSortedWithSlashUnescaped) {
    E2EJSON::Json value = {
        {"z", 1}, {"a", "a/b"}, {"m", "日本"}, {"b", E2EJSON::bytesValue({0xfb, 0xff})}};
    EXPECT_EQ(E2EJSON::encodeText(value), "{\"a\":\"a/b\",\"b\":\"+/8=\",\"m\":\"日本\",\"z\":1}");
}

TEST(E2EJSONTest, InvalidUtf8IsAnErrorBothWays) {
    E2EJSON::Json value = {{"a", std::string("\xff\xfe")}};
    EXPECT_THROW(E2EJSON::encode(value), E2EJSON::Error);
    EXPECT_THROW(E2EJSON::decode(std::string_view("{\"a\":\"\xff\"}")), E2EJSON::Error);
}

TEST(E2EJSONTest, FieldReadersNameWhatIsWrong) {
    auto value =
        E2EJSON::decode(std::string_view(R"({"s":"x","i":3,"f":2.0,"b":"QQ==","bad":"Q"})"));
    EXPECT_EQ(E2EJSON::requireString(value, "s"), "x");
    EXPECT_EQ(E2EJSON::requireInt(value, "i"), 3);
    EXPECT_EQ(E2EJSON::requireInt(value, "f"), 2);
    EXPECT_EQ(E2EJSON::requireBytes(value, "b"), Bytes{0x41});
    EXPECT_EQ(E2EJSON::optionalString(value, "none"), std::nullopt);
    EXPECT_THROW(E2EJSON::requireString(value, "i"), E2EJSON::Error);
    EXPECT_THROW(E2EJSON::requireInt(value, "s"), E2EJSON::Error);
    EXPECT_THROW(E2EJSON::requireBytes(value, "bad"), E2EJSON::Error);
    EXPECT_THROW(E2EJSON::require(value, "none"), E2EJSON::Error);
    EXPECT_THROW(E2EJSON::require(E2EJSON::Json::array(), "s"), E2EJSON::Error);
}

// The reader builds the same tree as the library's own parser; only its limits differ.
class ReadsLikeTheLibrary : public ::testing::TestWithParam<const char*> {};
TEST_P(ReadsLikeTheLibrary, SameTreeOrSameRefusal) {
    const std::string text = GetParam();
    const E2EJSON::Json expected = E2EJSON::Json::parse(text, nullptr, false);
    if (expected.is_discarded()) {
        EXPECT_THROW(E2EJSON::decode(std::string_view(text)), E2EJSON::Error);
    } else {
        EXPECT_EQ(E2EJSON::decode(std::string_view(text)), expected);
    }
}
INSTANTIATE_TEST_SUITE_P(
    Table, ReadsLikeTheLibrary,
    ::testing::Values(R"({"a":[1,-2,{"b":null,"c":[]}],"d":true,"e":-1.5e3,"f":"x\u00e9","g":{}})",
                      R"({"k":1,"k":[2]})", R"({"k1":"v1","k2":["v2","v3"]})", "[[[]],{},[{}]]",
                      R"("text")", "0", "18446744073709551615", "-9223372036854775808",
                      " [ 1 , 2 ] ", "[1,]", R"({"a":1} x)", R"({"a" 1})", "", "[", "]"));

struct ReaderLimitCase {
    std::string name;
    std::string text;
    bool reads;
};
void PrintTo(const ReaderLimitCase& c, std::ostream* os) {
    *os << c.name;
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Objects and arrays nested `levels` deep, alternating, innermost empty.
std::string nested(std::size_t levels) {
    std::string open, close;
    for (std::size_t i = 0; i < levels; ++i) {
        open += i % 2 == 0 ? "{\"a\":" : "[";
        close.insert(0, i % 2 == 0 ? "}" : "]");
    }
    // The innermost level opens nothing more: its "a" or "[" takes a null.
    return open + "null" + close;
}

// An array of `count` zeros: count + 1 values.
std::string zeros(std::size_t count) {
    return "[" + repeated("0,", count - 1) + "0]";
}

// An object of `count` members: 2 * count + 1 values, keys included.
std::string members(std::size_t count) {
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i)
        text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    return text + "}";
}

class ReaderLimits : public ::testing::TestWithParam<ReaderLimitCase> {};
TEST_P(ReaderLimits, ReadUpToTheLimitAndRefusedBeyond) {
    const ReaderLimitCase& c = GetParam();
    try {
        E2EJSON::decode(std::string_view(c.text));
        EXPECT_TRUE(c.reads) << "read beyond a limit";
    } catch (const E2EJSON::Error& e) {
        EXPECT_FALSE(c.reads) << e.what();
        EXPECT_EQ(e.kind, E2EJSON::Error::Kind::syntax);
    }
}
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderLimits,
    ::testing::Values(
        ReaderLimitCase{"ArraysAtMaxDepth",
                        repeated("[", E2EJSON::maxDepth) + repeated("]", E2EJSON::maxDepth), true},
        ReaderLimitCase{"ArraysOneDeeper",
                        repeated("[", E2EJSON::maxDepth + 1) + repeated("]", E2EJSON::maxDepth + 1),
                        false},
        ReaderLimitCase{"MixedAtMaxDepth", nested(E2EJSON::maxDepth), true},
        ReaderLimitCase{"MixedOneDeeper", nested(E2EJSON::maxDepth + 1), false},
        // The reader stops at the limit, long before the text's end.
        ReaderLimitCase{"MegabyteOfOpenBrackets", std::string(1 << 20, '['), false},
        ReaderLimitCase{"MegabyteOfOpenObjects", repeated("{\"a\":", 1 << 18), false},
        ReaderLimitCase{"ValuesAtTheLimit", zeros(E2EJSON::maxValues - 1), true},
        ReaderLimitCase{"OneValueTooMany", zeros(E2EJSON::maxValues), false},
        ReaderLimitCase{"KeysCountAsValues", members(E2EJSON::maxValues / 2), false},
        ReaderLimitCase{"MembersBelowTheLimit", members(E2EJSON::maxValues / 2 - 1), true},
        ReaderLimitCase{"MegabyteOfEmptyArrays", "[" + repeated("[],", 1 << 18) + "[]]", false},
        // One large string is one value.
        ReaderLimitCase{"LargeString", "[\"" + std::string(1 << 20, 'x') + "\"]", true}),
    [](const auto& info) { return info.param.name; });

// Numbers no 64-bit integer can hold are refused, never converted (that conversion is undefined).
class IntegerOutOfRange : public ::testing::TestWithParam<const char*> {};
TEST_P(IntegerOutOfRange, IsRefused) {
    auto value = E2EJSON::decode(std::string_view(std::string("{\"i\":") + GetParam() + "}"));
    try {
        E2EJSON::requireInt(value, "i");
        ADD_FAILURE() << GetParam() << " was read";
    } catch (const E2EJSON::Error& e) {
        EXPECT_EQ(e.kind, E2EJSON::Error::Kind::dataCorrupted);
        EXPECT_EQ(e.key, "i");
    }
}
INSTANTIATE_TEST_SUITE_P(Table, IntegerOutOfRange,
                         ::testing::Values("1e300", "-1e300", "9.3e18", "1.5",
                                           "9223372036854775808"));

}  // namespace
}  // namespace veltrimora
