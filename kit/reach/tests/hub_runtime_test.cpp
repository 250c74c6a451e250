/*
 * Checks how a hub runtime is assembled, offers pairings and shuts down, together with the
 * computer name and the script lookup it relies on. Tests of make point the XDG folders into a
 * temporary folder, so the default paths resolve there, and read the settings of parts that were
 * never started. Tests of init hand over explicit parts on loopback with port 0, so real sockets
 * open on whatever port is free. The stop tests keep weak pointers to the parts and then drop the
 * runtime, so a leftover ownership cycle shows as a pointer that has not expired.
 */
#include "kit/reach/hub_runtime.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "e2e/base64url.hpp"
#include "e2e/crypto.hpp"
#include "e2e/key_id.hpp"
#include "kit/api/paired_device_store.hpp"
#include "kit/api/push_service.hpp"
#include "kit/api/secret_store.hpp"
#include "kit/hub/hub_config_file.hpp"
#include "kit/reach/listener_keeper.hpp"
#include "kit/reach/relay_settings.hpp"
#include "kit/support/user_settings.hpp"

namespace veltrimora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns a freshly made folder and removes it with its contents when the object dies, also when a
// test ends early on a failed assertion.
class TempFolder {
  public:
    TempFolder() {
        // mkdtemp replaces the six X's in place, so the pattern has to be a writable string;
        // afterwards it holds the real path.
        std::string pattern = (fs::temp_directory_path() / "veltrimora-runtime-XXXXXX").string();
        // On failure mkdtemp returns null and leaves the reason in errno. Throwing from the
        // constructor means the destructor does not run, so nothing is removed.
        if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category());
        path_ = pattern;
    }
    ~TempFolder() {
        // The overload with an error code reports a failed removal there instead of throwing,
        // since an exception leaving a destructor would end the program. A folder that cannot be
        // removed stays behind.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Replaces an existing file and creates missing parent folders first, because ofstream does not.
// The stream is a temporary, so it is flushed and closed before the function returns and the code
// under test reads the whole text.
void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// True when something accepts connections on 127.0.0.1:port.
bool accepts(std::uint16_t port) {
    // Close-on-exec keeps the descriptor out of any child process. If no socket can be had,
    // connect fails on the invalid descriptor and the answer is false.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The kernel completes the handshake for a listening socket even before the program accepts
    // it, so true means that the port is open, not that a server answers requests.
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// ---- The computer name --------------------------------------------------------------------

using Source = std::optional<std::string>;

// For both sources nullopt means that there is no name at all, while an empty string is a name
// that was given but is empty. The table depends on that difference.
struct NameCase {
    std::string name;
    Source pretty;
    Source host;
    std::string expected;
};

class ComputerNameSources : public ::testing::TestWithParam<NameCase> {};

TEST_P(ComputerNameSources, FallBackInOrder) {
    const NameCase& c = GetParam();
    // The lambdas refer to the test's parameter, which outlives the call. Each returns its value
    // unchanged, so the fallback order is decided in computerName alone.
    ComputerName::Sources sources{[&] { return c.pretty; }, [&] { return c.host; }};
    EXPECT_EQ(HubRuntime::computerName(sources), c.expected);
}

// Emptiness counts differently for the two sources. An empty pretty name is passed over like a
// missing one, but an empty host name is taken as it is: nullopt with "" gives "", whereas "" with
// nullopt gives "Linux".
INSTANTIATE_TEST_SUITE_P(
    Table, ComputerNameSources,
    ::testing::Values(NameCase{"PrettyWins", "Aiko's Laptop", "aiko-pc", "Aiko's Laptop"},
                      NameCase{"EmptyPrettyFallsBack", "", "aiko-pc", "aiko-pc"},
                      NameCase{"NoPrettyFallsBack", std::nullopt, "aiko-pc", "aiko-pc"},
                      NameCase{"EmptyHostNameIsStillAName", std::nullopt, "", ""},
                      NameCase{"NeitherGivesTheWord", "", std::nullopt, "Linux"},
                      NameCase{"NothingAtAll", std::nullopt, std::nullopt, "Linux"}),
    [](const auto& info) { return info.param.name; });

// No lambda is supplied for either source here, yet the result has to be the same last resort as
// when both sources answer nullopt.
TEST(ComputerName, EmptySourceFunctionsCountAsNoName) {
    EXPECT_EQ(HubRuntime::computerName(ComputerName::Sources{}), "Linux");
}

// The expected value is nullopt when the text has no assignment of the key, and "" when the key is
// assigned nothing.
struct MachineInfoCase {
    std::string name;
    std::string text;
    Source expected;
};

class MachineInfo : public ::testing::TestWithParam<MachineInfoCase> {};

TEST_P(MachineInfo, GivesThePrettyHostName) {
    TempFolder folder;
    writeFile(folder.path() / "machine-info", GetParam().text);
    EXPECT_EQ(ComputerName::prettyHostName(folder.path() / "machine-info"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MachineInfo,
    ::testing::Values(
        MachineInfoCase{"DoubleQuoted", "PRETTY_HOSTNAME=\"Aiko's Laptop\"\n", "Aiko's Laptop"},
        MachineInfoCase{"SingleQuoted", "PRETTY_HOSTNAME='Studio \"B\"'\n", "Studio \"B\""},
        MachineInfoCase{"Unquoted", "PRETTY_HOSTNAME=studio\n", "studio"},
        MachineInfoCase{"EscapesInsideDoubleQuotes", "PRETTY_HOSTNAME=\"a \\\"b\\\" \\\\ c\"\n",
                        "a \"b\" \\ c"},
        MachineInfoCase{"EscapedBlankOutsideQuotes", "PRETTY_HOSTNAME=two\\ words\n", "two words"},
        MachineInfoCase{"TrailingBlanksDropped", "PRETTY_HOSTNAME=studio  \t\n", "studio"},
        MachineInfoCase{"Utf8Kept", "PRETTY_HOSTNAME=\"愛子の Mac mini\"\n", "愛子の Mac mini"},
        MachineInfoCase{"AmongOtherKeys",
                        "# set by hostnamectl\nCHASSIS=laptop\n  PRETTY_HOSTNAME = \"Den\"\n"
                        "DEPLOYMENT=production\n",
                        "Den"},
        MachineInfoCase{"LastAssignmentCounts", "PRETTY_HOSTNAME=old\nPRETTY_HOSTNAME=new\n",
                        "new"},
        MachineInfoCase{"CarriageReturnsIgnored", "PRETTY_HOSTNAME=\"Den\"\r\n", "Den"},
        MachineInfoCase{"EmptyValue", "PRETTY_HOSTNAME=\n", ""},
        MachineInfoCase{"CommentedOut", "#PRETTY_HOSTNAME=Den\n", std::nullopt},
        MachineInfoCase{"OtherKeyWithTheNameAsPrefix", "PRETTY_HOSTNAME_OLD=Den\n", std::nullopt},
        MachineInfoCase{"NoKey", "CHASSIS=desktop\n", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Nothing is written into the folder, so the file cannot be opened. That has to give the same
// nullopt as a file without the key, not an exception.
TEST(MachineInfo, MissingFileGivesNoName) {
    TempFolder folder;
    EXPECT_EQ(ComputerName::prettyHostName(folder.path() / "machine-info"), std::nullopt);
}

// ---- The hub script among the application's files -------------------------------------------

struct ResourceCase {
    std::string name;
    std::vector<std::string> files;    // relative to the bundle's root, "bin" holds the program
    std::optional<std::string> found;  // relative to the root
};

class BundleResource : public ::testing::TestWithParam<ResourceCase> {};

TEST_P(BundleResource, IsLookedUpBesideTheProgramThenInShare) {
    TempFolder root;
    // Made even when no listed file lies in it, as in the "Installed" row, so that the program's
    // folder always exists.
    fs::create_directories(root.path() / "bin");
    for (const std::string& file : GetParam().files) {
        // A trailing slash asks for a folder instead of a file. With "bin/resources/vorno_hub.py/"
        // a folder takes the script's name, and the lookup must pass over it and go on to share.
        // The entry must not be empty, since back() needs a character.
        if (file.back() == '/')
            fs::create_directories(root.path() / file);
        else
            writeFile(root.path() / file, "print('hub')\n");
    }
    const ApplicationBundle bundle(root.path() / "bin");
    const auto found = bundle.resource(HubRuntime::hubScriptName);
    if (!GetParam().found) {
        EXPECT_EQ(found, std::nullopt);
    } else {
        ASSERT_TRUE(found);
        // Paths are compared element by element, not by the file they lead to. The lookup
        // therefore has to return a normalised path: bin/../share/veltrimora/vorno_hub.py would
        // not equal share/veltrimora/vorno_hub.py.
        EXPECT_EQ(*found, (root.path() / *GetParam().found).lexically_normal());
    }
}

// With both places filled, the one beside the program wins. In "Neither" the script lies directly
// in bin and in share, one level above the folders that are searched, so it must not be found.
INSTANTIATE_TEST_SUITE_P(
    Table, BundleResource,
    ::testing::Values(
        ResourceCase{
            "BesideTheProgram", {"bin/resources/vorno_hub.py"}, "bin/resources/vorno_hub.py"},
        ResourceCase{
            "Installed", {"share/veltrimora/vorno_hub.py"}, "share/veltrimora/vorno_hub.py"},
        ResourceCase{"BesideTheProgramFirst",
                     {"share/veltrimora/vorno_hub.py", "bin/resources/vorno_hub.py"},
                     "bin/resources/vorno_hub.py"},
        ResourceCase{"AFolderOfThatNameIsNoScript",
                     {"bin/resources/vorno_hub.py/", "share/veltrimora/vorno_hub.py"},
                     "share/veltrimora/vorno_hub.py"},
        ResourceCase{"Neither", {"bin/vorno_hub.py", "share/vorno_hub.py"}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Looks at the folder of the running test program itself, so it passes only after the build has
// put the script there. Comparing the contents also catches a copy that is older than the source.
TEST(BundleResource, TheBuildPutsTheHubProgramBesideTheRunningProgram) {
    const auto found = ApplicationBundle::main().resource(HubRuntime::hubScriptName);
    ASSERT_TRUE(found);
    EXPECT_EQ(readFile(*found), readFile(fs::path(VELTRIMORA_SOURCE_DIR) / "hub" / "vorno_hub.py"));
}

// ---- make --------------------------------------------------------------------------------

// The user's folders point into a temporary folder while a test runs.
class UserFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only variables that were set are remembered. A name missing from the map tells TearDown
        // to unset it, which is not the same as setting it to an empty string.
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            if (const char* value = getenv(name)) saved_[name] = value;
        }
        // The environment belongs to the whole process, so this has to happen before anything asks
        // for a default path. setenv copies the text, so the temporary strings may go.
        setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
        fs::create_directories(home_.path() / "bin");
        // The bin folder is empty, so a test that wants the hub script to be found has to write it
        // before calling make.
        bundle_ = std::make_unique<ApplicationBundle>(home_.path() / "bin");
    }
    // Runs before the fixture's members are destroyed, so the variables are restored while the
    // temporary folder still exists.
    void TearDown() override {
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            if (saved_.count(name))
                setenv(name, saved_[name].c_str(), 1);
            else
                unsetenv(name);
        }
    }

    const fs::path& home() const { return home_.path(); }
    const ApplicationBundle& bundle() const { return *bundle_; }

  private:
    TempFolder home_;
    std::map<std::string, std::string> saved_;
    // A pointer because the bundle is made in SetUp, once its folder exists.
    std::unique_ptr<ApplicationBundle> bundle_;
};

// Refuses both reading and adding, with the same status, so make meets the refusal whichever of
// the two it tries.
class RefusingKeychain final : public SecretStore {
  public:
    std::optional<crypto::SecretBytes> load() override {
        throw KeychainError(KeychainError::interactionNotAllowed);
    }
    void add(const crypto::SecretBytes&) override {
        throw KeychainError(KeychainError::interactionNotAllowed);
    }
};

using MakeWithUserFolders = UserFolders;

TEST_F(MakeWithUserFolders, AKeychainThatRefusesEndsItUnchangedWithNothingRead) {
    const fs::path devices = PairedDeviceStore::defaultFileURL();
    writeFile(devices, "not json");
    RefusingKeychain keychain;
    try {
        HubRuntime::make(bundle(), keychain);
        // FAIL leaves the test at once. Without it a make that succeeded would skip the catch
        // block unnoticed. An exception of another type is not caught here and fails the test too.
        FAIL() << "make succeeded";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), KeychainError::interactionNotAllowed);
    }
    // The broken devices file was not even read (reading would have moved it aside), and no
    // configuration or settings file exists.
    EXPECT_EQ(readFile(devices), "not json");
    // One entry means that the devices file is still alone in its folder; a copy moved aside would
    // make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(devices.parent_path()), {}), 1);
    EXPECT_FALSE(fs::exists(HubConfigFile::defaultDirectory()));
}

TEST_F(MakeWithUserFolders, AnUnusableStoredKeyEndsItWithTheIdentityError) {
    // Seven bytes cannot be an X25519 private key, which has 32. The store is not empty, so make
    // has to report the key instead of going on with a new one.
    MemorySecretStore keychain(crypto::SecretBytes(Bytes(7, 1)));
    EXPECT_THROW(HubRuntime::make(bundle(), keychain), HubIdentityError);
    EXPECT_FALSE(fs::exists(HubConfigFile::defaultDirectory()));
}

// The application loads the paired phones before the key, which may wait for the user: the
// runtime serves that store, and a phone removed meanwhile stays removed, rather than a second
// store loaded from the file.
TEST_F(MakeWithUserFolders, ServesTheDeviceStoreLoadedBeforeTheKey) {
    auto devices = std::make_shared<PairedDeviceStore>(PairedDeviceStore::defaultFileURL());
    MemorySecretStore keychain;
    auto runtime = HubRuntime::make(bundle(), keychain, devices);
    // Compares the pointers, so a second store with equal contents loaded from the same file would
    // fail.
    EXPECT_EQ(runtime->devices, devices);
}

TEST_F(MakeWithUserFolders, BuildsEveryPartWithItsSettingsAndStartsNothing) {
    // The script has to be in place before make runs; otherwise the supervisor is built without
    // one, as a later test shows.
    writeFile(bundle().executableFolder() / "resources" / "vorno_hub.py", "print('hub')\n");
    // The blank in front of the URL is deliberate: the runtime and its relay options are expected
    // to hold the trimmed text.
    writeFile(UserSettings::defaultFile(), R"({"relayURL": " ws://127.0.0.1:9/hub "})");
    // A real public key derived from a fixed private key. The device id below is computed from it,
    // so the id and the key in the file agree and the entry loads as one device.
    const Bytes phoneKey = crypto::x25519PublicKey(crypto::SecretBytes(Bytes(32, 9)));
    writeFile(PairedDeviceStore::defaultFileURL(),
              R"({"devices":[{"devId":")" + KeyId::of(phoneKey) + R"(","devPub":")" +
                  Base64URL::encode(phoneKey) + R"(","name":"phone","pairedAt":1}]})");
    MemorySecretStore keychain;

    auto runtime = HubRuntime::make(bundle(), keychain);
    const std::string label = HubRuntime::computerName();

    // The key store started empty, so make had to create the key and add it. The runtime must hold
    // the same bytes that were stored, or the next start would have another identity.
    EXPECT_EQ(runtime->identity.privateKey.raw, *keychain.value());
    EXPECT_EQ(runtime->port, 47900);
    EXPECT_EQ(runtime->relayURL, "ws://127.0.0.1:9/hub");
    ASSERT_TRUE(runtime->relay);
    const RelayClient::Options& relay = runtime->relay->options();
    EXPECT_EQ(relay.url, "ws://127.0.0.1:9/hub");
    EXPECT_EQ(relay.pingInterval, 20);
    EXPECT_EQ(relay.handshakeTimeout, 10);
    EXPECT_EQ(relay.replacedWait, 300);
    EXPECT_EQ(relay.backoffBase, 1);
    EXPECT_EQ(relay.maxBackoff, 60);
    // The byte limits are binary multiples: 67108864 is 64 MiB and 62914560 is 60 MiB, so the
    // largest reply stays 4 MiB below the largest message.
    EXPECT_EQ(relay.maxMessageSize, 67108864u);
    EXPECT_EQ(relay.maxReplyBytes, 62914560u);
    EXPECT_EQ(relay.deadAfter, 50);
    EXPECT_EQ(relay.requestTimeout, 250);
    EXPECT_EQ(relay.maxInflight, 64u);
    EXPECT_EQ(relay.maxInflightStreams, 512u);
    EXPECT_EQ(relay.maxQueuedBytes, 134217728u);
    EXPECT_EQ(relay.writeStall, 50);
    EXPECT_EQ(runtime->relay->phase(), RelayClient::Phase::stopped());
    EXPECT_EQ(runtime->devices->fileURL(), PairedDeviceStore::defaultFileURL());
    EXPECT_EQ(runtime->devices->devices().size(), 1u);
    EXPECT_EQ(runtime->codes->ttl(), PairingCodeBox::Seconds(600));
    EXPECT_EQ(runtime->codes->maxFailures(), 5);
    EXPECT_EQ(runtime->service->options().hubName, label);
    EXPECT_EQ(runtime->service->options().pingInterval, 15);
    EXPECT_EQ(runtime->service->options().streamBacklog, 64u);
    EXPECT_EQ(runtime->service->options().pairingReplayCapacity, 10000u);
    EXPECT_EQ(runtime->service->options().maxStreamsPerDevice, 8u);
    EXPECT_EQ(runtime->service->options().maxStreams, 256u);
    EXPECT_EQ(runtime->service->options().replyBudget, 536870912u);
    // 268435456 is 256 MiB, half of the 512 MiB budget in the line above.
    EXPECT_EQ(runtime->service->options().replyShare, 268435456u);

    // The two servers' settings side by side, as one table.
    struct ServerSettings {
        std::uint16_t port;
        HTTPServer::Bind bind;
        HTTPServerLimits limits;
        std::chrono::steady_clock::duration idle;
        std::size_t connections;
        std::optional<BonjourService> bonjour;
        // Compares the members one by one, so a field added above takes part as soon as settingsOf
        // fills it in.
        bool operator==(const ServerSettings&) const = default;
    };
    // Reads the requested port, because port() is still empty for a server that has not started.
    const auto settingsOf = [](const HTTPServer& server) {
        return ServerSettings{server.requestedPort(), server.bind(),           server.limits(),
                              server.idleTimeout(),   server.maxConnections(), server.bonjour()};
    };
    ASSERT_TRUE(runtime->pushServer);
    // Designated initialisers have to follow the order in which the fields are declared, and a
    // field left out takes its default. The byte budgets build on each other: 268435456 is 256
    // MiB, the two budgets of 134217728 are half of that, and one such half holds four bodies of
    // the largest size, 33554432.
    const HTTPServerLimits lanLimits{.request = {.maxHeaderBytes = 16384, .maxBodyBytes = 33554432},
                                     .minBodyRate = 65536,
                                     .bodyBudget = 268435456,
                                     .addressBodyBudget = 134217728,
                                     .provenBodyBudget = 134217728,
                                     .connectionsPerAddress = 16,
                                     .provenConnections = 16,
                                     .freshConnections = 16,
                                     .freshBody = 65536,
                                     .provenFor = 600s,
                                     .retryAfter = 2s,
                                     .rateWindow = 2000ms,
                                     .headTimeout = 10s,
                                     .keepAliveIdle = 30s,
                                     .keepAliveInterval = 10s,
                                     .keepAliveCount = 3};
    // The push server shares the LAN limits except for the body size, which drops from 32 MiB to 1
    // MiB.
    HTTPServerLimits pushLimits = lanLimits;
    pushLimits.request.maxBodyBytes = 1048576;
    // The LAN server binds to any interface and is advertised under the computer's name. The push
    // server takes the next port on loopback, with fewer connections and no advertisement.
    EXPECT_TRUE(settingsOf(*runtime->server) ==
                (ServerSettings{47900, HTTPServer::Bind::any, lanLimits, 30s, 64,
                                BonjourService{label, "_veltrimora._tcp", std::nullopt}}));
    EXPECT_TRUE(
        settingsOf(*runtime->pushServer) ==
        (ServerSettings{47901, HTTPServer::Bind::loopback, pushLimits, 30s, 16, std::nullopt}));

    ASSERT_TRUE(runtime->pushKeeper);
    // Both keepers have to wait between 2 and 60 seconds between tries, and neither may have
    // begun.
    for (const auto& keeper : {runtime->lanKeeper, runtime->pushKeeper}) {
        EXPECT_EQ(keeper->backoffBase(), ListenerKeeper::Seconds(2));
        EXPECT_EQ(keeper->maxBackoff(), ListenerKeeper::Seconds(60));
        EXPECT_EQ(keeper->state(), ListenerKeeper::State::idle());
    }

    ASSERT_TRUE(runtime->hubProcess);
    const HubProcess::Options& hub = runtime->hubProcess->options();
    EXPECT_EQ(hub.python, "/usr/bin/python3");
    EXPECT_EQ(hub.script, bundle().executableFolder() / "resources" / "vorno_hub.py");
    EXPECT_EQ(hub.config->url(), HubConfigFile::defaultDirectory() / "config.json");
    EXPECT_EQ(hub.label, label);
    EXPECT_EQ(hub.restartDelay, Seconds(3));
    EXPECT_EQ(hub.maxRestarts, 5);
    EXPECT_EQ(hub.restartWindow, Seconds(60));
    EXPECT_EQ(hub.stopTimeout, Seconds(3));
    EXPECT_EQ(hub.environment, HubRuntime::processEnvironment());
    EXPECT_EQ(hub.giveUpRetry, Seconds(300));
    EXPECT_EQ(hub.pythonRecheck, Seconds(15));
    EXPECT_EQ(hub.portRecheck, Seconds(20));

    // Nothing runs and nothing was written.
    EXPECT_EQ(runtime->hubProcess->phase(), HubProcess::Phase::idle());
    // port() reports a bound port, so it is empty here although requestedPort() already gave
    // 47900.
    EXPECT_EQ(runtime->server->port(), std::nullopt);
    EXPECT_EQ(runtime->pushServer->port(), std::nullopt);
    EXPECT_FALSE(fs::exists(HubConfigFile::defaultDirectory()));
}

// The bin folder stays empty and no settings file is written. Neither stops make: the script is
// simply absent and the relay URL falls back to its default.
TEST_F(MakeWithUserFolders, WithoutTheHubScriptTheSupervisorHasNone) {
    MemorySecretStore keychain;
    auto runtime = HubRuntime::make(bundle(), keychain);
    EXPECT_EQ(runtime->hubProcess->options().script, std::nullopt);
    EXPECT_EQ(runtime->relayURL, RelaySettings::defaultURL());
}

TEST_F(MakeWithUserFolders, AnOfferBeforeTheServerListensNamesTheAskedPort) {
    MemorySecretStore keychain;
    auto runtime = HubRuntime::make(bundle(), keychain);
    // The interfaces are passed in, so the result does not depend on the machine's network. With
    // no bound port to name, the offer falls back to the configured 47900.
    const auto offer = runtime->makePairing(
        std::chrono::system_clock::now(),
        {LocalAddresses::Interface("eth0", "192.0.2.7", LocalAddresses::Interface::Kind::wired)},
        std::nullopt);
    EXPECT_EQ(offer.payload.urls.front(), "http://192.0.2.7:47900");
}

// ---- A runtime of given parts on free ports -------------------------------------------------

// Codes in a fixed order, so that two offers never share one by chance.
std::function<std::string()> countingCodes() {
    // The counter is shared because std::function may copy the lambda; the copies then go on with
    // one sequence instead of each starting anew.
    auto next = std::make_shared<int>(0);
    // Gives "111111", "222222" and so on up to "999999", then starts over with the tenth call. Any
    // nine codes in a row differ.
    return [next] { return std::string(6, static_cast<char>('1' + (*next)++ % 9)); };
}

// Members are destroyed in reverse order, so the runtime goes first, while the key store and the
// folder with its files still exist.
struct Built {
    TempFolder folder;
    MemorySecretStore keychain;
    std::shared_ptr<HubRuntime> runtime;

    // Without a push port there is no push server, and 0 asks for any free port. Without a relay
    // URL there is no relay client.
    explicit Built(std::optional<std::uint16_t> pushPort = std::nullopt,
                   std::optional<std::string> relayURL = std::nullopt) {
        auto config = std::make_shared<HubConfigFile>(folder.path() / "hub" / "config.json");
        // Port 0 lets the system choose, so tests do not collide with a running hub, and loopback
        // keeps the listener off the network. No hub process and no advertiser are given, so
        // nothing outside the test is started.
        runtime = HubRuntime::init({
            .identity = HubIdentity::loadOrCreate(keychain),
            .devices = std::make_shared<PairedDeviceStore>(folder.path() / "devices.json"),
            .upstream = HubRuntime::hubHTTPUpstream(config),
            .codes =
                std::make_shared<PairingCodeBox>(PairingCodeBox::Seconds(600), 5, countingCodes()),
            .port = 0,
            .bind = HTTPServer::Bind::loopback,
            .hubName = "test hub",
            .serviceOptions = std::nullopt,
            .relayOptions =
                relayURL ? std::optional(HubRuntime::relayOptions(*relayURL)) : std::nullopt,
            .pushPort = pushPort,
            .hubProcess = nullptr,
            .bonjour = std::nullopt,
            .advertiser = nullptr,
        });
    }
};

TEST(HubRuntimeInit, LeavesOutWhatItIsNotGiven) {
    Built built;
    const HubRuntime& runtime = *built.runtime;
    EXPECT_EQ(runtime.relay, nullptr);
    // The default URL is reported even though no relay client was built.
    EXPECT_EQ(runtime.relayURL, RelaySettings::defaultURL());
    EXPECT_EQ(runtime.pushServer, nullptr);
    EXPECT_EQ(runtime.pushKeeper, nullptr);
    EXPECT_EQ(runtime.hubProcess, nullptr);
    EXPECT_NE(runtime.push, nullptr);
    EXPECT_EQ(runtime.service->options().hubName, "test hub");
    EXPECT_EQ(runtime.service->options().pingInterval, 15);
    EXPECT_EQ(runtime.service->options().streamBacklog, 64u);
    EXPECT_EQ(runtime.server->bonjour(), std::nullopt);
    // Without a push server the call answers nullopt. It does not throw, unlike the call on a
    // stopped runtime.
    EXPECT_EQ(built.runtime->startPushServer(), std::nullopt);
}

TEST(HubRuntimePairing, TheNewestOfferAloneHoldsAndNamesTheBoundPort) {
    Built built;
    HubRuntime& runtime = *built.runtime;
    // Returns the port that was really bound. The runtime was built with port 0, so a 0 here would
    // mean that the request was handed back.
    const std::uint16_t bound = runtime.startServer();
    ASSERT_NE(bound, 0);
    // One instant serves both the offers and the checks, so the expiry can be compared exactly and
    // the test does not depend on the clock.
    const auto now = std::chrono::system_clock::now();
    const std::vector<LocalAddresses::Interface> loopback{
        LocalAddresses::Interface("lo", "127.0.0.1", LocalAddresses::Interface::Kind::wired)};

    const auto first = runtime.makePairing(now, loopback, std::nullopt);
    const auto second = runtime.makePairing(now, loopback, std::nullopt);
    // If the codes were equal, the first one would still be accepted further down and the test
    // would prove nothing.
    ASSERT_NE(first.code.code, second.code.code);

    for (const auto& offer : {first, second}) {
        EXPECT_EQ(offer.payload.code, offer.code.code);
        EXPECT_EQ(offer.code.expiresAt, now + std::chrono::seconds(600));
        EXPECT_EQ(offer.payload.hubPublicKey, runtime.identity.publicKeyRaw());
        EXPECT_EQ(offer.payload.hubPublicKey.size(), 32u);
        // The local address comes first, with the bound port, then the relay's web address ending
        // in the id of the hub's key. The second is present although this runtime has no relay
        // client.
        EXPECT_EQ(offer.payload.urls,
                  (std::vector<std::string>{"http://127.0.0.1:" + std::to_string(bound),
                                            RelaySettings::defaultWebBase() + "/h/" +
                                                KeyId::of(runtime.identity.publicKeyRaw())}));
        // The link a phone reads back is the same offer.
        EXPECT_EQ(PairingPayload::fromLink(offer.payload.link()), offer.payload);
    }
    // The second offer replaced the code of the first. This one wrong try stays below the limit of
    // 5, so the newer code still holds in the next check.
    EXPECT_EQ(runtime.codes->check(first.code.code, now), PairingCodeBox::Verdict::wrong);
    EXPECT_EQ(runtime.codes->check(second.code.code, now), PairingCodeBox::Verdict::ok);
}

// ---- stop ----------------------------------------------------------------------------------

TEST(HubRuntimeStop, ANeverStartedRuntimeStopsAndFreesItsGraph) {
    // Nothing listens on the relay's port, and nothing tries to reach it.
    Built built(0, "ws://127.0.0.1:9/hub");
    std::weak_ptr<E2EService> service = built.runtime->service;
    std::weak_ptr<PushService> push = built.runtime->push;
    std::weak_ptr<HTTPServer> server = built.runtime->server;
    std::weak_ptr<RelayClient> relay = built.runtime->relay;
    // A weak pointer to a missing relay would count as expired from the start, and the last check
    // would pass without showing anything.
    ASSERT_FALSE(relay.expired());
    built.runtime->stop();
    // Called twice on purpose: stopping a stopped runtime must neither throw nor hang.
    built.runtime->stop();
    EXPECT_EQ(built.runtime->lanKeeper->state(), ListenerKeeper::State::stopped());
    EXPECT_EQ(built.runtime->relay->phase(), RelayClient::Phase::stopped());
    // A stopped runtime is not started again, and says so rather than waiting for ever.
    EXPECT_THROW(built.runtime->startServer(), std::system_error);
    EXPECT_THROW(built.runtime->startPushServer(), std::system_error);
    // The test holds no other owning pointer, so the parts must die here unless they own each
    // other in a circle.
    built.runtime.reset();
    EXPECT_TRUE(service.expired());
    EXPECT_TRUE(push.expired());
    EXPECT_TRUE(server.expired());
    EXPECT_TRUE(relay.expired());
}

// Collects the states a keeper reports, from whatever thread, and lets the test wait until one of
// them says that it is listening.
class StateWaiter {
  public:
    ListenerKeeper::StateObserver observer() {
        return [this](const ListenerKeeper::State& state) {
            std::lock_guard guard(lock_);
            states_.push_back(state);
            changed_.notify_all();
        };
    }
    std::optional<std::uint16_t> listeningPort() {
        std::unique_lock guard(lock_);
        // The condition is checked before sleeping, so a state reported earlier is not missed. The
        // time limit turns a listener that never comes up into nullopt instead of a test that
        // hangs.
        changed_.wait_for(guard, 30s, [&] { return !states_.empty() && found(); });
        if (!found()) return std::nullopt;
        return found()->port;
    }

  private:
    // Call with lock_ held, and use the pointer only while holding it: another reported state may
    // move the vector's elements.
    const ListenerKeeper::State* found() const {
        for (const auto& state : states_)
            if (state.kind == ListenerKeeper::State::Case::listening) return &state;
        return nullptr;
    }
    std::mutex lock_;
    std::condition_variable changed_;
    // Holds the whole history, not just the latest state, so a listening state still counts if the
    // keeper has moved on before the test looks.
    std::vector<ListenerKeeper::State> states_;
};

TEST(HubRuntimeStop, ClosesBothListenersAndFreesTheGraph) {
    // The push port must be known before the runtime exists; take one that is free now.
    const std::uint16_t pushPort = [] {
        // The probe is destroyed when the lambda returns, which has to release the port so that
        // the runtime built next can bind it.
        Built probe(0);
        return *probe.runtime->startPushServer();
    }();
    Built built(pushPort);
    StateWaiter lan, push;
    // The observers are set before the keepers start, so that no state goes unrecorded.
    built.runtime->lanKeeper->setOnState(lan.observer());
    built.runtime->pushKeeper->setOnState(push.observer());
    built.runtime->startKeepers();
    built.runtime->startServices();  // nothing to start: no relay client, no hub process
    const auto lanPort = lan.listeningPort();
    ASSERT_TRUE(lanPort);
    // A wait that timed out gives nullopt, which does not equal any port and so fails here.
    ASSERT_EQ(push.listeningPort(), pushPort);
    // Shows that both ports were open, so that the refusals after stop can be put down to stop.
    EXPECT_TRUE(accepts(*lanPort));
    EXPECT_TRUE(accepts(pushPort));

    std::weak_ptr<E2EService> service = built.runtime->service;
    std::weak_ptr<PushService> pushService = built.runtime->push;
    built.runtime->stop();
    // Checked straight after the call, without waiting: both ports must already be closed when
    // stop returns.
    EXPECT_FALSE(accepts(*lanPort));
    EXPECT_FALSE(accepts(pushPort));
    built.runtime.reset();
    EXPECT_TRUE(service.expired());
    EXPECT_TRUE(pushService.expired());
}

}  // namespace
}  // namespace veltrimora
