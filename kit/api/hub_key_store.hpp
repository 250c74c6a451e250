#pragma once

// Where the application keeps the hub key: in the desktop keyring, or, on a session whose bus has
// no Secret Service at all (a tiling window manager, a minimal session), in a private file of the
// data folder. A Secret Service without a default keyring is asked to make one (the desktop asks
// the user for its password); where it cannot ask anyone (no display, no prompter) the key goes
// to the file as well. A key once in the file stays the hub's key on every later launch, even
// after a keyring appears, so the hub id never changes by itself. A keyring that exists but is
// locked or refuses is reported, never worked around: the key it may hold must not be replaced
// by a new one.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/api/hub_identity.hpp"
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
        // Whether the keyring may ask the user (to unlock it, to make one). A later attempt
        // after a failed one does not ask again.
        bool mayAsk = true;
    };

    // The key file's name in the data folder.
    static constexpr const char* fileName = "hub_identity_key";

    explicit HubKeyStore(Options options);
    ~HubKeyStore() override;

    // The first call chooses the place for the life of this store, and closes the key file's
    // folder to other users.
    std::optional<crypto::SecretBytes> load() override;
    // In the keyring; in the file when no keyring can be made because no one can be asked.
    void add(const crypto::SecretBytes& bytes) override;

    // HubIdentity::loadOrCreate on this store, with an unusable key in the file told in the
    // file's words (SecretFileError) rather than as the keyring's.
    HubIdentity loadOrCreateIdentity();

    // The key file, once the choice fell on it.
    std::optional<std::filesystem::path> keyFile() const;
    // Whether the session has a Secret Service although the key is in the file (no keyring
    // could be made when the key was made).
    bool keyringInSession() const { return keyringInSession_; }

  private:
    SecretStore& chosen();
    void useFile();

    Options options_;
    std::unique_ptr<SecretStore> store_;
    bool inFile_ = false;
    bool keyringInSession_ = false;
};

}  // namespace veltrimora
