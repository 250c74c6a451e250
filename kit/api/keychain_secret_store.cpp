#include "kit/api/keychain_secret_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

namespace veltrimora {
namespace {

// Generic items carry this schema name, which plays the part of the item class in the query.
const SecretSchema kGenericSchema = {"org.freedesktop.Secret.Generic",
                                     SECRET_SCHEMA_NONE,
                                     {
                                         {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     },
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Items found by a search, owned.
class ItemList {
  public:
    explicit ItemList(GList* list) : list_(list) {}
    ~ItemList() { g_list_free_full(list_, g_object_unref); }
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
    std::vector<SecretItem*> items() const {
        std::vector<SecretItem*> out;
        for (GList* l = list_; l != nullptr; l = l->next)
            out.push_back(SECRET_ITEM(l->data));
        return out;
    }

  private:
    GList* list_;
};

bool isUnreachable(const GError* error) {
    if (error->domain == G_DBUS_ERROR) {
        return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
               error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
               error->code == G_DBUS_ERROR_NO_SERVER || error->code == G_DBUS_ERROR_SPAWN_FAILED ||
               error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
               error->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED ||
               error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
               error->code == G_DBUS_ERROR_DISCONNECTED;
    }
    return error->domain == G_IO_ERROR &&
           (error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_CONNECTION_REFUSED ||
            error->code == G_IO_ERROR_CLOSED);
}

bool isVanished(const GError* error) {
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT)) {
        return true;
    }
    // Some services answer with the Secret Service's own error name, which is not always
    // mapped to a libsecret error code.
    if (!g_dbus_error_is_remote_error(error)) return false;
    gchar* name = g_dbus_error_get_remote_error(error);
    bool noSuchObject =
        name != nullptr && std::string_view(name) == "org.freedesktop.Secret.Error.NoSuchObject";
    g_free(name);
    return noSuchObject;
}

// Racing first launches take back their duplicates; a few more looks always settle it.
constexpr int maxLooks = 8;

bool isRefused(const GError* error) {
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

[[noreturn]] void fail(GError* raw) {
    ErrorPtr error(raw);
    throw KeychainSecretStore::errorFor(error.get());
}

GRef<SecretService> connect() {
    GError* error = nullptr;
    // An encrypted session keeps the key out of the clear on the bus.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) {
        // Without a bus or a Secret Service on it there is nothing to keep the key in.
        if (error != nullptr) g_error_free(error);
        throw KeychainError(KeychainError::notAvailable);
    }
    return GRef<SecretService>(service);
}

Attributes attributes(const std::string& service, const std::string& account) {
    return Attributes(secret_attributes_build(&kGenericSchema, "service", service.c_str(),
                                              "account", account.c_str(), nullptr));
}

ItemList search(SecretService* service, GHashTable* attributes, SecretSearchFlags flags) {
    for (int attempt = 1;; ++attempt) {
        GError* error = nullptr;
        GList* found = secret_service_search_sync(
            service, &kGenericSchema, attributes,
            static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL), nullptr, &error);
        if (error == nullptr) return ItemList(found);
        // An item found by the search can vanish before it is read (a racing first launch
        // taking back its duplicate): look again.
        if (attempt < maxLooks && isVanished(error)) {
            g_error_free(error);
            continue;
        }
        fail(error);
    }
}

std::string objectPath(SecretItem* item) {
    const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    return path != nullptr ? path : "";
}

// When duplicates exist (two first launches racing), every reader and writer must pick the same
// item: the earliest made; of equal times the lower object path, compared as numbers would be.
SecretItem* chosen(const std::vector<SecretItem*>& items) {
    auto before = [](SecretItem* a, SecretItem* b) {
        guint64 createdA = secret_item_get_created(a), createdB = secret_item_get_created(b);
        if (createdA != createdB) return createdA < createdB;
        std::string pathA = objectPath(a), pathB = objectPath(b);
        if (pathA.size() != pathB.size()) return pathA.size() < pathB.size();
        return pathA < pathB;
    };
    return *std::min_element(items.begin(), items.end(), before);
}

enum class Creation { made, dismissed, noPrompt };

// The names under which GNOME Keyring's prompters show its dialogs.
constexpr const char* gnomeKeyringName = "org.gnome.keyring";
constexpr const char* prompterNames[] = {"org.gnome.keyring.SystemPrompter",
                                         "org.gnome.keyring.PrivatePrompter"};

GVariant* callBus(GDBusConnection* bus, const char* method, GVariant* parameters,
                  const char* replyType) {
    return g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        parameters, G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
}

std::string ownerOf(GDBusConnection* bus, const char* name) {
    GVariant* reply = callBus(bus, "GetNameOwner", g_variant_new("(s)", name), "(s)");
    if (reply == nullptr) return {};
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string answer = owner;
    g_variant_unref(reply);
    return answer;
}

// What a prompt of the service came to. Filled by the signal handlers, on this thread.
struct PromptWatch {
    bool completed = false;
    bool dismissed = false;
    bool prompterSeen = false;
    std::string service;  // the Secret Service's bus name: its end ends the wait
};

void onPrompterOwner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* parameters, gpointer data) {
    const gchar* name = nullptr;
    const gchar* before = nullptr;
    const gchar* after = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &before, &after);
    auto* watch = static_cast<PromptWatch*>(data);
    for (const char* prompter : prompterNames) {
        if (std::string_view(name) == prompter && *after != '\0') watch->prompterSeen = true;
    }
    if (watch->service == name && *after == '\0') {
        watch->completed = true;
        watch->dismissed = true;
    }
}

void onCompleted(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
    auto* watch = static_cast<PromptWatch*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
    gboolean dismissed = FALSE;
    g_variant_get(parameters, "(bv)", &dismissed, nullptr);
    watch->completed = true;
    watch->dismissed = dismissed;
}

// Asks the service for a default keyring, through its prompt (where the desktop asks the user to
// choose the keyring's password). GNOME Keyring reports a prompt that could not be shown at all
// (no display, no prompter) as dismissed, like one the user closed: it is told apart by whether
// a prompter ever came onto the bus while it ran.
Creation createDefaultCollection(SecretService* service) {
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
    const char* serviceName = g_dbus_proxy_get_name(G_DBUS_PROXY(service));
    const std::string serviceOwner = ownerOf(bus, serviceName);
    const bool gnomeKeyring =
        !serviceOwner.empty() && ownerOf(bus, gnomeKeyringName) == serviceOwner;

    // Signals are delivered to this context only, which runs here until the prompt completes.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    PromptWatch watch;
    watch.service = serviceName;
    const guint ownerWatch = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onPrompterOwner, &watch,
        nullptr);
    for (const char* prompter : prompterNames) {
        if (!ownerOf(bus, prompter).empty()) watch.prompterSeen = true;
    }

    Creation outcome = Creation::noPrompt;
    guint completedWatch = 0;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("Login"));
    GError* error = nullptr;
    GVariant* created = g_dbus_connection_call_sync(
        bus, serviceName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
        "CreateCollection", g_variant_new("(a{sv}s)", &properties, "default"),
        G_VARIANT_TYPE("(oo)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (created == nullptr) {
        // Refused outright (a service that makes no keyrings): none can be had here, as when no
        // one can be asked.
        g_error_free(error);
    } else {
        const gchar* collection = nullptr;
        const gchar* prompt = nullptr;
        g_variant_get(created, "(&o&o)", &collection, &prompt);
        if (std::string_view(collection) != "/") {
            outcome = Creation::made;
        } else if (std::string_view(prompt) != "/") {
            completedWatch = g_dbus_connection_signal_subscribe(
                bus, nullptr, "org.freedesktop.Secret.Prompt", "Completed", prompt, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, onCompleted, &watch, nullptr);
            GVariant* shown = g_dbus_connection_call_sync(
                bus, serviceName, prompt, "org.freedesktop.Secret.Prompt", "Prompt",
                g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            if (shown == nullptr) {
                g_error_free(error);
            } else {
                g_variant_unref(shown);
                // As long as the user takes to choose a password.
                while (!watch.completed)
                    g_main_context_iteration(context, TRUE);
                if (!watch.dismissed) {
                    outcome = Creation::made;
                } else if (!gnomeKeyring || watch.prompterSeen) {
                    outcome = Creation::dismissed;
                }
            }
        }
        g_variant_unref(created);
    }

    if (completedWatch != 0) g_dbus_connection_signal_unsubscribe(bus, completedWatch);
    g_dbus_connection_signal_unsubscribe(bus, ownerWatch);
    // Handlers already queued run here, while their watch still exists.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return outcome;
}

}  // namespace

KeychainError KeychainSecretStore::errorFor(const GError* error) {
    if (isUnreachable(error)) return KeychainError(KeychainError::notAvailable);
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
        return KeychainError(KeychainError::interactionNotAllowed);
    }
    if (isRefused(error)) return KeychainError(KeychainError::authFailed);
    return KeychainError(KeychainError::internalComponent, error->message);
}

bool KeychainSecretStore::serviceOnSessionBus(int timeoutMilliseconds) {
    GError* error = nullptr;
    GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        g_error_free(error);
        return false;
    }
    const auto ask = [&](const char* method, GVariant* parameters, const char* replyType) {
        GError* callError = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            method, parameters, G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
            timeoutMilliseconds, nullptr, &callError);
        if (callError != nullptr) g_error_free(callError);
        return reply;
    };
    GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", secretServiceName), "(b)");
    // A bus that does not answer is not proof that there is no keyring: keep to the keyring.
    if (owned == nullptr) return true;
    gboolean hasOwner = FALSE;
    g_variant_get(owned, "(b)", &hasOwner);
    g_variant_unref(owned);
    if (hasOwner) return true;
    GVariant* activatable = ask("ListActivatableNames", nullptr, "(as)");
    if (activatable == nullptr) return true;
    bool found = false;
    GVariantIter* names = nullptr;
    g_variant_get(activatable, "(as)", &names);
    const gchar* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name)) {
        if (std::string_view(name) == secretServiceName) found = true;
    }
    g_variant_iter_free(names);
    g_variant_unref(activatable);
    return found;
}

KeychainSecretStore::KeychainSecretStore(std::string service, std::string account, bool mayAsk)
    : service_(std::move(service)), account_(std::move(account)), mayAsk_(mayAsk) {}

std::optional<crypto::SecretBytes> KeychainSecretStore::load() {
    auto service = connect();
    auto query = attributes(service_, account_);
    for (int attempt = 1;; ++attempt) {
        ItemList found =
            search(service.get(), query.get(), mayAsk_ ? SECRET_SEARCH_UNLOCK : SECRET_SEARCH_NONE);
        auto items = found.items();
        if (items.empty()) return std::nullopt;
        SecretItem* item = chosen(items);
        // The unlock was asked for in the search; an item still locked means the user declined
        // or no one could be asked. Never "nothing stored": that would make a second key.
        if (secret_item_get_locked(item)) throw KeychainError(KeychainError::interactionNotAllowed);
        GError* error = nullptr;
        if (!secret_item_load_secret_sync(item, nullptr, &error)) {
            // A racing first launch may just have taken back its duplicate: look again.
            if (attempt < maxLooks && isVanished(error)) {
                g_error_free(error);
                continue;
            }
            fail(error);
        }
        ValuePtr value(secret_item_get_secret(item));
        if (!value) throw KeychainError(KeychainError::decode);
        gsize length = 0;
        const gchar* data = secret_value_get(value.get(), &length);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        return crypto::SecretBytes(Bytes(bytes, bytes + length));
    }
}

void KeychainSecretStore::add(const crypto::SecretBytes& bytes) {
    auto service = connect();
    auto query = attributes(service_, account_);
    ItemList existing = search(service.get(), query.get(), SECRET_SEARCH_NONE);
    if (!existing.items().empty()) {
        throw KeychainError(KeychainError::duplicateItem);
    }

    GError* error = nullptr;
    GRef<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    if (error != nullptr) fail(error);
    if (!collection) {
        if (!mayAsk_) throw KeychainError(KeychainError::noDefaultKeychain);
        switch (createDefaultCollection(service.get())) {
            case Creation::made:
                break;
            case Creation::dismissed:
                throw KeychainError(KeychainError::userCanceled);
            case Creation::noPrompt:
                throw KeychainError(KeychainError::noPrompt);
        }
        collection.reset(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                          SECRET_COLLECTION_NONE, nullptr, &error));
        if (error != nullptr) fail(error);
        if (!collection) throw KeychainError(KeychainError::noDefaultKeychain);
    }
    if (secret_collection_get_locked(collection.get())) {
        if (!mayAsk_) throw KeychainError(KeychainError::interactionNotAllowed);
        GList* objects = g_list_append(nullptr, collection.get());
        secret_service_unlock_sync(service.get(), objects, nullptr, nullptr, &error);
        g_list_free(objects);
        if (error != nullptr) fail(error);
        if (secret_collection_get_locked(collection.get())) {
            throw KeychainError(KeychainError::interactionNotAllowed);
        }
    }

    ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                                    static_cast<gssize>(bytes.size()), "application/octet-stream"));
    GRef<SecretItem> made(secret_item_create_sync(collection.get(), &kGenericSchema, query.get(),
                                                  label, value.get(), SECRET_ITEM_CREATE_NONE,
                                                  nullptr, &error));
    if (error != nullptr) fail(error);
    if (!made) throw KeychainError(KeychainError::internalComponent);

    // The Secret Service cannot refuse a duplicate by itself: look again, and when another
    // store's item came first, take ours back and refuse as a duplicate.
    ItemList found = search(service.get(), query.get(), SECRET_SEARCH_NONE);
    auto items = found.items();
    std::string ours = objectPath(made.get());
    if (!items.empty() && objectPath(chosen(items)) != ours) {
        secret_item_delete_sync(made.get(), nullptr, nullptr);
        throw KeychainError(KeychainError::duplicateItem);
    }
}

void KeychainSecretStore::deleteItem() {
    auto service = connect();
    auto query = attributes(service_, account_);
    ItemList found = search(service.get(), query.get(), SECRET_SEARCH_NONE);
    for (SecretItem* item : found.items()) {
        GError* error = nullptr;
        if (!secret_item_delete_sync(item, nullptr, &error)) fail(error);
    }
}

}  // namespace veltrimora
