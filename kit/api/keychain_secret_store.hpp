#pragma once

// The hub key in the user's keyring, through the desktop's Secret Service (GNOME Keyring,
// KeePassXC, KWallet...). One generic item found by its service and account attributes; the item
// holds the 32 raw key bytes and nothing else. There is no fallback: without a reachable Secret
// Service every operation fails with KeychainError(notAvailable), whose text tells the user what
// is missing, and the key is never written anywhere else.

#include <optional>
#include <string>

#include "kit/api/secret_store.hpp"

namespace veltrimora {

class KeychainSecretStore final : public SecretStore {
  public:
    // The application passes "jp.pildu.veltrimora.mac" and "hubKey".
    KeychainSecretStore(std::string service, std::string account);

    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }

    // The label written on the item when it is made; not used to find it.
    static constexpr const char* label = "Veltrimora Hub の鍵";

    // Unlocks the keyring when needed (the desktop may ask the user); a keyring that stays locked
    // gives KeychainError(interactionNotAllowed).
    std::optional<crypto::SecretBytes> load() override;
    // Refuses with KeychainError(duplicateItem) when an item exists. Two stores adding at once
    // agree on one item: the earliest made wins and the other add is undone and refused.
    void add(const crypto::SecretBytes& bytes) override;
    // Removes every matching item; succeeds when there is none.
    void deleteItem();

  private:
    std::string service_;
    std::string account_;
};

}  // namespace veltrimora
