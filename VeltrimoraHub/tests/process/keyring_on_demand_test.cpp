// The application with GNOME Keyring as a minimal session has it: the session bus starts the
// keyring on demand, and no prompter can show its dialogs (no display, no prompter installed).
// Without a login keyring the hub key goes to the private file and keeps the hub id; when a
// prompter is there and the window to make the keyring is closed, the hub waits with the user's
// refusal and starts once a keyring is made; with the login keyring locked the hub waits, and
// starts once the keyring is unlocked; neither needs a relaunch. A window left open keeps the hub
// waiting and nothing else.

#include <gio/gio.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "VeltrimoraHub/tests/process/app_harness.hpp"

namespace veltrimora::app_test {
namespace keyring_on_demand_test {

using namespace std::chrono_literals;

constexpr auto stopTime = 10s;
constexpr const char* keyringDaemon = "/usr/bin/gnome-keyring-daemon";
constexpr const char* secretsPath = "/org/freedesktop/secrets";
constexpr const char* password = "veltrimora-test";

// A session bus of the test's own that knows one service, the Secret Service, started on demand
// as the desktop's bus starts it; no prompter is there to start. The bus, and so the keyring it
// starts, runs in the user's home.
class OnDemandKeyringBus {
  public:
    std::optional<std::string> start(const AppUser& user) {
        for (const char* program : {"/usr/bin/dbus-daemon", keyringDaemon}) {
            std::error_code error;
            if (!fs::exists(program, error))
                return std::string(program) + " is missing (Debian packages dbus, gnome-keyring)";
        }
        const fs::path folder = user.home() / "bus";
        fs::create_directories(folder / "services");
        std::ofstream(folder / "services" / "org.freedesktop.secrets.service")
            << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" << keyringDaemon
            << " --start --foreground --components=secrets\n";
        const fs::path config = folder / "session.conf";
        writeSessionBusConfig(config, folder / "socket", folder / "services");
        address_ = "unix:path=" + (folder / "socket").string();
        daemon_ =
            std::make_unique<Process>("/usr/bin/dbus-daemon",
                                      std::vector<std::string>{"--config-file=" + config.string(),
                                                               "--nofork", "--print-address=1"},
                                      user.environment({{"DBUS_SESSION_BUS_ADDRESS", address_}}),
                                      system_test::onlyEnvironment);
        const auto line = daemon_->nextLine();
        if (!line || line->empty()) return "dbus-daemon did not start: " + daemon_->errors();
        return std::nullopt;
    }
    const std::string& address() const { return address_; }

  private:
    std::unique_ptr<Process> daemon_;
    std::string address_;
};

// The keyring's own controls, as the desktop's keyring application uses them: a keyring made
// with a password and no prompt, locked and unlocked.
class KeyringControl {
  public:
    explicit KeyringControl(const std::string& address) {
        GError* error = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        EXPECT_NE(bus_, nullptr) << (error ? error->message : "");
        if (error != nullptr) g_error_free(error);
        if (bus_ == nullptr) return;
        GVariant* opened = call("org.freedesktop.Secret.Service", "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")));
        if (opened == nullptr) return;
        const gchar* session = nullptr;
        g_variant_get(opened, "(v&o)", nullptr, &session);
        session_ = session;
        g_variant_unref(opened);
    }
    ~KeyringControl() {
        if (bus_ != nullptr) g_object_unref(bus_);
    }
    KeyringControl(const KeyringControl&) = delete;
    KeyringControl& operator=(const KeyringControl&) = delete;

    // Makes the login keyring, the default one; its object path.
    std::string makeLoginKeyring() {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string("Login"));
        GVariant* made = call(guiltRidden, "CreateWithMasterPassword",
                              g_variant_new("(a{sv}@(oayays))", &properties, secret()));
        if (made == nullptr) return {};
        const gchar* path = nullptr;
        g_variant_get(made, "(&o)", &path);
        std::string collection = path;
        g_variant_unref(made);
        unref(call("org.freedesktop.Secret.Service", "SetAlias",
                   g_variant_new("(so)", "default", collection.c_str())));
        return collection;
    }
    // Takes the name under which GNOME Keyring's prompter shows its windows: a prompter that is
    // there, and answers no prompt (as one the user closes).
    bool takePrompterName() {
        if (bus_ == nullptr) return false;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (error != nullptr) g_error_free(error);
        if (reply == nullptr) return false;
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        return answer == 1;  // the primary owner
    }
    bool lock(const std::string& collection) {
        const gchar* paths[] = {collection.c_str(), nullptr};
        return unref(call("org.freedesktop.Secret.Service", "Lock",
                          g_variant_new("(@ao)", g_variant_new_objv(paths, -1))));
    }
    bool unlock(const std::string& collection) {
        return unref(call(guiltRidden, "UnlockWithMasterPassword",
                          g_variant_new("(o@(oayays))", collection.c_str(), secret())));
    }

  private:
    static constexpr const char* guiltRidden =
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

    GVariant* secret() const {
        return g_variant_new(
            "(o@ay@ays)", session_.c_str(),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1),
            "text/plain");
    }
    GVariant* call(const char* interface, const char* method, GVariant* parameters) {
        if (bus_ == nullptr) return nullptr;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.secrets", secretsPath, interface, method, parameters, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
        if (error != nullptr) g_error_free(error);
        return reply;
    }
    static bool unref(GVariant* reply) {
        if (reply == nullptr) return false;
        g_variant_unref(reply);
        return true;
    }

    GDBusConnection* bus_ = nullptr;
    std::string session_;
};

class OnDemandKeyring : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = fixedPortsUnavailable()) GTEST_SKIP() << *why;
        if (auto why = bus_.start(user_)) GTEST_SKIP() << *why;
    }

    void TearDown() override {
        for (pid_t hub : processesWorkingIn(user_.hubFolder())) {
            ADD_FAILURE() << "a hub process (" << hub << ") outlived the application";
            ::kill(hub, SIGKILL);
        }
    }

    std::unique_ptr<Process> launch() {
        // A status file from an earlier run must not answer for this one.
        std::error_code ignored;
        fs::remove(statusFile(), ignored);
        return user_.launch({{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}});
    }

    void stop(Process& app) {
        app.signal(SIGTERM);
        const auto exit = app.wait(Clock::now() + stopTime);
        log_ += app.errors();
        EXPECT_EQ(exit, 0) << log_;
    }

    // One run until the application shows its hub id; the id, or nothing.
    std::optional<std::string> runOnce() {
        auto app = launch();
        const auto shown = waitForJSON(
            statusFile(),
            [](const Json& s) { return started(s) || !s.value("error", std::string()).empty(); },
            guardDeadline());
        stop(*app);
        if (!shown) return std::nullopt;
        EXPECT_EQ(shown->value("error", ""), "") << log_;
        const std::string id = shown->value("hubId", std::string());
        if (id.empty()) return std::nullopt;
        return id;
    }

    static bool started(const Json& status) {
        return !status.value("hubId", std::string()).empty();
    }

    fs::path statusFile() const { return user_.dataFolder() / "status.json"; }
    fs::path keyFile() const {
        return user_.home() / "data" / "jp.pildu.veltrimora.mac" / "hub_identity_key";
    }

    AppUser user_;
    OnDemandKeyringBus bus_;
    std::string log_;
};

TEST_F(OnDemandKeyring, WithoutALoginKeyringTheKeyGoesToTheFileAndKeepsTheHubId) {
    const auto first = runOnce();
    ASSERT_TRUE(first) << log_;

    struct stat info {};
    ASSERT_EQ(::stat(keyFile().c_str(), &info), 0) << log_;
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_size, 32);

    const auto second = runOnce();
    ASSERT_TRUE(second) << log_;
    EXPECT_EQ(*second, *first);
}

TEST_F(OnDemandKeyring, ALockedLoginKeyringStartsTheHubOnceUnlocked) {
    KeyringControl keyring(bus_.address());
    const std::string login = keyring.makeLoginKeyring();
    ASSERT_FALSE(login.empty());
    const auto first = runOnce();
    ASSERT_TRUE(first) << log_;
    EXPECT_FALSE(fs::exists(keyFile())) << "the key belongs in the keyring";

    ASSERT_TRUE(keyring.lock(login));
    auto app = launch();
    const auto waiting = waitForJSON(
        statusFile(), [](const Json& s) { return !s.value("error", std::string()).empty(); },
        guardDeadline());
    ASSERT_TRUE(waiting) << app->errors();
    EXPECT_NE(waiting->value("error", "").find("ロックされています"), std::string::npos)
        << waiting->dump();
    EXPECT_EQ(waiting->value("hubId", "x"), "");

    ASSERT_TRUE(keyring.unlock(login));
    const auto shown = waitForJSON(statusFile(), started, guardDeadline());
    stop(*app);
    ASSERT_TRUE(shown) << log_;
    EXPECT_EQ(shown->value("hubId", ""), *first);
    EXPECT_EQ(shown->value("error", "x"), "");
    EXPECT_FALSE(fs::exists(keyFile()));
}

TEST_F(OnDemandKeyring, AClosedKeyringWindowIsTheUsersNoAndAKeyringMadeLaterStartsTheHub) {
    KeyringControl keyring(bus_.address());
    ASSERT_TRUE(keyring.takePrompterName());
    auto app = launch();
    const auto refused = waitForJSON(
        statusFile(), [](const Json& s) { return !s.value("error", std::string()).empty(); },
        guardDeadline());
    ASSERT_TRUE(refused) << app->errors();
    EXPECT_NE(refused->value("error", "").find("鍵束を作る画面が閉じられた"), std::string::npos)
        << refused->dump();
    EXPECT_EQ(refused->value("hubId", "x"), "");
    EXPECT_FALSE(fs::exists(keyFile())) << "the user was asked, and said no";

    // The user makes the login keyring in the keyring application instead.
    ASSERT_FALSE(keyring.makeLoginKeyring().empty());
    const auto shown = waitForJSON(statusFile(), started, guardDeadline());
    stop(*app);
    ASSERT_TRUE(shown) << log_;
    EXPECT_EQ(shown->value("error", "x"), "");
    EXPECT_FALSE(fs::exists(keyFile()));
}

// The window to make the keyring is up and the user leaves it so: the keyring answers nothing
// until then. The application goes on meanwhile: it writes its state with the hub waiting, a
// second launch brings up its window, and each quit signal ends it at once.
class KeyringWindowLeftOpen : public OnDemandKeyring, public ::testing::WithParamInterface<int> {};

TEST_P(KeyringWindowLeftOpen, FreezesNothing) {
    Process prompter(VELTRIMORA_SILENT_PROMPTER_PROGRAM, {},
                     user_.environment({{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}}),
                     system_test::onlyEnvironment);
    ASSERT_TRUE(prompter.outputLine("ready", guardDeadline())) << prompter.errors();

    auto first = launch();
    // The first state-file tick, while the window is up: the hub waits, with neither a key nor
    // a refusal.
    const auto waiting = waitForJSON(
        statusFile(), [](const Json&) { return true; }, guardDeadline());
    ASSERT_TRUE(waiting) << first->errors();
    EXPECT_EQ(waiting->value("hubId", "x"), "") << waiting->dump();
    EXPECT_EQ(waiting->value("error", "x"), "") << waiting->dump();
    EXPECT_EQ(waiting->value("hub", ""), "idle") << waiting->dump();

    // The fixture's launch would clear the first's status file.
    auto second = user_.launch({{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}});
    EXPECT_EQ(second->wait(guardDeadline()), 0) << second->errors();
    EXPECT_TRUE(first->errorLine("another launch asked for the window", guardDeadline()))
        << first->errors();
    // Still waiting for the user, and no key in the file.
    const Json still = readJSON(statusFile()).value_or(Json::object());
    EXPECT_EQ(still.value("hubId", "x"), "") << still.dump();
    EXPECT_EQ(still.value("error", "x"), "") << still.dump();
    EXPECT_FALSE(fs::exists(keyFile()));

    // Within the fixture's stop time, which only catches a process that does not stop at all.
    first->signal(GetParam());
    const auto exit = first->wait(Clock::now() + stopTime);
    ASSERT_TRUE(exit) << "still running with the keyring window up\n" << first->errors();
    EXPECT_EQ(*exit, 0) << first->errors();
}

INSTANTIATE_TEST_SUITE_P(Signals, KeyringWindowLeftOpen, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace keyring_on_demand_test
}  // namespace veltrimora::app_test
