#pragma once

// Pieces of the controller tests: the user's folders moved to temporary ones, a login item whose
// state the test sets, a hub runtime on loopback with free ports, and readers of the state files.

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <QCoreApplication>
#include <QTest>

#include <nlohmann/json.hpp>

#include "VeltrimoraHub/hub_controller.hpp"
#include "e2e/base64url.hpp"
#include "e2e/key_id.hpp"
#include "kit/api/hub_identity.hpp"
#include "kit/api/paired_device_store.hpp"
#include "kit/api/secret_store.hpp"
#include "kit/hub/hub_config_file.hpp"
#include "kit/hub/tests/temp_folder.hpp"
#include "kit/reach/hub_runtime.hpp"
#include "kit/support/user_settings.hpp"

namespace veltrimora::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Generous: only a broken build waits this long.
inline constexpr int patienceMs = 30000;

// Points XDG_DATA_HOME and XDG_CONFIG_HOME at a temporary folder for one test and puts the old
// values back afterwards. Set before any runtime thread exists.
class TemporaryUserFolders {
  public:
    TemporaryUserFolders() {
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            const char* old = ::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        fs::create_directories(data());
        fs::create_directories(config());
        ::setenv("XDG_DATA_HOME", data().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
    }
    ~TemporaryUserFolders() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    TemporaryUserFolders(const TemporaryUserFolders&) = delete;
    TemporaryUserFolders& operator=(const TemporaryUserFolders&) = delete;

    fs::path root() const { return temp_.path(); }
    fs::path data() const { return temp_.path() / "data"; }
    fs::path config() const { return temp_.path() / "config"; }
    // Where the controller keeps its state files.
    fs::path state() const { return data() / "Veltrimora"; }

  private:
    TempFolder temp_;
    std::map<std::string, std::optional<std::string>> saved_;
};

class FakeLoginItem final : public LoginItemBackend {
  public:
    LoginItemStatus current = LoginItemStatus::notRegistered;
    bool failing = false;
    int registrations = 0;

    LoginItemStatus status() const override { return current; }
    void registerItem() override {
        if (failing) throw std::runtime_error("autostart folder is read-only");
        ++registrations;
        current = LoginItemStatus::enabled;
    }
    void unregisterItem() override {
        if (failing) throw std::runtime_error("autostart folder is read-only");
        current = LoginItemStatus::notRegistered;
    }
};

// A controller's options with nothing of the user's own machine: the given runtime maker, the
// fake login item, settings in the temporary folders, loopback as the only address.
inline HubController::Options testOptions(HubController::RuntimeMaker maker,
                                          std::shared_ptr<FakeLoginItem> loginItem,
                                          const TemporaryUserFolders& folders) {
    HubController::Options options;
    options.makeRuntime = std::move(maker);
    options.loginItemBackend = std::move(loginItem);
    options.settings =
        std::make_shared<UserSettings>(folders.config() / "Veltrimora" / "settings.json");
    options.autoRegisterAllowed = false;
    // The runtime at once: the tests of the hub key's own thread ask for it themselves.
    options.makeOnWorker = false;
    options.interfaces = [] {
        return std::vector<LocalAddresses::Interface>{
            LocalAddresses::Interface("lo", "127.0.0.1", LocalAddresses::Interface::Kind::wired)};
    };
    options.localHostName = [] { return std::optional<std::string>(); };
    options.folders = [] { return std::vector<FolderAccess::Folder>{}; };
    options.version = "0.1.0";
    return options;
}

// The pieces of a runtime on loopback: the LAN server on a free port; a hub process, a push port
// and a device file when given.
struct RuntimeParts {
    fs::path devicesFile;
    std::shared_ptr<HubConfigFile> config;  // the hub program's configuration
    std::shared_ptr<HubProcess> hubProcess;
    std::optional<std::uint16_t> pushPort;
    // Where the runtime says the hub key is kept, when in a file.
    std::optional<fs::path> keyFile = std::nullopt;
    // The store loaded before the key, as the application's makers take the controller's own;
    // none: a store of the runtime's own on devicesFile.
    std::shared_ptr<PairedDeviceStore> devices = nullptr;
};

inline HubController::RuntimeMaker runtimeMaker(RuntimeParts parts) {
    return [parts] {
        MemorySecretStore keychain;
        auto config = parts.config ? parts.config
                                   : std::make_shared<HubConfigFile>(
                                         parts.devicesFile.parent_path() / "hub" / "config.json");
        return HubRuntime::init({
            .identity = HubIdentity::loadOrCreate(keychain),
            .devices = parts.devices ? parts.devices
                                     : std::make_shared<PairedDeviceStore>(parts.devicesFile),
            .upstream = HubRuntime::hubHTTPUpstream(config),
            .codes = HubRuntime::makeCodeBox(),
            .port = 0,
            .bind = HTTPServer::Bind::loopback,
            .hubName = "controller test hub",
            .serviceOptions = std::nullopt,
            .relayOptions = std::nullopt,
            .pushPort = parts.pushPort,
            .hubProcess = parts.hubProcess,
            .bonjour = std::nullopt,
            .advertiser = nullptr,
            .keyFile = parts.keyFile,
        });
    };
}

// A phone paired earlier, with a key of its own (`fill` in every byte) that its id matches.
inline PairedDevice pairedPhone(const std::string& name, std::uint8_t fill) {
    const Bytes key(32, fill);
    PairedDevice device;
    device.devPub = Base64URL::encode(key);
    device.devId = KeyId::of(key);
    device.name = name;
    device.pairedAt = 1700000000;
    return device;
}

inline Json readJson(const fs::path& file) {
    return Json::parse(readText(file));
}

template <typename Condition>
bool waitFor(Condition condition) {
    return QTest::qWaitFor(condition, patienceMs);
}

}  // namespace veltrimora::testing
