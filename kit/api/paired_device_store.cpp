/*
 * Keeps the paired devices in a vector mirrored by a JSON file. Construction reads the file
 * through decodeFile, which drops entries whose key and id disagree and normalises the push fields
 * of the rest. Each device change takes the mutex, edits a copy of the list and hands copy and
 * lock to commit, which saves, swaps the list in, unlocks and then calls the handler. Lookups hold
 * the same mutex and return copies, so callers never hold references into the list.
 */
#include "kit/api/paired_device_store.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "e2e/base64url.hpp"
#include "e2e/key_id.hpp"
#include "kit/api/push_tokens.hpp"
#include "kit/support/private_file.hpp"
#include "kit/support/xdg_paths.hpp"

namespace veltrimora {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Thrown by the decoding helpers and caught in decodeFile, so one malformed field in one device
// rejects the whole file.
struct DecodeError {};

std::string requiredString(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) throw DecodeError{};
    return it->get<std::string>();
}

// Absent and null both mean none; any other type is a broken file.
std::optional<std::string> optionalString(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw DecodeError{};
    return it->get<std::string>();
}

PairedDevice decodeDevice(const Json& object) {
    if (!object.is_object()) throw DecodeError{};
    PairedDevice device;
    device.devPub = requiredString(object, "devPub");
    device.devId = requiredString(object, "devId");
    device.name = requiredString(object, "name");
    auto pairedAt = object.find("pairedAt");
    // is_number takes integers too, so 1700000000 and 1700000000.5 both load.
    if (pairedAt == object.end() || !pairedAt->is_number()) throw DecodeError{};
    device.pairedAt = pairedAt->get<double>();
    device.token = optionalString(object, "token");
    device.env = optionalString(object, "env");
    device.platform = optionalString(object, "platform");
    return device;
}

std::vector<PairedDevice> decodeDevices(const Bytes& bytes) {
    // With exceptions off, broken JSON comes back as a discarded value, which is not an object;
    // syntax errors thus end in the same DecodeError as a wrong root.
    Json root = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (!root.is_object()) throw DecodeError{};
    auto devices = root.find("devices");
    if (devices == root.end() || !devices->is_array()) throw DecodeError{};
    std::vector<PairedDevice> list;
    for (const Json& object : *devices)
        list.push_back(decodeDevice(object));
    return list;
}

// Recomputes the id from the decoded key; text that does not decode, or a length other than 32
// bytes, counts as a mismatch.
bool keyMatchesId(const PairedDevice& device) {
    auto raw = Base64URL::decode(device.devPub);
    return raw && raw->size() == 32 && KeyId::of(*raw) == device.devId;
}

void clearPush(PairedDevice& device) {
    device.token.reset();
    device.env.reset();
    device.platform.reset();
}

// Whatever an older or hand-edited file holds, a kept device leaves here with a clean token or
// none, and env/platform consistent with its kind.
void normalisePush(PairedDevice& device) {
    // An env or platform without a token is cleared as well, so the three fields go together.
    if (!device.token) return clearPush(device);
    // An empty optional equals no value, so a missing platform, like any unknown one, is handled
    // as APNs.
    bool isFcm = device.platform == PushTokens::fcm;
    auto token =
        PushTokens::normalizeToken(*device.token, isFcm ? PushTokens::fcm : PushTokens::apns);
    if (!token) return clearPush(device);
    device.token = std::move(*token);
    if (isFcm) {
        device.platform = std::string(PushTokens::fcm);
        device.env.reset();
    } else {
        device.platform.reset();
        device.env = PushTokens::normalizeEnv(device.env);
    }
}

Json encodeDevice(const PairedDevice& device) {
    Json object = {
        {"devPub", device.devPub},
        {"devId", device.devId},
        {"name", device.name},
        {"pairedAt", device.pairedAt},
    };
    // Empty fields are left out rather than written as null; optionalString reads both as none.
    if (device.token) object["token"] = *device.token;
    if (device.env) object["env"] = *device.env;
    if (device.platform) object["platform"] = *device.platform;
    return object;
}

// The iterator points into the list passed in, so it holds only until that vector grows or is
// moved.
std::vector<PairedDevice>::iterator findDevice(std::vector<PairedDevice>& list,
                                               std::string_view devId) {
    return std::find_if(list.begin(), list.end(),
                        [&](const PairedDevice& d) { return d.devId == devId; });
}

}  // namespace

fs::path PairedDeviceStore::defaultFileURL() {
    return xdgDataHome() / "jp.pildu.veltrimora.mac" / "devices.json";
}

PairedDeviceStore::PairedDeviceStore(fs::path fileURL) : fileURL_(std::move(fileURL)) {
    load();
}

// Called only from the constructor, before another thread can know the object, so it touches the
// list without the lock.
void PairedDeviceStore::load() {
    auto read = PrivateFile::read(fileURL_);
    if (read.status != PrivateFile::ReadStatus::ok) return;  // left where it is
    std::optional<std::vector<PairedDevice>> decoded = decodeFile(read.bytes);
    if (!decoded) {
        // A later save writes to this same path, so moving the file away first keeps its contents
        // from being replaced.
        movedAside_ = PrivateFile::moveAside(fileURL_, PrivateFile::nowUnixSeconds());
        return;
    }
    list_ = std::move(*decoded);
}

std::optional<std::vector<PairedDevice>> PairedDeviceStore::decodeFile(const Bytes& bytes) {
    std::vector<PairedDevice> decoded;
    try {
        decoded = decodeDevices(bytes);
    } catch (const DecodeError&) {
        return std::nullopt;
    }
    std::vector<PairedDevice> kept;
    for (PairedDevice& device : decoded) {
        // A mismatch costs only that entry: three devices with one bad id load as two. If none is
        // left, the result is an empty list, not nullopt, and the file stays in place.
        if (!keyMatchesId(device)) continue;
        normalisePush(device);
        kept.push_back(std::move(device));
    }
    return kept;
}

Bytes PairedDeviceStore::encodeFile(const std::vector<PairedDevice>& list) {
    Json devices = Json::array();
    for (const PairedDevice& device : list)
        devices.push_back(encodeDevice(device));
    Json root = {{"devices", std::move(devices)}};
    // Keys come out sorted and "/" unescaped; invalid UTF-8 throws rather than being written.
    std::string text = root.dump(2, ' ', false, Json::error_handler_t::strict);
    return Bytes(text.begin(), text.end());
}

void PairedDeviceStore::save(const std::vector<PairedDevice>& list) const {
    // encodeFile runs first, so text it refuses throws before the file is touched.
    PrivateFile::writeAtomically(fileURL_, encodeFile(list));
}

// The lock must have been held since the caller copied the list; otherwise a change made in
// between would be overwritten.
void PairedDeviceStore::commit(std::unique_lock<std::mutex>& lock,
                               std::vector<PairedDevice> changed) {
    save(changed);  // throws with the list untouched
    list_ = std::move(changed);
    // Both copies are taken under the lock, because another thread may change the list or the
    // handler once it is released.
    std::vector<PairedDevice> published = list_;
    ChangeHandler handler = onChange_;
    // The mutex is not recursive, so a handler that calls back into the store would deadlock if it
    // were still held.
    lock.unlock();
    if (handler) handler(published);
}

void PairedDeviceStore::setOnChange(ChangeHandler handler) {
    std::lock_guard lock(mutex_);
    onChange_ = std::move(handler);
}

std::vector<PairedDevice> PairedDeviceStore::devices() const {
    std::lock_guard lock(mutex_);
    return list_;
}

std::optional<PairedDevice> PairedDeviceStore::device(std::string_view devId) const {
    std::lock_guard lock(mutex_);
    for (const PairedDevice& d : list_) {
        if (d.devId == devId) return d;
    }
    return std::nullopt;
}

std::optional<PairedDevice> PairedDeviceStore::deviceWithToken(std::string_view token) const {
    std::lock_guard lock(mutex_);
    for (const PairedDevice& d : list_) {
        // A device without a token holds an empty optional, which never equals the argument, even
        // an empty string.
        if (d.token == token) return d;
    }
    return std::nullopt;
}

std::vector<PairedDevice> PairedDeviceStore::devicesWithToken() const {
    std::lock_guard lock(mutex_);
    std::vector<PairedDevice> out;
    for (const PairedDevice& d : list_) {
        if (d.token) out.push_back(d);
    }
    return out;
}

void PairedDeviceStore::add(const PairedDevice& device) {
    std::unique_lock lock(mutex_);
    std::vector<PairedDevice> copy = list_;
    // A new device goes to the end, while a known one keeps its position.
    auto found = findDevice(copy, device.devId);
    if (found == copy.end()) {
        copy.push_back(device);
    } else if (device.token) {
        *found = device;
    } else {
        // Pairing again must not lose the phone's push registration.
        PairedDevice replacement = device;
        replacement.token = found->token;
        replacement.env = found->env;
        replacement.platform = found->platform;
        *found = std::move(replacement);
    }
    commit(lock, std::move(copy));
}

bool PairedDeviceStore::setPushToken(std::string_view devId, const std::string& token,
                                     std::optional<std::string> env,
                                     const std::optional<std::string>& platform) {
    bool isFcm = platform == PushTokens::fcm;
    // Reset before the comparison below, so repeating an FCM registration with an env does not
    // look like a change.
    if (isFcm) env.reset();

    std::unique_lock lock(mutex_);
    std::vector<PairedDevice> copy = list_;
    auto found = findDevice(copy, devId);
    // Leaves before the sweep, so an unknown id takes no token away from another device.
    if (found == copy.end()) return false;

    bool changed = false;
    // A token belongs to one device only.
    for (auto it = copy.begin(); it != copy.end(); ++it) {
        // If A holds "t1" and B registers "t1", A is cleared here and B set below, with one save
        // and one handler call for both.
        if (it != found && it->token == token) {
            clearPush(*it);
            changed = true;
        }
    }
    bool storedIsFcm = found->platform == PushTokens::fcm;
    // Compares the kind, not the platform text; repeating the same token, env and kind neither
    // writes the file nor calls the handler.
    if (found->token != token || found->env != env || storedIsFcm != isFcm) {
        found->token = token;
        found->env = std::move(env);
        found->platform = isFcm ? std::optional<std::string>(PushTokens::fcm) : std::nullopt;
        changed = true;
    }
    if (changed) commit(lock, std::move(copy));
    return true;
}

void PairedDeviceStore::clearPushToken(std::string_view devId) {
    std::unique_lock lock(mutex_);
    std::vector<PairedDevice> copy = list_;
    auto found = findDevice(copy, devId);
    // Nothing to clear means no save and no handler call.
    if (found == copy.end() || !found->token) return;
    clearPush(*found);
    commit(lock, std::move(copy));
}

std::vector<std::string> PairedDeviceStore::dropToken(std::string_view token) {
    std::unique_lock lock(mutex_);
    std::vector<PairedDevice> copy = list_;
    std::vector<std::string> dropped;
    for (PairedDevice& d : copy) {
        if (d.token == token) {
            clearPush(d);
            // Ids are copied out here because the edited list is moved into commit before they are
            // returned.
            dropped.push_back(d.devId);
        }
    }
    if (!dropped.empty()) commit(lock, std::move(copy));
    return dropped;
}

bool PairedDeviceStore::remove(std::string_view devId) {
    std::unique_lock lock(mutex_);
    std::vector<PairedDevice> copy = list_;
    // Erases every entry with the id, so one repeated in a loaded file goes in a single call.
    auto removed = std::erase_if(copy, [&](const PairedDevice& d) { return d.devId == devId; });
    if (removed == 0) return false;
    commit(lock, std::move(copy));
    return true;
}

}  // namespace veltrimora
