#pragma once

// A secret in a file of its own, readable only by the user (mode 0600, in a 0700 folder), as SSH
// keeps its private keys: for sessions that have no keyring at all. The file is written once,
// atomically and never over an existing one, so two first launches agree on one key and a
// reader never sees half a key. Only a regular file of this user is read, never through a link
// and never more than a secret's size: whatever else has the file's name is refused, not read.

#include <cstddef>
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
    // A secret is a key: anything longer is not one, and is not read further.
    static constexpr std::size_t maxBytes = 4096;

    explicit FileSecretStore(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    // Nothing when the file does not exist; SecretFileError when it cannot be read, is not a
    // regular file of this user (a link, a pipe, a device, another user's) or is longer than
    // maxBytes. A file that others may read is closed to them first.
    std::optional<crypto::SecretBytes> load() override;
    // KeychainError(duplicateItem) when the file exists; SecretFileError when it cannot be made.
    void add(const crypto::SecretBytes& bytes) override;

    // What the user reads when the file holds no usable key, or not the one just written.
    static SecretFileError notAKey(const std::filesystem::path& file);
    static SecretFileError notReadBack(const std::filesystem::path& file);

  private:
    std::filesystem::path file_;
};

}  // namespace veltrimora
