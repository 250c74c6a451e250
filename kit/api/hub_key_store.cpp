#include "kit/api/hub_key_store.hpp"

#include <system_error>

#include "kit/api/file_secret_store.hpp"
#include "kit/api/keychain_secret_store.hpp"

namespace veltrimora {

HubKeyStore::HubKeyStore(Options options) : options_(std::move(options)) {
    if (!options_.keyringReachable) {
        options_.keyringReachable = [] { return KeychainSecretStore::serviceOnSessionBus(); };
    }
    if (!options_.makeKeyring) {
        options_.makeKeyring = [service = options_.service, account = options_.account] {
            return std::make_unique<KeychainSecretStore>(service, account);
        };
    }
}

HubKeyStore::~HubKeyStore() = default;

SecretStore& HubKeyStore::chosen() {
    if (store_) return *store_;
    std::error_code ignored;
    // The file first: once made, it is the key, whatever the session offers later.
    inFile_ = std::filesystem::exists(options_.file, ignored) || !options_.keyringReachable();
    if (inFile_) {
        store_ = std::make_unique<FileSecretStore>(options_.file);
    } else {
        store_ = options_.makeKeyring();
    }
    return *store_;
}

std::optional<crypto::SecretBytes> HubKeyStore::load() {
    return chosen().load();
}

void HubKeyStore::add(const crypto::SecretBytes& bytes) {
    chosen().add(bytes);
}

std::optional<std::filesystem::path> HubKeyStore::keyFile() const {
    if (!store_ || !inFile_) return std::nullopt;
    return options_.file;
}

}  // namespace veltrimora
