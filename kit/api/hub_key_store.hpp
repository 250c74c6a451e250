#pragma once

// Where the application keeps the hub key: in the desktop keyring, or, on a session whose bus has
// no Secret Service at all (a tiling window manager, a minimal session), in a private file of the
// data folder. A key once in the file stays the hub's key on every later launch, even after a
// keyring appears, so the hub id never changes by itself. A keyring that exists but is locked or
// refuses is reported, never worked around: the key it may hold must not be replaced by a new one.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/api/secret_store.hpp"

namespace veltrimora {

class HubKeyStore final : public SecretStore {
  public:
    struct Options {
        std::filesystem::path file;  // the key file
        std::string service;         // the keyring item's attributes
        std::string account;
        // Empty: KeychainSecretStore::serviceOnSessionBus.
        std::function<bool()> keyringReachable;
        // Empty: the keyring through KeychainSecretStore (tests give another store).
        std::function<std::unique_ptr<SecretStore>()> makeKeyring;
    };

    // The key file's name in the data folder.
    static constexpr const char* fileName = "hub_identity_key";

    explicit HubKeyStore(Options options);
    ~HubKeyStore() override;

    // The first call chooses the place for the life of this store.
    std::optional<crypto::SecretBytes> load() override;
    void add(const crypto::SecretBytes& bytes) override;

    // The key file, once the choice fell on it.
    std::optional<std::filesystem::path> keyFile() const;

  private:
    SecretStore& chosen();

    Options options_;
    std::unique_ptr<SecretStore> store_;
    bool inFile_ = false;
};

}  // namespace veltrimora
