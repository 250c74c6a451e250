#pragma once

// Where the hub's long-term private key lives. The application keeps it in the desktop keyring
// (KeychainSecretStore); MemorySecretStore keeps it for the life of the process and serves tests.

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "e2e/crypto.hpp"

namespace veltrimora {

// A failure of the secret store, identified by its status code (the codes of the keychain the
// stored item format comes from, so that callers can tell "already stored" from other failures).
class KeychainError : public std::exception {
  public:
    static constexpr std::int32_t userCanceled = -128;
    static constexpr std::int32_t internalComponent = -2070;
    static constexpr std::int32_t notAvailable = -25291;
    static constexpr std::int32_t authFailed = -25293;
    static constexpr std::int32_t duplicateItem = -25299;
    static constexpr std::int32_t itemNotFound = -25300;
    static constexpr std::int32_t noDefaultKeychain = -25307;
    static constexpr std::int32_t interactionNotAllowed = -25308;
    static constexpr std::int32_t decode = -26275;
    // No keyring could be made because the service could not ask the user (no display, no
    // prompter): the caller keeps the secret elsewhere. Never shown.
    static constexpr std::int32_t noPrompt = -25315;

    explicit KeychainError(std::int32_t status, std::string detail = {});

    std::int32_t status() const { return status_; }
    // What went wrong and what the user can do about it (message), followed by the keyring
    // service's own words in parentheses when there are any; no status code. Never holds secret
    // material.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const KeychainError& a, const KeychainError& b) {
        return a.status_ == b.status_;
    }

    // What a status means for the user; empty for statuses without a known meaning.
    static std::string message(std::int32_t status);
    // Whether the failure can end without a relaunch, by what the user does in the keyring
    // (unlocking it, making a default keyring), so that trying again later is worth it.
    bool mayPass() const;

  private:
    std::int32_t status_;
    std::string description_;
};

// One stored secret.
class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // The stored bytes, or nothing when nothing is stored.
    virtual std::optional<crypto::SecretBytes> load() = 0;
    // Stores the bytes; KeychainError(duplicateItem) when something is stored already.
    virtual void add(const crypto::SecretBytes& bytes) = 0;
};

class MemorySecretStore final : public SecretStore {
  public:
    explicit MemorySecretStore(std::optional<crypto::SecretBytes> value = std::nullopt);

    std::optional<crypto::SecretBytes> load() override;
    void add(const crypto::SecretBytes& bytes) override;

    std::optional<crypto::SecretBytes> value() const;
    int addCount() const;

  private:
    mutable std::mutex mutex_;
    std::optional<crypto::SecretBytes> value_;
    int addCount_ = 0;
};

}  // namespace veltrimora
