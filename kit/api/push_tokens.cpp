#include "kit/api/push_tokens.hpp"

#include "e2e/ascii.hpp"
#include "kit/support/unicode_text.hpp"

namespace veltrimora::PushTokens {
namespace {

bool isFcmCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == ':' || c == '_';
}

bool isLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

std::string normalizePlatform(const std::optional<std::string_view>& platform) {
    return std::string(platform && *platform == fcm ? fcm : apns);
}

std::string normalizeEnv(const std::optional<std::string_view>& env) {
    if (env && (*env == "development" || *env == "sandbox")) return "development";
    return "production";
}

std::optional<std::string> normalizeToken(std::string_view token,
                                          const std::optional<std::string_view>& platform) {
    // Line breaks are not trimmed: a token with a line break is refused rather than repaired.
    std::string cleaned = UnicodeText::trimHorizontalSpace(token);
    if (normalizePlatform(platform) == fcm) {
        if (cleaned.size() < 20 || cleaned.size() > 4096) return std::nullopt;
        for (char c : cleaned) {
            if (!isFcmCharacter(c)) return std::nullopt;
        }
        return cleaned;
    }
    // ASCII lower-casing suffices: any other byte fails the hex check below anyway.
    cleaned = asciiLower(cleaned);
    if (cleaned.size() < 64 || cleaned.size() > 200 || cleaned.size() % 2 != 0) return std::nullopt;
    for (char c : cleaned) {
        if (!isLowerHex(c)) return std::nullopt;
    }
    return cleaned;
}

}  // namespace veltrimora::PushTokens
