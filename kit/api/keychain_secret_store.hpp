#pragma once

// The hub key in the user's keyring, through the desktop's Secret Service (GNOME Keyring,
// KeePassXC, KWallet...). One generic item found by its service and account attributes; the item
// holds the 32 raw key bytes and nothing else. This store never falls back: without a reachable
// Secret Service every operation fails with KeychainError(notAvailable), whose text tells the
// user what is missing. Where the key lives when the session has no Secret Service at all is
// HubKeyStore's choice (hub_key_store.hpp).

#include <optional>
#include <string>

#include "kit/api/secret_store.hpp"

typedef struct _GError GError;

namespace veltrimora {

class KeychainSecretStore final : public SecretStore {
  public:
    // The application passes "jp.pildu.veltrimora.mac" and "hubKey". Without `mayAsk` the
    // store never has the service ask the user anything: a locked keyring stays locked and a
    // missing one is not made (for attempts after the first, which already asked).
    KeychainSecretStore(std::string service, std::string account, bool mayAsk = true);

    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }

    // The label written on the item when it is made; not used to find it.
    static constexpr const char* label = "Veltrimora Hub の鍵";

    // Looks in every keyring. Unlocks the one holding the item when needed (the desktop may ask
    // the user); a keyring that stays locked gives KeychainError(interactionNotAllowed).
    std::optional<crypto::SecretBytes> load() override;
    // Refuses with KeychainError(duplicateItem) when an item exists. Two stores adding at once
    // agree on one item: the earliest made wins and the other add is undone and refused. The
    // item goes to the default keyring; without one, the service is asked to make it (the
    // desktop asks the user for its password): KeychainError(userCanceled) when the user
    // declines, KeychainError(noPrompt) when no one could be asked.
    void add(const crypto::SecretBytes& bytes) override;
    // Removes every matching item; succeeds when there is none.
    void deleteItem();

    // The bus name every Secret Service provider owns.
    static constexpr const char* secretServiceName = "org.freedesktop.secrets";
    // Whether the session bus has a Secret Service: one running, or one the bus starts on the
    // first call. False also when there is no session bus. A bus that does not answer in time
    // counts as having one, so that a slow bus never sends the key elsewhere.
    static bool serviceOnSessionBus(int timeoutMilliseconds = 5000);

    // The failure a Secret Service error stands for: the service gone (notAvailable), the
    // collection locked (interactionNotAllowed), the request refused (authFailed), or anything
    // else with the service's own words (internalComponent).
    static KeychainError errorFor(const GError* error);

  private:
    std::string service_;
    std::string account_;
    bool mayAsk_;
};

}  // namespace veltrimora
