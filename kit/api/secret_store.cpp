#include "kit/api/secret_store.hpp"

namespace veltrimora {

std::string KeychainError::message(std::int32_t status) {
    switch (status) {
        case internalComponent:
            return "鍵束のサービスがうまく動いていません";
        case notAvailable:
            return "鍵束のサービス（GNOME Keyring などの Secret Service）が見つかりません。"
                   "入れて動かしてから、もう一度開いてください";
        case duplicateItem:
            return "同じ項目がすでに鍵束にあります";
        case itemNotFound:
            return "鍵束に項目が見つかりません";
        case noDefaultKeychain:
            return "既定の鍵束がありません。鍵束のアプリで既定の鍵束を作ってください";
        case interactionNotAllowed:
            return "鍵束が閉じていて開けません。鍵束を開いてから、もう一度開いてください";
        case decode:
            return "鍵束の項目が読めません";
        default:
            return {};
    }
}

KeychainError::KeychainError(std::int32_t status, std::string detail)
    : status_(status),
      description_("鍵束のエラー " + std::to_string(status) + " " + message(status)) {
    if (!detail.empty()) description_ += "（" + detail + "）";
}

MemorySecretStore::MemorySecretStore(std::optional<crypto::SecretBytes> value)
    : value_(std::move(value)) {}

std::optional<crypto::SecretBytes> MemorySecretStore::load() {
    std::lock_guard lock(mutex_);
    return value_;
}

void MemorySecretStore::add(const crypto::SecretBytes& bytes) {
    std::lock_guard lock(mutex_);
    if (value_) throw KeychainError(KeychainError::duplicateItem);
    value_ = bytes;
    ++addCount_;
}

std::optional<crypto::SecretBytes> MemorySecretStore::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

int MemorySecretStore::addCount() const {
    std::lock_guard lock(mutex_);
    return addCount_;
}

}  // namespace veltrimora
