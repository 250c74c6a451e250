#pragma once

// Turns the loosely shaped JSON that the hub program posts for a notification into the one
// payload sealed for every phone, cut to a byte budget that keeps the sealed message small enough
// for a push provider.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "e2e/e2e_json.hpp"
#include "e2e/e2e_push_payload.hpp"

namespace veltrimora::PushPayload {

// The payload's JSON, as the session seals it, must fit in this many bytes.
inline constexpr std::size_t maxBytes = 2400;
// Cuts aim this far below the budget, so that the ellipsis they add lands on it.
inline constexpr std::size_t cutMargin = 2397;
inline constexpr std::size_t maxCuts = 8;
// User-perceived characters.
inline constexpr std::size_t maxTitleCharacters = 120;
inline constexpr std::size_t maxComposedBodyCharacters = 400;

inline constexpr std::string_view defaultName = "NAVELIX";
inline constexpr std::string_view separator = " \u00B7 ";
inline constexpr std::string_view ellipsis = "\u2026";

// The title prefix for a kind; empty for none or an unknown kind.
std::string_view titlePrefix(const std::optional<std::string>& kind);

// The payload for a posted object (any JSON value; only an object yields more than defaults),
// fitted to the budget. The current time stands in for a missing or unusable "ts". Never throws.
E2EPushPayload build(const E2EJSON::Json& object, std::chrono::system_clock::time_point now);

// Shortens the payload until its JSON fits the budget: the body first, then the title, then
// drops "sid" and "machine"; at most maxCuts cuts.
void fit(E2EPushPayload& payload);

// The text shortened by at least `n` UTF-8 bytes at a character boundary, with an ellipsis
// after what is kept; empty when nothing would be kept.
std::string cutBytes(std::string_view text, std::size_t n);

}  // namespace veltrimora::PushPayload
