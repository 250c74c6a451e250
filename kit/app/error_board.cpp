/*
 * Stores problem texts in a map ordered by slot and joins those present into one summary. Since
 * set erases a slot rather than store an empty text, an empty map means there is no problem to
 * show. The static functions only build sentences and leave the board alone.
 */
#include "kit/app/error_board.hpp"

namespace veltrimora {

void ErrorBoard::set(Slot slot, std::optional<std::string> text) {
    if (!text || text->empty()) {
        texts_.erase(slot);
        return;
    }
    texts_[slot] = std::move(*text);
}

void ErrorBoard::clear(Slot slot) {
    texts_.erase(slot);
}

std::optional<std::string> ErrorBoard::text(Slot slot) const {
    auto found = texts_.find(slot);
    if (found == texts_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> ErrorBoard::summary() const {
    if (texts_.empty()) return std::nullopt;
    std::string joined;
    for (const auto& [slot, text] : texts_) {  // the map keeps slot order
        // The line feed goes before each text but the first: with only lan and push present, lan
        // adds its text bare, then push adds a line feed and its own.
        if (slot != texts_.begin()->first) joined += '\n';
        joined += text;
    }
    return joined;
}

std::string ErrorBoard::identityText(std::string_view errorDescription) {
    return "ハブの鍵を鍵束から読めませんでした: " + std::string(errorDescription);
}

std::string ErrorBoard::identityFileText(std::string_view errorDescription) {
    return "ハブの鍵をファイルから読めませんでした: " + std::string(errorDescription);
}

std::string ErrorBoard::devicesFileText(const std::filesystem::path& movedAsideFile) {
    return "つないだ端末の一覧が読めなかったので脇へ移しました（" +
           movedAsideFile.filename().string() + "）";
}

std::string ErrorBoard::pushText(std::string_view listenProblemMessage) {
    return "通知の口（127.0.0.1:47901）を開けません: " + std::string(listenProblemMessage);
}

std::string ErrorBoard::devicesText(std::string_view errorDescription) {
    return "外せませんでした: " + std::string(errorDescription);
}

std::string ErrorBoard::loginItemText(bool on, std::string_view errorDescription) {
    // Either verb stem is completed by the same negative ending.
    return std::string("ログイン項目を") + (on ? "入れ" : "外せ") +
           "ませんでした: " + std::string(errorDescription);
}

}  // namespace veltrimora
