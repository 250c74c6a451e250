#pragma once

// The rules that clean a phone's push token, push platform and push environment wherever a token
// enters the system: registration, the device file, push targets. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace veltrimora::PushTokens {

inline constexpr std::string_view apns = "apns";
inline constexpr std::string_view fcm = "fcm";

// "fcm" only for exactly "fcm"; everything else, absence included, is "apns".
std::string normalizePlatform(const std::optional<std::string_view>& platform);

// "development" for exactly "development" or "sandbox"; everything else is "production".
std::string normalizeEnv(const std::optional<std::string_view>& env);

// The cleaned token (trimmed; lower-cased for APNs), or nothing when it breaks the rules of its
// platform: FCM 20-4096 bytes of [A-Za-z0-9:_-]; APNs an even 64-200 hex digits.
std::optional<std::string> normalizeToken(std::string_view token,
                                          const std::optional<std::string_view>& platform);

}  // namespace veltrimora::PushTokens
