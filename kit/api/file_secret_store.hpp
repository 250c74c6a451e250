#pragma once

// A secret in a file of its own, readable only by the user (mode 0600, in a 0700 folder), as SSH
// keeps its private keys: for sessions that have no keyring at all. The file is written once,
// atomically and never over an existing one, so two first launches agree on one key and a
// reader never sees half a key.

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "kit/api/secret_store.hpp"

namespace veltrimora {

// The file could not be read or written; the text names the file and tells what to do.
class SecretFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class FileSecretStore final : public SecretStore {
  public:
    explicit FileSecretStore(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    // Nothing when the file does not exist; SecretFileError when it cannot be read.
    std::optional<crypto::SecretBytes> load() override;
    // KeychainError(duplicateItem) when the file exists; SecretFileError when it cannot be made.
    void add(const crypto::SecretBytes& bytes) override;

  private:
    std::filesystem::path file_;
};

}  // namespace veltrimora
