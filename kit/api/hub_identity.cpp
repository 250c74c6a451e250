/*
 * Turns what a SecretStore holds into the hub's key pair, or fills an empty store with a new one.
 * loadOrCreate goes through load, add and a second load, and hands out a fresh key only once it
 * has read back unchanged. The public key, its text and the hub id are derived from the private
 * key at each call, so they cannot drift from it.
 */
#include "kit/api/hub_identity.hpp"

#include "e2e/base64url.hpp"
#include "e2e/e2e_error.hpp"
#include "e2e/key_id.hpp"

namespace veltrimora {
namespace {

// Turns the key code's E2EError into nothing, so that loadOrCreate decides what an unusable key
// means.
std::optional<PrivateKey> usableKey(const crypto::SecretBytes& stored) {
    try {
        return E2EKeys::privateKey(stored.bytes());
    } catch (const E2EError&) {
        return std::nullopt;
    }
}

}  // namespace

const char* HubIdentityError::what() const noexcept {
    switch (kind_) {
        case Case::corruptKey:
            return "鍵束にあるハブの鍵（Veltrimora Hub の鍵）が壊れています。"
                   "鍵束からその項目を消すと新しい鍵で起動します（端末はつなぎ直しになります）";
        case Case::verifyFailed:
            return "鍵束に入れたハブの鍵が、そのままの形で読み戻せません";
    }
    return "ハブの鍵のエラー";
}

Bytes HubIdentity::publicKeyRaw() const {
    return privateKey.publicKey().raw;
}

std::string HubIdentity::publicKeyText() const {
    return Base64URL::encode(publicKeyRaw());
}

std::string HubIdentity::hubId() const {
    return KeyId::of(publicKeyRaw());
}

HubIdentity HubIdentity::loadOrCreate(SecretStore& store) {
    if (auto stored = store.load()) {
        auto key = usableKey(*stored);
        if (!key) throw HubIdentityError::corruptKey();
        return HubIdentity{std::move(*key)};
    }

    PrivateKey fresh = PrivateKey::generate();
    try {
        store.add(fresh.raw);
    } catch (const KeychainError& error) {
        if (error.status() != KeychainError::duplicateItem) throw;
        // Another launch stored its key between our load and add: both must use that one.
        auto stored = store.load();
        // An item gone again by this second load counts as corrupt too, rather than starting
        // another round.
        auto key = stored ? usableKey(*stored) : std::nullopt;
        if (!key) throw HubIdentityError::corruptKey();
        return HubIdentity{std::move(*key)};
    }

    auto readBack = store.load();
    if (!readBack || !crypto::constantTimeEqual(readBack->bytes(), fresh.raw.bytes())) {
        throw HubIdentityError::verifyFailed();
    }
    return HubIdentity{std::move(fresh)};
}

}  // namespace veltrimora
