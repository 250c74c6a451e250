#pragma once

// The files through which other programs of the same user see the application's state and ask
// it for a pairing offer, all in one folder: "status.json", "pairing.json" while an offer
// stands, and "pairing_request", a trigger of any content that any program may create.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veltrimora {

namespace StateFiles {

inline constexpr std::string_view folderName = "Veltrimora";
inline constexpr std::string_view statusFile = "status.json";
inline constexpr std::string_view pairingFile = "pairing.json";
inline constexpr std::string_view pairingRequestFile = "pairing_request";

// $XDG_DATA_HOME/Veltrimora (by default ~/.local/share/Veltrimora), read afresh each call.
std::filesystem::path supportDirectory();

// An internet date-time in UTC with whole seconds: "2025-03-01T09:30:00Z".
std::string internetDateTime(std::chrono::system_clock::time_point date);
// The date as a relay phase names it: "2025-03-01 09:30:00 +0000".
std::string dateDescription(std::chrono::system_clock::time_point date);

// The object of "pairing.json".
nlohmann::json pairingObject(std::string_view code, std::chrono::system_clock::time_point expiresAt,
                             std::string_view link);

// The file text of an object: pretty-printed with sorted keys, every "/" written "\/", ending
// with a line feed. Nothing when it cannot be serialised (text that is not UTF-8).
std::optional<std::string> fileText(const nlohmann::json& object);

}  // namespace StateFiles

// Writes the object as StateFiles::fileText to "<target>.tmp" (0600, replacing an earlier one)
// and renames it over the target, so readers see the old file or the new one, whole. Every
// failure is ignored: nothing is written when the object cannot be serialised, and the target
// stays as it was when the write or the rename fails.
void writeJSONFileAtomically(const nlohmann::json& object, const std::filesystem::path& target);

}  // namespace veltrimora
