#include "kit/api/file_secret_store.hpp"

#include <system_error>

#include "kit/support/private_file.hpp"

namespace veltrimora {

FileSecretStore::FileSecretStore(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<crypto::SecretBytes> FileSecretStore::load() {
    PrivateFile::ReadResult read = PrivateFile::read(file_);
    switch (read.status) {
        case PrivateFile::ReadStatus::missing:
            return std::nullopt;
        case PrivateFile::ReadStatus::unreadable:
            throw SecretFileError("ハブの鍵のファイル（" + file_.string() +
                                  "）が読めません。ファイルの持ち主と権限を確かめてください");
        case PrivateFile::ReadStatus::ok:
            break;
    }
    return crypto::SecretBytes(std::move(read.bytes));
}

void FileSecretStore::add(const crypto::SecretBytes& bytes) {
    Bytes plain(bytes.data(), bytes.data() + bytes.size());
    bool created = false;
    try {
        created = PrivateFile::createAtomically(file_, plain);
        crypto::wipe(plain.data(), plain.size());
    } catch (const std::system_error& error) {
        crypto::wipe(plain.data(), plain.size());
        throw SecretFileError("ハブの鍵のファイル（" + file_.string() + "）を作れません（" +
                              error.code().message() + "）");
    }
    if (!created) throw KeychainError(KeychainError::duplicateItem);
}

}  // namespace veltrimora
