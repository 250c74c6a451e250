#include "kit/support/user_settings.hpp"

#include <cerrno>
#include <system_error>

#include "e2e/e2e_json.hpp"
#include "kit/support/private_file.hpp"
#include "kit/support/xdg_paths.hpp"

namespace veltrimora {
namespace {

using Json = nlohmann::json;

// The file's object, or nothing when the file is missing, unreadable, not JSON or not an object.
struct Loaded {
    PrivateFile::ReadStatus status;
    std::optional<Json> object;
};

Loaded load(const std::filesystem::path& file) {
    PrivateFile::ReadResult read = PrivateFile::read(file);
    if (read.status != PrivateFile::ReadStatus::ok) return {read.status, std::nullopt};
    return {read.status, UserSettings::parse(read.bytes)};
}

}  // namespace

std::filesystem::path UserSettings::defaultFile() {
    return xdgConfigHome() / "Veltrimora" / "settings.json";
}

UserSettings::UserSettings() : UserSettings(defaultFile()) {}

UserSettings::UserSettings(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<Json> UserSettings::parse(const Bytes& bytes) {
    // Within the protocol reader's limits: a value nested without end would overflow the stack
    // when it is copied out, at every launch, so such a file cannot be used like any other.
    return E2EJSON::decodeObject(bytes);
}

std::optional<Json> UserSettings::value(std::string_view key) const {
    Loaded loaded = load(file_);
    if (!loaded.object) return std::nullopt;
    auto found = loaded.object->find(key);
    if (found == loaded.object->end()) return std::nullopt;
    return *found;
}

std::optional<std::string> UserSettings::stringValue(std::string_view key) const {
    std::optional<Json> stored = value(key);
    if (!stored || !stored->is_string()) return std::nullopt;
    return stored->get<std::string>();
}

std::optional<bool> UserSettings::boolValue(std::string_view key) const {
    std::optional<Json> stored = value(key);
    if (!stored || !stored->is_boolean()) return std::nullopt;
    return stored->get<bool>();
}

void UserSettings::setValue(std::string_view key, const Json& value) {
    std::lock_guard lock(writeLock_);
    Loaded loaded = load(file_);
    Json object = loaded.object.value_or(Json::object());
    object[std::string(key)] = value;
    // Encode before touching the file, so a value that cannot be written changes nothing.
    Bytes bytes = E2EJSON::encode(object);
    if (loaded.status != PrivateFile::ReadStatus::missing && !loaded.object) {
        if (!PrivateFile::moveAside(file_, PrivateFile::nowUnixSeconds())) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot move aside " + file_.string());
        }
    }
    PrivateFile::writeAtomically(file_, bytes);
}

}  // namespace veltrimora
