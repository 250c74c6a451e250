#include "kit/api/secret_store.hpp"

namespace veltrimora {

std::string KeychainError::message(std::int32_t status) {
    // Each text names the cause and what a Linux user does about it. The desktop's keyring
    // application is "パスワードと鍵" on GNOME and KWalletManager on KDE.
    switch (status) {
        case internalComponent:
            return "鍵束のサービスがうまく動いていません。ログインし直してから、もう一度開いてくだ"
                   "さい";
        case notAvailable:
            return "鍵束のサービス（Secret Service）がありません。gnome-keyring か KWallet を"
                   "入れてログインし直してから、もう一度開いてください";
        case authFailed:
            return "鍵束のサービスが鍵の読み書きを断りました。鍵束のアプリ（「パスワードと鍵」や "
                   "KWalletManager）でこのアプリに許可してから、もう一度開いてください";
        case duplicateItem:
            return "同じ項目がすでに鍵束にあります";
        case itemNotFound:
            return "鍵束に項目が見つかりません";
        case noDefaultKeychain:
            return "既定の鍵束がありません。作られるとそのままハブを起こすので、鍵束のアプリ"
                   "（「パスワードと鍵」や KWalletManager）でログインの鍵束を作ってください";
        case interactionNotAllowed:
            return "鍵束がロックされています。解除されるとそのままハブを起こすので、鍵束のアプリ"
                   "（「パスワードと鍵」や KWalletManager）でログインの鍵束のロックを解除して"
                   "ください";
        case userCanceled:
            return "鍵束を作る画面が閉じられたので、ハブの鍵を置けません。鍵束のアプリ"
                   "（「パスワードと鍵」や KWalletManager）で既定の鍵束を作るか、もう一度開いて"
                   "鍵束のパスワードを決めてください";
        case noPrompt:
            return "鍵束を作る画面を出せません";
        case decode:
            return "鍵束の項目が読めません";
        default:
            return {};
    }
}

bool KeychainError::mayPass() const {
    return status_ == interactionNotAllowed || status_ == userCanceled ||
           status_ == noDefaultKeychain;
}

KeychainError::KeychainError(std::int32_t status, std::string detail)
    : status_(status), description_(message(status)) {
    // The status is this program's own code for the kind of failure; the user is told the
    // cause in words, never a number that means nothing on this desktop.
    if (description_.empty()) description_ = "鍵束のサービスが思わぬ答えを返しました";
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
