// The keyring store against a real Secret Service. scripts/run-tests runs the suite inside
// scripts/with-keyring (a private bus with an unlocked gnome-keyring); there these tests must
// pass. Elsewhere they skip, so that a developer's own keyring is never touched.

#include "kit/api/keychain_secret_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <thread>

#include "e2e/key_id.hpp"
#include "kit/api/hub_identity.hpp"

namespace veltrimora {
namespace keychain_secret_store_test {

// Drives KeychainSecretStore against a live Secret Service, and checks its answers when the
// service is locked or absent. The fixture gives each test its own service name and clears it
// before and after; tests then work through the store, or through itemsFor, which asks libsecret
// directly for the raw label, schema and bytes. What would disturb shared state runs apart:
// locking in a child run of this same binary with its own keyring, a missing bus in death-test
// processes. Tests needing a live service are gated by an environment flag, while those for a
// missing bus run anywhere.
bool insidePrivateKeyring() {
    const char* flag = std::getenv("VELTRIMORA_KEYRING_TESTS");
    return flag != nullptr && std::string(flag) == "1";
}

crypto::SecretBytes keyBytes(std::uint8_t fill) {
    return crypto::SecretBytes(Bytes(32, fill));
}

// What the keyring holds for a service and account, read past our store.
struct StoredItem {
    std::string label;
    std::string schema;
    Bytes secret;
};

std::vector<StoredItem> itemsFor(const std::string& service, const std::string& account) {
    // The table has no destroy functions and only borrows the strings, so service and account must
    // stay alive until it is released after the search.
    GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(query, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(query, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    GError* error = nullptr;
    // Asking for all matches makes duplicates visible to the callers that count items. Loading the
    // secrets in the same call is what lets them be read from each item below.
    GList* found = secret_service_search_sync(
        nullptr, nullptr, query,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    g_hash_table_unref(query);
    // Not fatal: after a failed search the list is empty and so is the result. The message is read
    // here, before the error is freed.
    EXPECT_EQ(error, nullptr) << (error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    std::vector<StoredItem> items;
    for (GList* l = found; l != nullptr; l = l->next) {
        SecretItem* item = SECRET_ITEM(l->data);
        StoredItem stored;
        gchar* label = secret_item_get_label(item);
        stored.label = label;
        g_free(label);
        GHashTable* attributes = secret_item_get_attributes(item);
        // libsecret records the schema's name under this attribute. The pointer belongs to the
        // table, so it is copied into the string before the table is released.
        auto* schema = static_cast<const char*>(g_hash_table_lookup(attributes, "xdg:schema"));
        stored.schema = schema != nullptr ? schema : "";
        g_hash_table_unref(attributes);
        // A secret that was not loaded leaves the bytes empty, which a comparison with a key then
        // reports.
        if (SecretValue* value = secret_item_get_secret(item)) {
            gsize length = 0;
            const auto* data =
                reinterpret_cast<const std::uint8_t*>(secret_value_get(value, &length));
            // Copied by length, since a raw key may contain zero bytes, and before the unref,
            // since the data belongs to the value.
            stored.secret.assign(data, data + length);
            secret_value_unref(value);
        }
        items.push_back(std::move(stored));
    }
    // Releases the list together with the reference it holds on each item; an empty list is fine.
    g_list_free_full(found, g_object_unref);
    return items;
}

class KeyringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!insidePrivateKeyring()) {
            GTEST_SKIP() << "needs a private Secret Service: run under scripts/with-keyring "
                            "(scripts/run-tests does)";
        }
        // Tests run in parallel against one keyring: each uses a service of its own.
        std::string name = "jp.pildu.veltrimora.test." + std::to_string(::getpid()) + "." +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
        try {
            // Removes anything an earlier run left under the same process id and test name, and at
            // the same time proves that the service answers.
            KeychainSecretStore(name, account).deleteItem();
        } catch (const KeychainError& e) {
            FAIL() << "VELTRIMORA_KEYRING_TESTS=1 promises a Secret Service, but: "
                   << e.description();
        }
        // Assigned last on purpose: after a skip or a failure above it stays empty, and TearDown,
        // which still runs, then leaves the keyring alone.
        service = name;
    }
    void TearDown() override {
        if (!service.empty()) KeychainSecretStore(service, account).deleteItem();
    }
    std::string service;
    std::string account = "hubKey";
};

TEST_F(KeyringTest, StoresReadsRefusesDuplicateAndDeletes) {
    KeychainSecretStore store(service, account);
    EXPECT_FALSE(store.load().has_value());
    store.add(keyBytes(0x21));
    EXPECT_EQ(store.load(), keyBytes(0x21));
    try {
        store.add(keyBytes(0x22));
        ADD_FAILURE() << "second add accepted";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e.status(), KeychainError::duplicateItem);
    }
    // The refused add must not have replaced the first key.
    EXPECT_EQ(store.load(), keyBytes(0x21));
    // The account is part of what identifies an item, so another account under the same service
    // finds nothing.
    EXPECT_FALSE(KeychainSecretStore(service, "otherAccount").load().has_value());
    store.deleteItem();
    EXPECT_FALSE(store.load().has_value());
    store.deleteItem();  // nothing there: still fine
}

TEST_F(KeyringTest, ItemIsAGenericItemWithTheLabelAndOnlyTheRawKey) {
    KeychainSecretStore store(service, account);
    HubIdentity identity = HubIdentity::loadOrCreate(store);
    auto items = itemsFor(service, account);
    // Fatal, because items[0] is read next.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].label, "Veltrimora Hub の鍵");
    EXPECT_EQ(items[0].schema, "org.freedesktop.Secret.Generic");
    // Compared byte for byte with the identity's private key, so any encoding or extra data in the
    // stored item would fail.
    EXPECT_EQ(items[0].secret, identity.privateKey.raw.bytes());
}

TEST_F(KeyringTest, IdentitySurvivesANewStoreObject) {
    std::string hubId;
    {
        // The first store is gone before the second is made, so the id can only come back through
        // the keyring.
        KeychainSecretStore first(service, account);
        hubId = HubIdentity::loadOrCreate(first).hubId();
    }
    KeychainSecretStore later(service, account);
    EXPECT_EQ(HubIdentity::loadOrCreate(later).hubId(), hubId);
    EXPECT_EQ(itemsFor(service, account).size(), 1u);
}

TEST_F(KeyringTest, ConcurrentFirstLaunchesAgreeOnOneItem) {
    constexpr int kLaunches = 6;
    std::vector<std::string> hubIds(kLaunches);
    {
        std::vector<std::jthread> launches;
        for (int i = 0; i < kLaunches; ++i) {
            launches.emplace_back([&, i] {
                // An exception leaving a thread's function would end the whole process, so its
                // text is kept in place of the id and shown by the checks below.
                try {
                    KeychainSecretStore store(service, account);
                    hubIds[i] = HubIdentity::loadOrCreate(store).hubId();
                } catch (const std::exception& e) {
                    hubIds[i] = e.what();
                }
            });
        }
    }
    // Needed beside the equality loop: six launches failing with the same message would all be
    // equal.
    EXPECT_TRUE(KeyId::isValid(hubIds[0])) << hubIds[0];
    for (const auto& id : hubIds)
        EXPECT_EQ(id, hubIds[0]);
    EXPECT_EQ(itemsFor(service, account).size(), 1u);
}

// Locking the keyring would disturb the other tests sharing it, so this one runs in a child
// process with a keyring of its own.
TEST(KeyringLocked, LockedKeyringIsAnErrorNotAnEmptyStore) {
    if (!insidePrivateKeyring()) {
        GTEST_SKIP() << "needs a private Secret Service: run under scripts/with-keyring";
    }
    // The child runs this same executable, reached through the parent's process id, because
    // /proc/self would mean whichever process opens it. The child test is disabled by name so that
    // ordinary runs leave it out, hence the flag that admits disabled tests.
    std::string command = std::string(VELTRIMORA_SOURCE_DIR) + "/scripts/with-keyring /proc/" +
                          std::to_string(::getpid()) +
                          "/exe --gtest_filter=KeyringLockedChild.* "
                          "--gtest_also_run_disabled_tests 2>&1";
    // Set before the command starts so that the child inherits it, and removed afterwards so that
    // nothing later in this process sees it.
    ASSERT_EQ(::setenv("VELTRIMORA_KEYRING_LOCK_CHILD", "1", 1), 0);
    int status = std::system(command.c_str());
    ::unsetenv("VELTRIMORA_KEYRING_LOCK_CHILD");
    // The exit status has a meaning only if the command ended normally, not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(KeyringLockedChild, DISABLED_InOwnKeyring) {
    // A second guard: running disabled tests by hand, without the parent, must not lock a keyring
    // that others use.
    if (std::getenv("VELTRIMORA_KEYRING_LOCK_CHILD") == nullptr) GTEST_SKIP();
    KeychainSecretStore store("jp.pildu.veltrimora.test.locked", "hubKey");
    // Stored while the keyring is still open, so there is a key to find and an empty answer
    // afterwards would be false.
    store.add(keyBytes(0x33));

    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr);
    // The list only borrows the collection: freeing it below releases the nodes, and the
    // collection keeps its own reference until the end.
    GList* objects = g_list_append(nullptr, collection);
    // The call returns how many objects it locked, so 1 means that the collection really is locked
    // before the store is tried.
    EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
    g_list_free(objects);

    // No one can be asked to unlock (the bus has no display): an error, never "nothing stored",
    // which would make a second key and lose every pairing.
    for (auto attempt : {0, 1}) {
        try {
            if (attempt == 0) {
                store.load();
            } else {
                HubIdentity::loadOrCreate(store);
            }
            ADD_FAILURE() << "locked keyring answered";
        } catch (const KeychainError& e) {
            EXPECT_EQ(e.status(), KeychainError::interactionNotAllowed);
        }
    }
    try {
        // Another service name, under which nothing is stored, so the refusal comes from the lock
        // and not from a duplicate.
        KeychainSecretStore("jp.pildu.veltrimora.test.locked.other", "hubKey").add(keyBytes(1));
        ADD_FAILURE() << "added into a locked keyring";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e.status(), KeychainError::interactionNotAllowed);
    }
    g_object_unref(collection);
    g_object_unref(service);
}

TEST(KeyringMissing, LoadOrCreateTellsTheUserWhatIsMissing) {
    // In a fresh process: the bus connection is made once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The changed bus address stays in the child process. Exit code 0 means the right status and
    // all three names in the text, 2 that loadOrCreate returned, 3 that the error was a different
    // one or its text lacked a name.
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltrimora/bus", 1);
            try {
                KeychainSecretStore store("jp.pildu.veltrimora.test.missing", "hubKey");
                HubIdentity::loadOrCreate(store);
                std::exit(2);
            } catch (const KeychainError& e) {
                std::string text = e.description();
                bool names = e.status() == KeychainError::notAvailable &&
                             text.find("Secret Service") != std::string::npos &&
                             text.find("gnome-keyring") != std::string::npos &&
                             text.find("KWallet") != std::string::npos;
                std::exit(names ? 0 : 3);
            }
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace keychain_secret_store_test
}  // namespace veltrimora

namespace veltrimora {
namespace keychain_secret_store_test {

TEST(KeyringPresence, TheSessionsSecretServiceIsSeenOnTheBus) {
    if (!insidePrivateKeyring()) {
        GTEST_SKIP() << "needs a private Secret Service: run under scripts/with-keyring";
    }
    EXPECT_TRUE(KeychainSecretStore::serviceOnSessionBus());
}

TEST(KeyringPresence, NoSessionBusIsNoSecretService) {
    // In a fresh process: the bus connection is made once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An unreachable bus has to read as false, not as an exception. The result is inverted into
    // the exit code: seeing a service exits with 1 and fails. No flag is needed, since the child
    // never contacts the session's real bus.
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltrimora/bus", 1);
            std::exit(KeychainSecretStore::serviceOnSessionBus() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace keychain_secret_store_test
}  // namespace veltrimora
