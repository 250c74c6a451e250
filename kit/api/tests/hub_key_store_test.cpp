// Where the hub key lives without a keyring: the file store, the choice between file and keyring,
// and the texts a Linux user reads when a keyring is there but cannot be used.

#include "kit/api/hub_key_store.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "kit/api/file_secret_store.hpp"
#include "kit/api/hub_identity.hpp"
#include "kit/api/keychain_secret_store.hpp"

namespace veltrimora {
namespace {

namespace fs = std::filesystem;

// Plants, races and reopens key files in a fresh temporary directory, and checks their modes,
// size, contents and refusals. The tests of HubKeyStore inject two callables, one saying whether a
// keyring is reachable and one making it, so no real keyring is needed. A counting wrapper around
// an in-memory store shows whether the keyring was consulted at all. The closing tables check
// KeychainError alone: the text shown for a status, and the status a GError maps to. Tests that
// touch the disk own their directory, so they share no state and need no order.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "veltrimora-key-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so the string must be writable and
        // path_ may be taken from it only after the call.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        // With the error_code overload, a file system error during cleanup is dropped instead of
        // thrown out of a destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// One repeated byte makes keys easy to tell apart: keyBytes(7) and keyBytes(8) have the same valid
// length and differ only in content.
crypto::SecretBytes keyBytes(std::uint8_t fill) {
    return crypto::SecretBytes(Bytes(32, fill));
}

mode_t modeOf(const fs::path& path) {
    // Zeroed first, because the check below does not stop the function: if stat fails, the mode
    // returned is 0 and the caller's comparison fails too.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    // Drops the file type bits and keeps the permission, setuid, setgid and sticky bits: 0100600
    // for a regular file becomes 0600.
    return info.st_mode & 07777;
}

TEST(FileSecretStore, KeepsOneKeyInAPrivateFileAndRefusesASecond) {
    TempDir home;
    // The "data" folder does not exist yet, so add has to create it, which is why the folder's
    // mode is checked below as well.
    const fs::path file = home.path() / "data" / "hub_identity_key";
    FileSecretStore store(file);
    EXPECT_FALSE(store.load().has_value());

    store.add(keyBytes(7));
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    // Exactly the raw key: a header, a text encoding or a trailing newline would change the size.
    EXPECT_EQ(fs::file_size(file), 32u);
    EXPECT_EQ(store.load(), keyBytes(7));
    try {
        store.add(keyBytes(8));
        // Reached only when add returns normally. An exception of a type other than KeychainError
        // leaves the test and fails it.
        ADD_FAILURE() << "second key written";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), KeychainError::duplicateItem);
    }
    // A new store object has to read the disk, so this shows the refused add left the first key in
    // the file.
    EXPECT_EQ(FileSecretStore(file).load(), keyBytes(7));
    // Nothing but the key is left in the folder (no temporary files).
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);
}

TEST(FileSecretStore, RacingFirstLaunchesAgreeOnOneKey) {
    TempDir home;
    const fs::path file = home.path() / "hub_identity_key";
    constexpr int threads = 8;
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates under them; no lock is needed.
    std::vector<std::string> ids(threads);
    {
        // The inner scope ends by destroying the jthreads, which joins them, so ids is read only
        // after every launch has finished.
        std::vector<std::jthread> running;
        for (int i = 0; i < threads; ++i) {
            running.emplace_back([&, i] {
                // Each thread has its own store, as separate launches would, so they can agree
                // only through the file: a launch that loses the race must end up with the
                // winner's key.
                FileSecretStore store(file);
                ids[i] = HubIdentity::loadOrCreate(store).hubId();
            });
        }
    }
    for (const auto& id : ids)
        EXPECT_EQ(id, ids.front());
}

TEST(FileSecretStore, AnUnreadableFileIsAnErrorNamingIt) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    TempDir home;
    const fs::path file = home.path() / "hub_identity_key";
    // A good key goes in first, so that the permissions are the only thing wrong; a missing file
    // would load as empty instead of throwing.
    FileSecretStore(file).add(keyBytes(1));
    // Replaces the whole mode, 0600 becoming 0000. The directory can still be cleaned up, since
    // removing a file needs rights on its folder, not on the file.
    fs::permissions(file, fs::perms::none);
    try {
        FileSecretStore(file).load();
        ADD_FAILURE() << "unreadable file read";
    } catch (const SecretFileError& error) {
        EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos);
    }
}

// A keyring stand-in that counts how often it was used.
struct CountingKeyring final : SecretStore {
    // The keyring factory hands over a new wrapper each time it is called, so the contents and the
    // count live in the test and are only referred to here. Both must outlive the store.
    explicit CountingKeyring(MemorySecretStore& shared, int& uses) : shared(shared), uses(uses) {}
    std::optional<crypto::SecretBytes> load() override {
        ++uses;
        return shared.load();
    }
    void add(const crypto::SecretBytes& bytes) override {
        // Counted before forwarding, so an add that throws still shows up as a use.
        ++uses;
        shared.add(bytes);
    }
    MemorySecretStore& shared;
    int& uses;
};

// The key file as it may be found at launch: whatever has its name is either used as the key
// (closed to others first) or refused with a text about the file, never read without bound and
// never waited on.
struct KeyFileCase {
    const char* name;
    std::function<void(const fs::path& file)> plant;
    // Nothing: the key is used. Else words of the refusal.
    std::optional<std::string> refusal;
};

class KeyFileAtLaunch : public ::testing::TestWithParam<KeyFileCase> {};

TEST_P(KeyFileAtLaunch, IsUsedOnlyWhenItIsThisUsersRegularFileWithAKey) {
    const KeyFileCase& c = GetParam();
    TempDir home;
    const fs::path folder = home.path() / "jp.pildu.veltrimora.mac";
    fs::create_directory(folder);
    // Set explicitly because the umask affects a new folder's mode. Starting from 0755 makes the
    // 0700 check at the end prove that the store closed the folder, even when it refused the file.
    fs::permissions(folder, fs::perms(0755));
    const fs::path file = folder / HubKeyStore::fileName;
    c.plant(file);

    int keyringUses = 0;
    MemorySecretStore keyring;
    // The keyring is reported as reachable here, so a use count of zero means that the file was
    // preferred, and that a refused file did not make the store fall back to the keyring.
    HubKeyStore store(HubKeyStore::Options{
        file, "service", "account", [] { return true; },
        [&] { return std::make_unique<CountingKeyring>(keyring, keyringUses); }});
    try {
        const HubIdentity identity = store.loadOrCreateIdentity();
        EXPECT_FALSE(c.refusal) << "used: " << identity.hubId();
        // Fill 5 is what the planted key holds, so an identity created anew would not match.
        EXPECT_EQ(identity.privateKey.raw, keyBytes(5));
        EXPECT_EQ(modeOf(file), 0600u);
    } catch (const SecretFileError& error) {
        // Must be fatal: the refusal is dereferenced below, and it is empty in the case where the
        // key should have been used.
        ASSERT_TRUE(c.refusal) << error.what();
        const std::string text = error.what();
        EXPECT_NE(text.find("ハブの鍵のファイル（" + file.string() + "）"), std::string::npos)
            << text;
        EXPECT_NE(text.find(*c.refusal), std::string::npos) << text;
        // A fault of the file must not send the user to the keyring.
        EXPECT_EQ(text.find("鍵束"), std::string::npos) << text;
    }
    // Whatever was there, the folder is closed to others and the keyring never took its place.
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(keyringUses, 0);
    EXPECT_EQ(keyring.addCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyFileAtLaunch,
    ::testing::Values(
        KeyFileCase{"LooseModesAreRepaired",
                    [](const fs::path& file) {
                        // The store writes the file as 0600; it is then loosened to 0644, so
                        // finding 0600 afterwards proves a repair.
                        FileSecretStore(file).add(keyBytes(5));
                        fs::permissions(file, fs::perms(0644));
                    },
                    std::nullopt},
        KeyFileCase{"LinkToAnEndlessDeviceIsRefused",
                    [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }, "リンク"},
        KeyFileCase{"LinkToAGoodKeyIsRefusedToo",
                    [](const fs::path& file) {
                        // The target is a valid key outside the folder, so being a link is the
                        // only ground for refusal.
                        const fs::path real = file.parent_path().parent_path() / "elsewhere";
                        FileSecretStore(real).add(keyBytes(5));
                        fs::create_symlink(real, file);
                    },
                    "リンク"},
        KeyFileCase{"PipeIsRefusedWithoutWaitingForAWriter",
                    [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
                    "ふつうのファイルではありません"},
        KeyFileCase{"ShortKeyIsNamedAsTheFilesTrouble",
                    [](const fs::path& file) {
                        // One byte short of the 32 required. Planting runs outside the test's try
                        // block, so add has to accept this length; the refusal must come when the
                        // identity is loaded.
                        FileSecretStore(file).add(crypto::SecretBytes(Bytes(31, 5)));
                    },
                    "32 バイト"},
        KeyFileCase{"EndlessFileIsNotReadToItsEnd",
                    [](const fs::path& file) {
                        // One byte over the limit. The temporary stream closes at the end of this
                        // statement, so the content is on file before the mode is set to 0600,
                        // which leaves the size as the only fault.
                        std::ofstream(file) << std::string(FileSecretStore::maxBytes + 1, 'x');
                        fs::permissions(file, fs::perms(0600));
                    },
                    "32 バイト"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChoiceCase {
    const char* name;
    bool fileExists;
    bool keyringReachable;
    bool expectFile;
};

class HubKeyStoreChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(HubKeyStoreChoice, KeepsTheKeyWhereTheSessionAllows) {
    const ChoiceCase& c = GetParam();
    TempDir home;
    const fs::path file = home.path() / HubKeyStore::fileName;
    if (c.fileExists) FileSecretStore(file).add(keyBytes(5));
    // The keyring holds fill 9 and the file fill 5, so the loaded bytes tell which of them
    // answered.
    MemorySecretStore keyring(keyBytes(9));
    int keyringUses = 0;
    HubKeyStore store(HubKeyStore::Options{
        file, "service", "account", [&] { return c.keyringReachable; },
        [&] { return std::make_unique<CountingKeyring>(keyring, keyringUses); }});
    // Construction decides nothing; the choice is made by the first use, the load below.
    EXPECT_FALSE(store.keyFile().has_value()) << "chosen before use";

    const std::optional<crypto::SecretBytes> loaded = store.load();
    if (c.expectFile) {
        EXPECT_EQ(store.keyFile(), file);
        EXPECT_EQ(keyringUses, 0);
        // Loading does not create a key: with neither file nor keyring, the file is chosen but the
        // result is empty.
        EXPECT_EQ(loaded.has_value(), c.fileExists);
    } else {
        EXPECT_FALSE(store.keyFile().has_value());
        EXPECT_EQ(loaded, keyBytes(9));
        EXPECT_FALSE(fs::exists(file));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HubKeyStoreChoice,
    ::testing::Values(ChoiceCase{"KeyringOnly", false, true, false},
                      ChoiceCase{"NoKeyringMakesTheFile", false, false, true},
                      // A key once in the file stays the hub's key when a keyring appears.
                      ChoiceCase{"FileOutlivesANewKeyring", true, true, true},
                      ChoiceCase{"FileWithoutKeyring", true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HubKeyStore, WithoutAKeyringTheSameKeyComesBackOnEveryLaunch) {
    TempDir home;
    const fs::path file = home.path() / "data" / HubKeyStore::fileName;
    // Each launch builds a new store, and its keyring factory would return a new, empty memory
    // store, so only the file can carry the key from one launch to the next.
    auto launch = [&] {
        HubKeyStore store(
            HubKeyStore::Options{file, "service", "account", [] { return false; },
                                 [] { return std::make_unique<MemorySecretStore>(); }});
        return HubIdentity::loadOrCreate(store).hubId();
    };
    const std::string first = launch();
    EXPECT_EQ(launch(), first);
    EXPECT_EQ(modeOf(file), 0600u);
}

// What the user reads when a keyring exists but cannot be used: the cause, and what to do on
// Linux, never a status number.
struct TextCase {
    const char* name;
    std::int32_t status;
    std::vector<std::string> says;
};

class KeyringTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(KeyringTexts, NameTheCauseAndTheLinuxRemedy) {
    const TextCase& c = GetParam();
    const std::string text = KeychainError(c.status).description();
    for (const std::string& words : c.says)
        EXPECT_NE(text.find(words), std::string::npos) << text << " lacks " << words;
    // Bans every digit, so a status number cannot slip in, but neither can a version or a numbered
    // step added to a text later.
    EXPECT_FALSE(std::regex_search(text, std::regex("[0-9]"))) << text;
    for (const char* foreign : {"macOS", "キーチェーン", "Keychain"})
        EXPECT_EQ(text.find(foreign), std::string::npos) << text;
    // The texts must close with a polite request, so that the user's last words are what to do.
    EXPECT_TRUE(text.ends_with("ください")) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, KeyringTexts,
    ::testing::Values(
        TextCase{"NoProvider",
                 KeychainError::notAvailable,
                 {"Secret Service", "ありません", "gnome-keyring", "KWallet"}},
        TextCase{"Locked",
                 KeychainError::interactionNotAllowed,
                 {"ロックされています", "ロックを解除", "鍵束のアプリ"}},
        TextCase{"Refused", KeychainError::authFailed, {"断りました", "鍵束のアプリ", "許可"}},
        TextCase{"NoDefaultCollection",
                 KeychainError::noDefaultKeychain,
                 {"既定の鍵束がありません", "ログインの鍵束を作って"}},
        TextCase{"ServiceFailing", KeychainError::internalComponent, {"うまく動いていません"}},
        TextCase{"KeyringWindowClosed",
                 KeychainError::userCanceled,
                 {"閉じられた", "鍵束のアプリ", "既定の鍵束を作る", "パスワードを決めて"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
    const char* name;
    GQuark domain;
    int code;
    std::int32_t status;
};

class KeyringErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(KeyringErrors, MapToTheirCause) {
    const ErrorCase& c = GetParam();
    // The test owns this error and frees it right after the mapping, so errorFor must neither free
    // it nor leave the result pointing into it.
    GError* error = g_error_new_literal(c.domain, c.code, "the service's words");
    const KeychainError mapped = KeychainSecretStore::errorFor(error);
    g_error_free(error);
    EXPECT_EQ(mapped.status(), c.status) << mapped.description();
}

// A code means something only together with its domain, so the cases give both. A cancelled
// operation maps to authFailed, not to userCanceled, whose text the table above checks separately.
INSTANTIATE_TEST_SUITE_P(
    Errors, KeyringErrors,
    ::testing::Values(
        ErrorCase{"ServiceUnknown", G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN,
                  KeychainError::notAvailable},
        ErrorCase{"NoBus", G_IO_ERROR, G_IO_ERROR_NOT_FOUND, KeychainError::notAvailable},
        ErrorCase{"Locked", SECRET_ERROR, SECRET_ERROR_IS_LOCKED,
                  KeychainError::interactionNotAllowed},
        ErrorCase{"AccessDenied", G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                  KeychainError::authFailed},
        ErrorCase{"PromptDismissed", G_IO_ERROR, G_IO_ERROR_CANCELLED, KeychainError::authFailed},
        ErrorCase{"Other", G_DBUS_ERROR, G_DBUS_ERROR_FAILED, KeychainError::internalComponent}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrimora
