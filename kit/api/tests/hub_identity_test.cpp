/*
 * Exercises HubIdentity::loadOrCreate against several stores, checking which key it answers, which
 * error it raises and what stays in the store. The plain cases use MemorySecretStore, while
 * ScriptedStore plays fixed load and add results so that each race becomes a repeatable sequence.
 * In those sequences an empty first load leads to an add, and a second load then either supplies
 * the key that won or confirms the one just added. The last tests pin down the duplicate rule and
 * the error equality that the earlier ones lean on.
 */
#include "kit/api/hub_identity.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <variant>

#include "e2e/key_id.hpp"

namespace veltrimora {
namespace hub_identity_test {

// Equal arguments give equal bytes, so a test can rebuild the expected value instead of keeping a
// copy. A length of 0 gives an empty secret, which is still a stored value and not an absent one.
crypto::SecretBytes bytesOfLength(std::size_t n, std::uint8_t fill = 0x42) {
    return crypto::SecretBytes(Bytes(n, fill));
}

TEST(HubIdentity, FirstLoadMakesAKeyAndLaterLoadsReuseIt) {
    MemorySecretStore store;
    HubIdentity first = HubIdentity::loadOrCreate(store);
    EXPECT_EQ(store.addCount(), 1);
    ASSERT_TRUE(store.value().has_value());
    EXPECT_EQ(*store.value(), first.privateKey.raw);

    HubIdentity second = HubIdentity::loadOrCreate(store);
    // Still 1, so the second call took the stored key and did not try to replace it.
    EXPECT_EQ(store.addCount(), 1);
    EXPECT_EQ(second.privateKey.raw, first.privateKey.raw);
    EXPECT_EQ(second.hubId(), first.hubId());
}

TEST(HubIdentity, StoredKeyGivesItsDerivedIds) {
    auto raw = bytesOfLength(32);
    MemorySecretStore store(raw);
    HubIdentity identity = HubIdentity::loadOrCreate(store);
    EXPECT_EQ(identity.privateKey.raw, raw);
    // The key passed to the constructor does not count as an add, so 0 here means loadOrCreate
    // wrote nothing.
    EXPECT_EQ(store.addCount(), 0);
    Bytes expectedPublic = crypto::x25519PublicKey(raw);
    EXPECT_EQ(identity.publicKeyRaw(), expectedPublic);
    EXPECT_EQ(identity.hubId(), KeyId::of(expectedPublic));
    EXPECT_TRUE(KeyId::isValid(identity.hubId()));
    // 32 bytes are 256 bits; at 6 bits per character, as in base64 without padding, that is 42.67,
    // rounded up to 43.
    EXPECT_EQ(identity.publicKeyText().size(), 43u);
}

// The parameter is the length in bytes of the key already in the store.
class CorruptStoredKey : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CorruptStoredKey, IsRefusedAndLeftAlone) {
    MemorySecretStore store(bytesOfLength(GetParam()));
    EXPECT_THROW(
        {
            try {
                HubIdentity::loadOrCreate(store);
            } catch (const HubIdentityError& e) {
                EXPECT_EQ(e.kind(), HubIdentityError::Case::corruptKey);
                // Rethrown so that EXPECT_THROW still sees the exception; the inner catch exists
                // only to check its kind.
                throw;
            }
        },
        HubIdentityError);
    // A bad key must survive the refusal unchanged, neither overwritten nor followed by a fresh
    // one.
    EXPECT_EQ(store.value(), bytesOfLength(GetParam()));
    EXPECT_EQ(store.addCount(), 0);
}

// 31 and 33 sit on either side of the valid 32, and 0 covers an entry that exists but is empty,
// which must not be taken for a first run.
INSTANTIATE_TEST_SUITE_P(Lengths, CorruptStoredKey, ::testing::Values(0u, 31u, 33u, 64u));

// A store that answers from a script, to reach the paths a real store only takes in races.
struct Throw {
    std::int32_t status;
};
using LoadStep = std::variant<std::optional<crypto::SecretBytes>, Throw>;

class ScriptedStore : public SecretStore {
  public:
    ScriptedStore(std::deque<LoadStep> loads, std::optional<std::int32_t> addFailure)
        : loads_(std::move(loads)), addFailure_(addFailure) {}

    std::optional<crypto::SecretBytes> load() override {
        // A load beyond the script raises a type that the catch clauses in FollowsTheStore do not
        // match, so it cannot pass for an expected outcome.
        if (loads_.empty()) throw std::logic_error("unexpected load");
        LoadStep step = loads_.front();
        // The step is copied out and removed before it is acted on, so a throwing step is used up
        // just like an answering one.
        loads_.pop_front();
        if (auto* t = std::get_if<Throw>(&step)) throw KeychainError(t->status);
        return std::get<0>(step);
    }
    void add(const crypto::SecretBytes&) override {
        // Without a failure the bytes are accepted and dropped; what reads back depends only on
        // the next scripted step.
        if (addFailure_) throw KeychainError(*addFailure_);
    }

  private:
    std::deque<LoadStep> loads_;
    std::optional<std::int32_t> addFailure_;
};

// What loadOrCreate gives: the key of the second load, or an error.
struct Outcome {
    enum Kind { secondLoadKey, keychainError, corruptKey, verifyFailed } kind;
    // Compared only when kind is keychainError; the other outcomes leave it at 0.
    std::int32_t status = 0;
};

struct ScriptCase {
    const char* name;
    std::deque<LoadStep> loads;  // a secondLoadKey answer uses otherKey
    std::optional<std::int32_t> addFailure;
    Outcome expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// contents of the struct.
void PrintTo(const ScriptCase& c, std::ostream* os) {
    *os << c.name;
}

// The fill differs from the default 0x42, and a freshly made key will not match it in practice, so
// equality proves that the answer came from the second load.
const crypto::SecretBytes kOtherKey = bytesOfLength(32, 0x17);
constexpr std::int32_t kDuplicate = KeychainError::duplicateItem;
const std::optional<crypto::SecretBytes> kNothing;

class LoadOrCreateScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(LoadOrCreateScript, FollowsTheStore) {
    const ScriptCase& c = GetParam();
    ScriptedStore store(c.loads, c.addFailure);
    try {
        HubIdentity identity = HubIdentity::loadOrCreate(store);
        if (c.expected.kind == Outcome::secondLoadKey) {
            EXPECT_EQ(identity.privateKey.raw, kOtherKey);
        } else {
            ADD_FAILURE() << "expected an error";
        }
    } catch (const KeychainError& e) {
        EXPECT_EQ(c.expected.kind, Outcome::keychainError);
        EXPECT_EQ(e.status(), c.expected.status);
    } catch (const HubIdentityError& e) {
        // Both comparisons must hold, so the wrong kind fails: expecting verifyFailed but catching
        // corruptKey gives false against true here and true against false in the next check.
        EXPECT_EQ(c.expected.kind == Outcome::corruptKey,
                  e.kind() == HubIdentityError::Case::corruptKey);
        EXPECT_EQ(c.expected.kind == Outcome::verifyFailed,
                  e.kind() == HubIdentityError::Case::verifyFailed);
    }
}

// The verify step needs to answer exactly what was added; this store echoes it.
class EchoStore : public SecretStore {
  public:
    std::optional<crypto::SecretBytes> load() override { return value; }
    // Overwrites without ever reporting a duplicate, which keeps this store on the path where the
    // add succeeds.
    void add(const crypto::SecretBytes& bytes) override { value = bytes; }
    std::optional<crypto::SecretBytes> value;
};

TEST(HubIdentity, FreshKeyIsAnsweredWhenItReadsBackUnchanged) {
    EchoStore store;
    HubIdentity identity = HubIdentity::loadOrCreate(store);
    ASSERT_TRUE(store.value.has_value());
    EXPECT_EQ(identity.privateKey.raw, *store.value);
}

// The add result decides how the same loads are read. With nothing and then kOtherKey, a duplicate
// add means another writer won and its key is answered, while a successful add means the bytes
// read back are not those written, hence verifyFailed.
INSTANTIATE_TEST_SUITE_P(
    Races, LoadOrCreateScript,
    ::testing::Values(
        ScriptCase{
            "DuplicateThenStoredKey", {kNothing, kOtherKey}, kDuplicate, {Outcome::secondLoadKey}},
        ScriptCase{"DuplicateThenNothing", {kNothing, kNothing}, kDuplicate, {Outcome::corruptKey}},
        ScriptCase{"DuplicateThenShortKey",
                   {kNothing, bytesOfLength(31)},
                   kDuplicate,
                   {Outcome::corruptKey}},
        ScriptCase{"DuplicateThenLoadFails",
                   {kNothing, Throw{KeychainError::interactionNotAllowed}},
                   kDuplicate,
                   {Outcome::keychainError, KeychainError::interactionNotAllowed}},
        ScriptCase{"AddedButOtherBytesReadBack",
                   {kNothing, kOtherKey},
                   std::nullopt,
                   {Outcome::verifyFailed}},
        ScriptCase{
            "AddedButNothingReadBack", {kNothing, kNothing}, std::nullopt, {Outcome::verifyFailed}},
        ScriptCase{"AddedButReadBackFails",
                   {kNothing, Throw{KeychainError::notAvailable}},
                   std::nullopt,
                   {Outcome::keychainError, KeychainError::notAvailable}},
        ScriptCase{"OtherAddFailurePassesThrough",
                   {kNothing},
                   KeychainError::noDefaultKeychain,
                   {Outcome::keychainError, KeychainError::noDefaultKeychain}},
        ScriptCase{"FirstLoadFailurePassesThrough",
                   {Throw{KeychainError::notAvailable}},
                   std::nullopt,
                   {Outcome::keychainError, KeychainError::notAvailable}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HubIdentity, ConcurrentFirstLoadsAgreeOnOneKey) {
    MemorySecretStore store;
    constexpr int kThreads = 8;
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them.
    std::vector<crypto::SecretBytes> keys(kThreads);
    {
        // A jthread joins when destroyed, so leaving this inner scope waits for all eight writers
        // before the keys are read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back(
                [&, i] { keys[i] = HubIdentity::loadOrCreate(store).privateKey.raw; });
        }
    }
    // Refused adds are not counted, so 1 holds even if several threads found the store empty and
    // tried to add.
    EXPECT_EQ(store.addCount(), 1);
    for (const auto& key : keys)
        EXPECT_EQ(key, *store.value());
}

TEST(MemorySecretStore, RefusesASecondAddAsDuplicate) {
    MemorySecretStore store;
    EXPECT_FALSE(store.load().has_value());
    // Lengths 3 and 4 differ so that the final load shows which add was kept; the store itself
    // accepts secrets that are not 32 bytes long.
    store.add(bytesOfLength(3));
    try {
        store.add(bytesOfLength(4));
        ADD_FAILURE() << "second add accepted";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e, KeychainError(KeychainError::duplicateItem));
    }
    EXPECT_EQ(store.load(), bytesOfLength(3));
    EXPECT_EQ(store.addCount(), 1);
}

TEST(KeychainError, DescriptionSaysTheMeaningWithoutTheStatusCode) {
    EXPECT_EQ(KeychainError(-25300).description(), KeychainError::message(-25300));
    // Guards the comparison above, which two empty strings would also satisfy.
    EXPECT_FALSE(KeychainError::message(-25300).empty());
    // A status without a known meaning still says that the keyring failed, and no number.
    EXPECT_EQ(KeychainError(12345).description().find("12345"), std::string::npos);
    EXPECT_NE(KeychainError(12345).description().find("鍵束"), std::string::npos);
    // Extra words are appended in full-width brackets after the usual description and do not
    // replace it.
    EXPECT_EQ(KeychainError(12345, "Some words").description(),
              KeychainError(12345).description() + "（Some words）");
    EXPECT_EQ(std::string(KeychainError(-25299).what()), KeychainError(-25299).description());
    // Equality looks at the status and ignores the words, so tests can compare a caught error with
    // one built from the status alone.
    EXPECT_EQ(KeychainError(-25299), KeychainError(-25299, "other words"));
    EXPECT_NE(KeychainError(-25299), KeychainError(-25300));
}

}  // namespace hub_identity_test
}  // namespace veltrimora
