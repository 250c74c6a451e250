#include "kit/api/push_tokens.hpp"

#include "e2e/ascii.hpp"

namespace veltrimora::PushTokens {
namespace {

// Tab and the Unicode space separators (category Zs), as UTF-8. Line breaks are deliberately not
// here: a token with a line break is refused rather than repaired.
constexpr std::string_view kBlanks[] = {
    "\t",           " ",
    "\xC2\xA0",     "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xAF",
    "\xE2\x81\x9F", "\xE3\x80\x80",
};

std::string_view trimBlanks(std::string_view text) {
    for (bool trimmed = true; trimmed && !text.empty();) {
        trimmed = false;
        for (std::string_view blank : kBlanks) {
            if (text.starts_with(blank)) {
                text.remove_prefix(blank.size());
                trimmed = true;
            }
            if (text.ends_with(blank)) {
                text.remove_suffix(blank.size());
                trimmed = true;
            }
        }
    }
    return text;
}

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
    std::string cleaned(trimBlanks(token));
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
