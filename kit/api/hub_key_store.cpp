#include "kit/api/hub_key_store.hpp"

#include <system_error>

#include "kit/api/file_secret_store.hpp"
#include "kit/api/keychain_secret_store.hpp"
#include "kit/support/private_file.hpp"

namespace veltrimora {

HubKeyStore::HubKeyStore(Options options) : options_(std::move(options)) {
    if (!options_.keyringReachable) {
        options_.keyringReachable = [] { return KeychainSecretStore::serviceOnSessionBus(); };
    }
    if (!options_.makeKeyring) {
        options_.makeKeyring = [service = options_.service, account = options_.account,
                                mayAsk = options_.mayAsk] {
            return std::make_unique<KeychainSecretStore>(service, account, mayAsk);
        };
    }
}

HubKeyStore::~HubKeyStore() = default;

void HubKeyStore::useFile() {
    store_ = std::make_unique<FileSecretStore>(options_.file);
    inFile_ = true;
}

SecretStore& HubKeyStore::chosen() {
    if (store_) return *store_;
    // The folder may hold the key: closed to others at every launch, as the data folder is.
    try {
        PrivateFile::ensurePrivateFolder(options_.file.parent_path());
    } catch (const std::system_error&) {
        // The file's own checks and errors say what is wrong, if anything.
    }
    std::error_code ignored;
    // The file first: once made, it is the key, whatever the session offers later.
    const bool fileExists = std::filesystem::symlink_status(options_.file, ignored).type() !=
                            std::filesystem::file_type::not_found;
    const bool reachable = options_.keyringReachable();
    if (fileExists || !reachable) {
        keyringInSession_ = reachable;
        useFile();
    } else {
        store_ = options_.makeKeyring();
    }
    return *store_;
}

std::optional<crypto::SecretBytes> HubKeyStore::load() {
    return chosen().load();
}

void HubKeyStore::add(const crypto::SecretBytes& bytes) {
    SecretStore& store = chosen();
    if (inFile_) return store.add(bytes);
    try {
        store.add(bytes);
    } catch (const KeychainError& error) {
        if (error.status() != KeychainError::noPrompt) throw;
        // No keyring, and no one to ask for one: the file, as on a session without any
        // Secret Service.
        keyringInSession_ = true;
        useFile();
        store_->add(bytes);
    }
}

HubIdentity HubKeyStore::loadOrCreateIdentity() {
    try {
        return HubIdentity::loadOrCreate(*this);
    } catch (const HubIdentityError& error) {
        if (!inFile_) throw;
        if (error.kind() == HubIdentityError::Case::corruptKey)
            throw FileSecretStore::notAKey(options_.file);
        throw FileSecretStore::notReadBack(options_.file);
    }
}

std::optional<std::filesystem::path> HubKeyStore::keyFile() const {
    if (!store_ || !inFile_) return std::nullopt;
    return options_.file;
}

}  // namespace veltrimora
