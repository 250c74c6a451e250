// Published test vectors run through the crypto adapter.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "e2e/crypto.hpp"
#include "e2e/hex.hpp"

namespace veltrimora {
namespace {

// A text that does not decode is recorded as a failure with the text itself, and empty bytes go
// back, so no empty optional is dereferenced. EXPECT is needed here: ASSERT returns without a
// value, which a function returning Bytes cannot do.
Bytes hex(std::string_view text) {
    auto bytes = Hex::decode(text);
    EXPECT_TRUE(bytes.has_value()) << text;
    return bytes.value_or(Bytes{});
}

// Gives consecutive byte values, reduced modulo 256 by the cast. The longest run used,
// counting(0xb0, 80), ends exactly at 0xff (176 + 79 = 255), so none of the vectors wraps.
Bytes counting(std::uint8_t from, std::size_t count) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>(from + i);
    return out;
}

crypto::SecretBytes secret(std::string_view text) {
    return crypto::SecretBytes(hex(text));
}

TEST(Sha256Vectors, KnownDigests) {
    EXPECT_EQ(Hex::encode(crypto::sha256(toBytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Hex::encode(crypto::sha256(Bytes{})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// RFC 4231 test cases 1 and 2.
TEST(HmacSha256Vectors, Rfc4231) {
    EXPECT_EQ(Hex::encode(crypto::hmacSha256(Bytes(20, 0x0b), toBytes("Hi There"))),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    // Both HMAC keys are shorter than SHA-256's 64-byte block, so they are padded with zeros and
    // not hashed first.
    EXPECT_EQ(
        Hex::encode(crypto::hmacSha256(toBytes("Jefe"), toBytes("what do ya want for nothing?"))),
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The expected output is compared as lower-case hex, so okm needs two digits for each of the
// length bytes. The name becomes part of the test's name, so it must be unique in its table and
// hold only letters, digits and underscores.
struct HkdfCase {
    const char* name;
    Bytes ikm;
    Bytes salt;
    Bytes info;
    std::size_t length;
    const char* okm;
};

class HkdfVectors : public ::testing::TestWithParam<HkdfCase> {};

TEST_P(HkdfVectors, Rfc5869) {
    const HkdfCase& c = GetParam();
    EXPECT_EQ(Hex::encode(crypto::hkdfSha256(c.ikm, c.salt, c.info, c.length).bytes()), c.okm);
}

// HKDF expands in blocks of 32 bytes, so the lengths exercise the joining and cutting of blocks:
// 42 takes one whole block and 10 bytes of a second, 82 takes two and 18 bytes of a third. The
// third case leaves both salt and info empty.
INSTANTIATE_TEST_SUITE_P(
    Rfc5869, HkdfVectors,
    ::testing::Values(
        HkdfCase{
            "case1", Bytes(22, 0x0b), counting(0x00, 13), counting(0xf0, 10), 42,
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        HkdfCase{"case2", counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80), 82,
                 "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
                 "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
                 "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        HkdfCase{"case3", Bytes(22, 0x0b), Bytes{}, Bytes{}, 42,
                 "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a9"
                 "6c8"}),
    [](const auto& info) { return std::string(info.param.name); });

// All three values are 32 bytes in hex, least significant byte first. The scalars are given
// unclamped: the first starts with 0xa5, whose low three bits are not clear, so the expected
// output appears only if the function under test clamps it to 0xa0.
struct X25519Case {
    const char* name;
    const char* scalar;
    const char* u;
    const char* out;
};

class X25519Vectors : public ::testing::TestWithParam<X25519Case> {};

TEST_P(X25519Vectors, Rfc7748Section5_2) {
    const X25519Case& c = GetParam();
    auto shared = crypto::x25519(secret(c.scalar), hex(c.u));
    // The result is an optional, so the test must stop here when it is empty, before the next line
    // dereferences it.
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(Hex::encode(shared->bytes()), c.out);
}

// In the second case the last byte of u is 0x93, which counts as 0x13 once its top bit is masked.
INSTANTIATE_TEST_SUITE_P(
    Rfc7748, X25519Vectors,
    ::testing::Values(
        X25519Case{"first", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                   "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
                   "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        // The u-coordinate's top bit is set: it must be masked, not refused.
        X25519Case{"second", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                   "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
                   "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"}),
    [](const auto& info) { return std::string(info.param.name); });

// The iterated function of the same section: k = X25519(k, u), u = the old k, from k = u = 9.
TEST(X25519Iterated, Rfc7748Section5_2) {
    Bytes k(32, 0);
    k[0] = 9;
    Bytes u = k;
    // One round of the iteration. The old k must move into u before k is overwritten; in the other
    // order both would hold the new value. A failed ASSERT leaves just this lambda, with k and u
    // unchanged.
    auto step = [&] {
        auto next = crypto::x25519(crypto::SecretBytes(k), u);
        ASSERT_TRUE(next.has_value());
        u = k;
        k = next->bytes();
    };
    step();
    EXPECT_EQ(Hex::encode(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    // Starts at 1 because one round has already run above: 1 + 999 makes the 1000 rounds the
    // second value belongs to.
    for (int i = 1; i < 1000; ++i)
        step();
    EXPECT_EQ(Hex::encode(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519DiffieHellman, Rfc7748Section6_1) {
    auto alice = secret("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
    auto bob = secret("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
    Bytes alicePublic = crypto::x25519PublicKey(alice);
    Bytes bobPublic = crypto::x25519PublicKey(bob);
    EXPECT_EQ(Hex::encode(alicePublic),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(Hex::encode(bobPublic),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    auto fromAlice = crypto::x25519(alice, bobPublic);
    auto fromBob = crypto::x25519(bob, alicePublic);
    ASSERT_TRUE(fromAlice && fromBob);
    EXPECT_EQ(Hex::encode(fromAlice->bytes()),
              "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // Bob's result is not compared with the published value itself; being equal to Alice's, which
    // is, pins it as well.
    EXPECT_EQ(fromAlice->bytes(), fromBob->bytes());
}

// RFC 8439 section 2.8.2: the AEAD construction's sample.
class ChaChaPolyVector : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so these members start from the
    // sample's values every time.
    crypto::SecretBytes key{counting(0x80, 32)};
    Bytes nonce = hex("070000004041424344454647");
    Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
    Bytes plaintext = toBytes(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.");
    // The first 114 bytes (32 + 32 + 32 + 18) are the ciphertext, as long as the plaintext; the
    // last row is the 16-byte tag.
    Bytes sealed =
        hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
            "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
            "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
};

TEST_F(ChaChaPolyVector, SealsToTheSample) {
    // Guards the typed-in sample text: a lost or added character shows up as a wrong length before
    // any cipher output is compared.
    ASSERT_EQ(plaintext.size(), 114u);
    EXPECT_EQ(Hex::encode(crypto::chachaSeal(key, nonce, aad, plaintext)), Hex::encode(sealed));
}

TEST_F(ChaChaPolyVector, OpensTheSample) {
    EXPECT_EQ(crypto::chachaOpen(key, nonce, aad, sealed), plaintext);
}

// Each attempt changes one bit in a fresh copy, so a refusal can be put down to that part alone:
// the tag's last byte, the ciphertext's first, then the fourth byte of the associated data.
TEST_F(ChaChaPolyVector, RefusesAnyChangeOfTagCiphertextOrData) {
    Bytes badTag = sealed;
    badTag.back() ^= 0x01;
    EXPECT_EQ(crypto::chachaOpen(key, nonce, aad, badTag), std::nullopt);
    Bytes badText = sealed;
    badText[0] ^= 0x80;
    EXPECT_EQ(crypto::chachaOpen(key, nonce, aad, badText), std::nullopt);
    Bytes badAad = aad;
    badAad[3] ^= 0x01;
    EXPECT_EQ(crypto::chachaOpen(key, nonce, badAad, sealed), std::nullopt);
    // Fifteen bytes cannot hold a 16-byte tag. The input must be refused before the tag's size is
    // taken from its length, since 15 - 16 wraps round in unsigned arithmetic.
    EXPECT_EQ(crypto::chachaOpen(key, nonce, aad, Bytes(15, 0)), std::nullopt);
}

// Each thread reuses one cipher context: a message sealed or opened while another is in the
// middle of its slices, a refused message, and a change of key in between leave every result
// as the sample's.
TEST_F(ChaChaPolyVector, MessagesInTurnAndWithinAnotherMatchTheSample) {
    const crypto::SecretBytes otherKey{counting(0x10, 32)};
    Bytes tampered = sealed;
    tampered[0] ^= 1;
    // The second round starts with whatever the first one left in the context.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(crypto::chachaOpen(key, nonce, aad, tampered), std::nullopt);
        EXPECT_EQ(crypto::chachaOpen(key, nonce, aad, sealed), plaintext);
        Bytes inPlace = plaintext;
        Bytes tag(crypto::aeadTagSize);
        int nested = 0;
        // Slices of 40 cut the 114 bytes into 40 + 40 + 34, hence the three callbacks expected
        // below. Each callback seals and opens under another key and then opens under the outer
        // key, while the outer message is still unfinished.
        crypto::chachaSealInPlace(
            key, nonce, aad, inPlace.data(), inPlace.size(), tag.data(), 40,
            [&](std::size_t, std::size_t) {
                ++nested;
                const Bytes inner = crypto::chachaSeal(otherKey, nonce, {}, plaintext);
                EXPECT_EQ(crypto::chachaOpen(otherKey, nonce, {}, inner), plaintext);
                EXPECT_EQ(crypto::chachaOpen(key, nonce, aad, sealed), plaintext);
            });
        EXPECT_EQ(nested, 3);
        // Sealing in place writes the tag to a separate buffer; appending it gives the sample's
        // layout of ciphertext followed by tag.
        inPlace.insert(inPlace.end(), tag.begin(), tag.end());
        EXPECT_EQ(Hex::encode(inPlace), Hex::encode(sealed)) << "round " << round;
    }
}

TEST_F(ChaChaPolyVector, EmptyPlaintextRoundTrips) {
    Bytes box = crypto::chachaSeal(key, nonce, {}, Bytes{});
    ASSERT_EQ(box.size(), crypto::aeadTagSize);
    // Success is an optional holding empty bytes, which differs from the empty optional of a
    // refusal.
    EXPECT_EQ(crypto::chachaOpen(key, nonce, {}, box), Bytes{});
}

// Nonces and ids come from one store kept per thread: each byte is handed out once, across the
// store's refills, whatever sizes are asked in turn (ids of 16 bytes do not divide the store).
// Two values that began at the same place of the store would share their first bytes.
TEST(RandomNonce, IsNeverHandedOutTwice) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::size_t size = i % 3 == 0 ? 16 : crypto::aeadNonceSize;
        const Bytes value = i % 3 == 0 ? crypto::randomPublicBytes(size) : crypto::randomNonce();
        ASSERT_EQ(value.size(), size);
        // Comparing just the first 12 bytes lets 16-byte ids and 12-byte nonces be checked against
        // each other in one set.
        const std::string start(value.begin(), value.begin() + crypto::aeadNonceSize);
        EXPECT_TRUE(seen.insert(start).second) << "value " << i << " repeated";
    }
}

// A child process starts with a copy of its parent's memory; it must not take the parent's next
// nonce, whether it was made by fork() or by _Fork(), which runs no fork handlers.
class RandomNonceInChild : public ::testing::TestWithParam<pid_t (*)()> {};

TEST_P(RandomNonceInChild, DoesNotRepeatItsParent) {
    crypto::randomNonce();  // the store now holds bytes for later nonces
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = GetParam()();
    ASSERT_GE(child, 0);
    // The child must end with _exit: returning would carry on with the remaining tests in a second
    // process, and a plain exit would run handlers inherited from the parent.
    if (child == 0) {
        const Bytes nonce = crypto::randomNonce();
        const bool written =
            ::write(pipeEnds[1], nonce.data(), nonce.size()) == static_cast<ssize_t>(nonce.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    // The parent's copy of the write end is closed by now, so if the child dies without writing,
    // read returns 0 and does not wait for ever.
    Bytes fromChild(crypto::aeadNonceSize);
    const ssize_t got = ::read(pipeEnds[0], fromChild.data(), fromChild.size());
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked after waitpid, so a failed assertion does not leave the child unreaped.
    ASSERT_EQ(got, static_cast<ssize_t>(fromChild.size()));
    EXPECT_NE(crypto::randomNonce(), fromChild);
}

INSTANTIATE_TEST_SUITE_P(ForkKinds, RandomNonceInChild, ::testing::Values(&::fork, &::_Fork),
                         [](const ::testing::TestParamInfo<pid_t (*)()>& info) {
                             // The names follow the order of the Values list, so a new entry or
                             // another order needs a change here too.
                             return info.index == 0 ? "fork" : "underscoreFork";
                         });

}  // namespace
}  // namespace veltrimora
