#pragma once

// The one owner of the list of paired phones and of its file, "devices.json". Every change is
// written to disk before it becomes visible in memory; listeners hear of it after the lock is let
// go.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/bytes.hpp"

namespace veltrimora {

struct PairedDevice {
    std::string devPub;  // X25519 public key, unpadded base64url of 32 bytes
    std::string devId;   // key id of devPub
    std::string name;
    double pairedAt = 0;  // Unix seconds
    std::optional<std::string> token;
    std::optional<std::string> env;       // APNs devices only: "development" or "production"
    std::optional<std::string> platform;  // "fcm" for FCM devices, else nothing

    const std::string& id() const { return devId; }
    friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

class PairedDeviceStore {
  public:
    using ChangeHandler = std::function<void(const std::vector<PairedDevice>&)>;

    // "jp.pildu.veltrimora.mac/devices.json" in the user's data folder.
    static std::filesystem::path defaultFileURL();

    // Loads the file at once. Loading never fails: an unreadable file is left alone, an
    // undecodable one is moved aside (see movedAside), and either way the list starts empty.
    explicit PairedDeviceStore(std::filesystem::path fileURL);

    PairedDeviceStore(const PairedDeviceStore&) = delete;
    PairedDeviceStore& operator=(const PairedDeviceStore&) = delete;

    const std::filesystem::path& fileURL() const { return fileURL_; }
    // Where an undecodable file was moved at load.
    const std::optional<std::filesystem::path>& movedAside() const { return movedAside_; }
    // Called with the new list after every saved change, on the changing thread, without the
    // store's lock held.
    void setOnChange(ChangeHandler handler);

    std::vector<PairedDevice> devices() const;
    std::optional<PairedDevice> device(std::string_view devId) const;
    std::optional<PairedDevice> deviceWithToken(std::string_view token) const;
    std::vector<PairedDevice> devicesWithToken() const;

    // Each change below is saved before it is made; a failed save throws and changes nothing.

    // Adds, or replaces the device with the same devId; a re-paired device without a token keeps
    // its push registration.
    void add(const PairedDevice& device);
    // Gives the device the token (taking it from any other device). True when the device exists.
    bool setPushToken(std::string_view devId, const std::string& token,
                      std::optional<std::string> env, const std::optional<std::string>& platform);
    void clearPushToken(std::string_view devId);
    // Clears the token on every device that holds it; answers their devIds in list order.
    std::vector<std::string> dropToken(std::string_view token);
    // True when a device was removed.
    bool remove(std::string_view devId);

    // The reader and writer of the file's bytes, apart from the disk. The devices worth keeping
    // (key and id agree, push fields cleaned), or nothing when the bytes cannot be decoded (a
    // file to move aside).
    static std::optional<std::vector<PairedDevice>> decodeFile(const Bytes& bytes);
    // Pretty-printed, sorted keys, "/" unescaped; throws for text that is not UTF-8.
    static Bytes encodeFile(const std::vector<PairedDevice>& list);

  private:
    void load();
    void save(const std::vector<PairedDevice>& list) const;
    // Saves the changed copy under the held lock, publishes it, lets go of the lock and tells
    // the listener.
    void commit(std::unique_lock<std::mutex>& lock, std::vector<PairedDevice> changed);

    const std::filesystem::path fileURL_;
    std::optional<std::filesystem::path> movedAside_;
    mutable std::mutex mutex_;
    std::vector<PairedDevice> list_;
    ChangeHandler onChange_;
};

}  // namespace veltrimora
