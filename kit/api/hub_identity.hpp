#pragma once

// The hub's long-term X25519 identity: made once, kept in a SecretStore, the same on every launch
// so that paired phones keep recognising the hub.

#include <exception>
#include <string>

#include "e2e/bytes.hpp"
#include "e2e/e2e_keys.hpp"
#include "kit/api/secret_store.hpp"

namespace veltrimora {

class HubIdentityError : public std::exception {
  public:
    enum class Case {
        corruptKey,    // the stored bytes are not a usable key
        verifyFailed,  // a freshly stored key did not read back unchanged
    };
    static HubIdentityError corruptKey() { return HubIdentityError(Case::corruptKey); }
    static HubIdentityError verifyFailed() { return HubIdentityError(Case::verifyFailed); }

    Case kind() const { return kind_; }
    const char* what() const noexcept override;
    friend bool operator==(const HubIdentityError& a, const HubIdentityError& b) {
        return a.kind_ == b.kind_;
    }

  private:
    explicit HubIdentityError(Case kind) : kind_(kind) {}
    Case kind_;
};

struct HubIdentity {
    PrivateKey privateKey;

    Bytes publicKeyRaw() const;
    // Unpadded base64url of the raw public key.
    std::string publicKeyText() const;
    // The key id of the public key: the hub id phones know.
    std::string hubId() const;

    // Loads the stored key, or makes, stores and verifies a new one. Throws what the store
    // throws, or HubIdentityError. A stored key is never replaced, even when it is unusable.
    static HubIdentity loadOrCreate(SecretStore& store);
};

}  // namespace veltrimora
