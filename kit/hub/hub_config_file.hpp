#pragma once

// The hub program's "config.json": created from defaults before each hub start, repaired when
// broken, and read (through a cache keyed by the file's modification) for the hub's loopback
// address and bearer token on every forwarded request.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "e2e/bytes.hpp"

namespace veltrimora {

class HubConfigFile final {
  public:
    using Json = nlohmann::json;
    using UnixClock = std::function<std::int64_t()>;

    struct EnsureResult {
        enum class Case { replacedBroken, created, kept, fixedEdition };
        Case kind;
        std::filesystem::path movedTo;  // only for replacedBroken

        static EnsureResult replacedBroken(std::filesystem::path movedTo) {
            return {Case::replacedBroken, std::move(movedTo)};
        }
        static EnsureResult created() { return {Case::created, {}}; }
        static EnsureResult kept() { return {Case::kept, {}}; }
        static EnsureResult fixedEdition() { return {Case::fixedEdition, {}}; }
        friend bool operator==(const EnsureResult&, const EnsureResult&) = default;
    };

    // What the readers take from the file; each field absent when missing or of the wrong type.
    struct Reading {
        std::optional<std::string> token;
        std::optional<std::int64_t> port;
        friend bool operator==(const Reading&, const Reading&) = default;
    };

    static constexpr int defaultPort = 47810;
    static constexpr std::string_view defaultPushForwardURL = "http://127.0.0.1:47901/push";
    static constexpr std::string_view edition = "public";

    // "Veltrimora/hub" in the user's data folder, and "config.json" in it.
    static std::filesystem::path defaultDirectory();
    static std::filesystem::path defaultURL();

    // Touches no file. The clock names moved-aside files; tests pass a fixed one.
    explicit HubConfigFile(std::filesystem::path url, UnixClock unixClock = {});

    HubConfigFile(const HubConfigFile&) = delete;
    HubConfigFile& operator=(const HubConfigFile&) = delete;

    const std::filesystem::path& url() const { return url_; }
    std::filesystem::path directory() const { return url_.parent_path(); }

    // Makes sure the folder exists (0700) and the file is a JSON object of this edition.
    // Throws std::system_error for file system failures and nlohmann::json::exception when the
    // object cannot be serialised; a broken file is moved aside, never deleted.
    EnsureResult ensure(const std::string& label, const std::function<std::string()>& makeToken);

    // Replaces the file atomically (0600) with the object, pretty-printed with sorted keys.
    void write(const Json& object);

    // The cached view of the file: absent when the file does not exist; a file that cannot
    // be read or parsed gives a reading with both fields absent. Never throws; any thread.
    std::optional<Reading> read() const;

    // "http://127.0.0.1:" + the configured port when it is 1...65535, else the default port.
    std::string baseURL() const;
    std::optional<std::string> token() const;
    int port() const;

    // The readers of the file's bytes, apart from the disk. The object, or nothing when the
    // bytes are not JSON, nest deeper or hold more values than E2EJSON::decode takes, or are
    // not an object (a broken file).
    static std::optional<Json> parseObject(const Bytes& bytes);
    // Token and port as read() gives them; both absent for a broken file.
    static Reading parseReading(const Bytes& bytes);
    // What write() puts in the file for the object.
    static Bytes fileBytes(const Json& object);

    static Json makeDefaults(const std::string& label,
                             const std::function<std::string()>& makeToken);
    // 64 lower-case hex characters from the secure random source.
    static std::string makeAppToken();

  private:
    // Identifies one version of the file: an atomic replace gives a new inode, and the size
    // catches rewrites that land within one tick of the file system's coarse clock.
    struct Version {
        std::timespec mtime;
        off_t size;
        ino_t inode;
        dev_t device;
        bool operator==(const Version& other) const;
    };
    struct Cached {
        Version version;
        Reading reading;
    };

    std::filesystem::path url_;
    UnixClock unixClock_;
    mutable std::mutex lock_;  // guards cached_ only
    mutable std::optional<Cached> cached_;
};

}  // namespace veltrimora
