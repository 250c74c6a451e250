#pragma once

// The user's own settings (the few values the desktop keeps between launches), one JSON object
// in $XDG_CONFIG_HOME/Veltrimora/settings.json. Reading never fails: a missing, unreadable or
// broken file reads as empty, so a bad file can never keep the application from starting.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "e2e/bytes.hpp"

namespace veltrimora {

class UserSettings final {
  public:
    // $XDG_CONFIG_HOME/Veltrimora/settings.json.
    static std::filesystem::path defaultFile();

    UserSettings();
    explicit UserSettings(std::filesystem::path file);
    UserSettings(const UserSettings&) = delete;
    UserSettings& operator=(const UserSettings&) = delete;

    const std::filesystem::path& file() const { return file_; }

    // The stored value, or nothing when the key is not there or the file cannot be used.
    std::optional<nlohmann::json> value(std::string_view key) const;
    // Nothing as well when the stored value has another type.
    std::optional<std::string> stringValue(std::string_view key) const;
    std::optional<bool> boolValue(std::string_view key) const;

    // Stores the value under the key and writes the whole file atomically (sorted keys, 0600 in
    // a 0700 folder). A file that exists but cannot be used is first moved aside as
    // "settings.broken-<seconds>.json" rather than overwritten. Throws std::system_error when
    // the file cannot be written (nothing changes then), E2EJSON::Error for invalid UTF-8.
    void setValue(std::string_view key, const nlohmann::json& value);

    // The reader of the file's bytes, apart from the disk: the object, or nothing when the bytes
    // are not JSON, nest deeper or hold more values than E2EJSON::decode takes, or are not an
    // object (a file that cannot be used).
    static std::optional<nlohmann::json> parse(const Bytes& bytes);

  private:
    const std::filesystem::path file_;
    std::mutex writeLock_;  // keeps two writers of this object from dropping each other's key
};

}  // namespace veltrimora
