/*
 * Checks pairing links in both directions: a payload of code, hub key and URLs is written as a
 * link, and a link is read back into an equal payload or refused with the kind of rule it breaks.
 * The tables pin an order of judgement: the link's shape comes before the code, and the code
 * before the key and the URLs. URLs are treated more gently than the rest: unusable or repeated
 * ones are dropped, and the link fails when none is left. The shared key text is built first
 * because the shared query contains it, and variables of one file are initialised in order.
 */
#include <gtest/gtest.h>

#include "e2e/base64url.hpp"
#include "e2e/key_id.hpp"
#include "e2e/pairing_payload.hpp"

namespace veltrimora {
namespace {

using Case = PairingPayloadError::Case;

// With the default size the values run 1, 8, 15 up to 31 * 7 + 1 = 218, all different, so a lost
// or moved byte changes the key. Other sizes serve to make keys of the wrong length.
Bytes keyBytes(std::size_t size = 32) {
    Bytes key(size);
    for (std::size_t i = 0; i < size; ++i)
        key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return key;
}

const std::string keyText = Base64URL::encode(keyBytes());

// Nothing means the link was accepted. An exception of another type is not caught here and fails
// the test that called.
std::optional<Case> readError(std::string_view link) {
    try {
        PairingPayload::fromLink(link);
        return std::nullopt;
    } catch (const PairingPayloadError& e) {
        return e.kind();
    }
}

// The writer does not insist on a URL though the reader does, so this payload can be written but
// not read back.
TEST(PairingPayloadLink, WithoutURLsHasCodeThenKeyAndIsRefusedBack) {
    PairingPayload payload{"012345", keyBytes(), {}};
    EXPECT_EQ(payload.link(), "veltrimora://pair?code=012345&h=" + keyText);
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
    EXPECT_EQ(keyText.size(), 43u);
    EXPECT_EQ(readError(payload.link()), Case::noURL);
}

TEST(PairingPayloadLink, EscapesURLDelimitersAndReadsBackEqual) {
    PairingPayload payload{"123456",
                           keyBytes(),
                           {"http://192.168.1.20:47900", "https://hub.example/x?a=1&b=2#f",
                            "http://mac.local:47900/p%20q"}};
    std::string link = payload.link();
    // The characters that would end or split a query item are escaped, while colon and slash stay.
    // The percent sign is escaped too: "p%20q" travels as "p%2520q", so a single decoding gives
    // back "%20" and not a space.
    EXPECT_EQ(link, "veltrimora://pair?code=123456&h=" + keyText +
                        "&u=http://192.168.1.20:47900"
                        "&u=https://hub.example/x%3Fa%3D1%26b%3D2%23f"
                        "&u=http://mac.local:47900/p%2520q");
    EXPECT_EQ(PairingPayload::fromLink(link), payload);
}

TEST(PairingPayloadLink, WriterEscapesEveryByteOutsideItsSetInUpperCaseHex) {
    // The writer does not check the code or the key: a code with a space and an empty key are
    // written as they are. Escaping works byte by byte, so the two-byte character becomes %C3%A9.
    PairingPayload payload{"1 2\xc3\xa9", {}, {"a~b-c._d:/e f+g"}};
    EXPECT_EQ(payload.link(), "veltrimora://pair?code=1%202%C3%A9&h=&u=a~b-c._d:/e%20f%2Bg");
}

TEST(PairingPayloadLink, DerivedKeyTextAndId) {
    PairingPayload payload{"123456", keyBytes(), {}};
    EXPECT_EQ(payload.hubKeyText(), keyText);
    EXPECT_EQ(payload.hubId(), KeyId::of(keyBytes()));
}

// Puts the query in unchanged, so the tables must write any escapes themselves.
std::string linkWith(std::string_view query) {
    return "veltrimora://pair?" + std::string(query);
}

const std::string goodQuery = "code=123456&h=" + keyText + "&u=http://10.0.0.2:47900";

class PairingLinkAccepted : public ::testing::TestWithParam<std::string> {};
TEST_P(PairingLinkAccepted, ReadsTheOffer) {
    PairingPayload expected{"123456", keyBytes(), {"http://10.0.0.2:47900"}};
    EXPECT_EQ(PairingPayload::fromLink(GetParam()), expected) << GetParam();
}
// White space around the link is dropped, including U+00A0 and U+3000, the UTF-8 bytes at the end
// of the third row. Scheme and host match in either case, and the path may be empty or a single
// slash.
INSTANTIATE_TEST_SUITE_P(
    Table, PairingLinkAccepted,
    ::testing::Values("  " + linkWith(goodQuery) + " \t", linkWith(goodQuery) + "\n",
                      "\r\n" + linkWith(goodQuery) + "\xc2\xa0\xe3\x80\x80",
                      "VELTRIMORA://PAIR?" + goodQuery, "Veltrimora://Pair/?" + goodQuery,
                      // Unknown items are ignored; the order of items does not matter.
                      "veltrimora://pair?x=1&u=http://10.0.0.2:47900&h=" + keyText +
                          "&code=123456&other"));

struct RefusedLink {
    std::string link;
    Case expected;
};

class PairingLinkRefused : public ::testing::TestWithParam<RefusedLink> {};
TEST_P(PairingLinkRefused, NamesTheFirstRuleBroken) {
    EXPECT_EQ(readError(GetParam().link), GetParam().expected) << GetParam().link;
}
// A raw space or a broken escape such as %zz makes the whole link unreadable, so the kind is
// notPairingURL even where the damage sits in the code.
INSTANTIATE_TEST_SUITE_P(
    NotPairing, PairingLinkRefused,
    ::testing::Values(RefusedLink{"", Case::notPairingURL},
                      RefusedLink{"veltrimora://pair/x?" + goodQuery, Case::notPairingURL},
                      RefusedLink{"veltrimora://pair//?" + goodQuery, Case::notPairingURL},
                      RefusedLink{"https://pair?" + goodQuery, Case::notPairingURL},
                      RefusedLink{"veltrimora://pairing?" + goodQuery, Case::notPairingURL},
                      RefusedLink{"veltrimora:pair?" + goodQuery, Case::notPairingURL},
                      RefusedLink{"veltrimora://?" + goodQuery, Case::notPairingURL},
                      RefusedLink{"//pair?" + goodQuery, Case::notPairingURL},
                      RefusedLink{"veltrimora://pair?code=123 456", Case::notPairingURL},
                      RefusedLink{"veltrimora://pair?code=%zz", Case::notPairingURL},
                      RefusedLink{"veltrimora://pa\xc3\xafr?" + goodQuery, Case::notPairingURL},
                      // Breaking several rules reports the scheme first.
                      RefusedLink{"other://pair?code=1", Case::notPairingURL}));
// An item may come just once, even when both values agree, and its name is matched with case, so
// "Code" does not count as a code.
INSTANTIATE_TEST_SUITE_P(
    BadCode, PairingLinkRefused,
    ::testing::Values(
        RefusedLink{linkWith("h=" + keyText + "&u=http://h"), Case::badCode},
        RefusedLink{linkWith("code=123456&code=123456&h=" + keyText + "&u=http://h"),
                    Case::badCode},
        RefusedLink{linkWith("code=12345&h=" + keyText + "&u=http://h"), Case::badCode},
        RefusedLink{linkWith("code=1234567&h=" + keyText + "&u=http://h"), Case::badCode},
        RefusedLink{linkWith("code=12345a&h=" + keyText + "&u=http://h"), Case::badCode},
        RefusedLink{linkWith("code&h=" + keyText + "&u=http://h"), Case::badCode},
        RefusedLink{linkWith("Code=123456&h=" + keyText + "&u=http://h"), Case::badCode},
        // Full-width digits are not ASCII digits.
        RefusedLink{linkWith("code=%EF%BC%91%EF%BC%92%EF%BC%93&h=" + keyText + "&u=http://h"),
                    Case::badCode},
        // The code is judged before the key and the URLs.
        RefusedLink{linkWith("code=1&h=AA"), Case::badCode}));
// The escaped %3D turns into "=", so a padded key is refused. Cutting the key text to 42
// characters and adding "+" keeps the length at 43, which leaves the alphabet as the fault. The
// last row has a good code and key and so gets as far as the missing URL.
INSTANTIATE_TEST_SUITE_P(
    BadHubKey, PairingLinkRefused,
    ::testing::Values(
        RefusedLink{linkWith("code=123456&u=http://h"), Case::badHubKey},
        RefusedLink{linkWith("code=123456&h=" + Base64URL::encode(keyBytes(31)) + "&u=http://h"),
                    Case::badHubKey},
        RefusedLink{linkWith("code=123456&h=" + Base64URL::encode(keyBytes(33)) + "&u=http://h"),
                    Case::badHubKey},
        RefusedLink{linkWith("code=123456&h=" + keyText + "%3D&u=http://h"), Case::badHubKey},
        RefusedLink{linkWith("code=123456&h=" + keyText + "&h=" + keyText + "&u=http://h"),
                    Case::badHubKey},
        RefusedLink{linkWith("code=123456&h&u=http://h"), Case::badHubKey},
        RefusedLink{linkWith("code=123456&h=" + keyText.substr(0, 42) + "+&u=http://h"),
                    Case::badHubKey},
        RefusedLink{linkWith("code=123456&h=" + keyText), Case::noURL}));

TEST(PairingLinkURLs, SkipsUnusableAndRepeatedAndKeepsOrder) {
    std::string query = "code=123456&h=" + keyText +
                        "&u=ftp://h/x"
                        "&u=http://user@h/"
                        "&u=http://user:pw@h/"
                        "&u=http://:pw@h/"
                        "&u"
                        "&u="
                        "&u=http:///nohost"
                        "&u=HTTPS://Hub.Local:47900/"
                        "&u=http://10.0.0.2:47900"
                        "&u=https://Hub.Local:47900/"
                        "&u=http://10.0.0.2:47900"
                        "&u=http://%5Bfe80::1%5D:47900";
    PairingPayload payload = PairingPayload::fromLink(linkWith(query));
    EXPECT_EQ(payload.urls,
              (std::vector<std::string>{"https://Hub.Local:47900/", "http://10.0.0.2:47900",
                                        "http://[fe80::1]:47900"}));
}

TEST(PairingLinkURLs, TakesTheFirstTenDistinct) {
    std::string query = "code=000042&h=" + keyText;
    std::vector<std::string> all;
    for (int i = 0; i < 12; ++i) {
        all.push_back("http://10.0.0." + std::to_string(i + 1) + ":47900");
        query += "&u=" + all.back();
    }
    // Of the twelve addresses offered, those ending in 1 to 10 are kept; the last two are dropped
    // without an error.
    PairingPayload payload = PairingPayload::fromLink(linkWith(query));
    // The code stays text, so its leading zeros survive.
    EXPECT_EQ(payload.code, "000042");
    EXPECT_EQ(payload.urls, std::vector<std::string>(all.begin(), all.begin() + 10));
}

TEST(PairingLinkURLs, OnlyRefusedURLsMeansNoURL) {
    EXPECT_EQ(readError(linkWith("code=123456&h=" + keyText + "&u=ftp://h&u=http://u@h")),
              Case::noURL);
}

struct ServiceURLCase {
    const char* text;
    std::optional<std::string> expected;
};

class ServiceURL : public ::testing::TestWithParam<ServiceURLCase> {};
TEST_P(ServiceURL, ChecksAndLowerCasesTheScheme) {
    EXPECT_EQ(PairingPayload::serviceURL(GetParam().text), GetParam().expected) << GetParam().text;
}
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceURL,
    ::testing::Values(
        ServiceURLCase{"http://h", "http://h"},
        ServiceURLCase{"HtTpS://H:1/a?b#c", "https://H:1/a?b#c"},
        ServiceURLCase{"http://192.168.0.3:47900/", "http://192.168.0.3:47900/"},
        ServiceURLCase{"ws://h", std::nullopt}, ServiceURLCase{"httpx://h", std::nullopt},
        ServiceURLCase{"http:h", std::nullopt}, ServiceURLCase{"http://", std::nullopt},
        ServiceURLCase{"http://:80/", std::nullopt}, ServiceURLCase{"http://a@h", std::nullopt},
        ServiceURLCase{"http://@h", std::nullopt}, ServiceURLCase{"http://h:8x/", std::nullopt},
        ServiceURLCase{"http://h h/", std::nullopt}, ServiceURLCase{"http://h/a b", std::nullopt},
        ServiceURLCase{"http://h/%4", std::nullopt},
        ServiceURLCase{"http://h/\xc3\xa9", std::nullopt},
        ServiceURLCase{"http://[::1/", std::nullopt},
        ServiceURLCase{"/relative/path", std::nullopt}, ServiceURLCase{"", std::nullopt}));

}  // namespace
}  // namespace veltrimora
