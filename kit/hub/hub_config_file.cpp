/*
 * Keeps the hub's JSON settings file usable and answers token and port lookups from it. ensure()
 * sorts the file into missing, current, wrong edition or broken, and puts new contents in place
 * through write(). The lookups go through read(), which checks the file's stamp on each call and
 * parses only when it differs from the cached one. write() clears that cache under the same lock.
 * The parsing and formatting functions are static and work on bytes alone.
 */
#include "kit/hub/hub_config_file.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "e2e/crypto.hpp"
#include "e2e/e2e_json.hpp"
#include "e2e/hex.hpp"
#include "kit/support/private_file.hpp"
#include "kit/support/xdg_paths.hpp"

namespace veltrimora {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t appTokenBytes = 32;

// The system call behind the crypto library's generator, used only when that library fails.
crypto::SecretBytes kernelRandomBytes(std::size_t count) {
    Bytes bytes(count);
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from `filled` until the buffer is full.
    while (filled < count) {
        ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(n);
    }
    return crypto::SecretBytes(std::move(bytes));
}

}  // namespace

bool HubConfigFile::Version::operator==(const Version& other) const {
    return mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec &&
           size == other.size && inode == other.inode && device == other.device;
}

fs::path HubConfigFile::defaultDirectory() {
    return xdgDataHome() / "Veltrimora" / "hub";
}

fs::path HubConfigFile::defaultURL() {
    return defaultDirectory() / "config.json";
}

HubConfigFile::HubConfigFile(fs::path url, UnixClock unixClock)
    : url_(std::move(url)),
      unixClock_(unixClock ? std::move(unixClock) : UnixClock(PrivateFile::nowUnixSeconds)) {}

HubConfigFile::EnsureResult HubConfigFile::ensure(const std::string& label,
                                                  const std::function<std::string()>& makeToken) {
    PrivateFile::ensureFolder(directory());
    std::error_code folderError;
    if (!fs::is_directory(directory(), folderError)) {
        // A plain file at this path makes is_directory answer false without an error, so
        // not_a_directory stands in; otherwise the exception would carry a success code.
        throw std::system_error(
            folderError ? folderError : std::make_error_code(std::errc::not_a_directory),
            "cannot create folder " + directory().string());
    }

    PrivateFile::ReadResult file = PrivateFile::read(url_);
    if (file.status == PrivateFile::ReadStatus::missing) {
        write(makeDefaults(label, makeToken));
        return EnsureResult::created();
    }

    std::optional<Json> object;
    // A file that exists but cannot be read leaves `object` empty and so takes the same way as one
    // that does not parse: it is moved aside below.
    if (file.status == PrivateFile::ReadStatus::ok) object = parseObject(file.bytes);
    if (object) {
        auto found = object->find("edition");
        // A missing or non-string edition counts as a wrong one. A file with port 5000 and another
        // edition keeps port 5000 and its token.
        if (found != object->end() && found->is_string() && *found == edition) {
            return EnsureResult::kept();
        }
        // Only the edition changes: the hub may keep settings of its own in the same object.
        (*object)["edition"] = edition;
        write(*object);
        return EnsureResult::fixedEdition();
    }

    // Keep the unusable file for the user, under a name with the time in it.
    std::error_code error;
    // The move comes before the new file is written: if it fails, the throw leaves the broken file
    // in its place instead of overwriting it.
    std::optional<fs::path> aside = PrivateFile::moveAside(url_, unixClock_(), error);
    if (!aside) {
        throw std::system_error(error, "cannot move aside the broken " + url_.string());
    }
    write(makeDefaults(label, makeToken));
    return EnsureResult::replacedBroken(*aside);
}

void HubConfigFile::write(const Json& object) {
    if (!object.is_object()) throw std::invalid_argument("the hub configuration must be an object");
    // fileBytes runs first, so an object that cannot be serialised throws before the file on disk
    // is touched.
    PrivateFile::writeAtomically(url_, fileBytes(object));
    // Even when the new file's stamp matches the old one, the next read parses it again.
    std::lock_guard guard(lock_);
    cached_.reset();
}

std::optional<HubConfigFile::Reading> HubConfigFile::read() const {
    struct stat st {};
    // The stamp is taken before the contents are read. If the file is replaced in between, the new
    // contents are cached under the old stamp, and the next call sees a mismatch and parses again.
    bool exists = ::stat(url_.c_str(), &st) == 0;

    std::lock_guard guard(lock_);
    if (!exists) {
        cached_.reset();
        return std::nullopt;
    }
    Version version{st.st_mtim, st.st_size, st.st_ino, st.st_dev};
    if (cached_ && cached_->version == version) return cached_->reading;

    Reading reading;
    PrivateFile::ReadResult file = PrivateFile::read(url_);
    if (file.status == PrivateFile::ReadStatus::ok) reading = parseReading(file.bytes);
    cached_ = Cached{version, reading};
    return reading;
}

std::optional<HubConfigFile::Json> HubConfigFile::parseObject(const Bytes& bytes) {
    // Read within the protocol reader's limits: a file nested without end, or one holding more
    // values than any configuration, would overflow the stack or grow to gigabytes when the
    // repair copies and pretty-prints it, so it counts as broken like any other.
    return E2EJSON::decodeObject(bytes);
}

HubConfigFile::Reading HubConfigFile::parseReading(const Bytes& bytes) {
    Reading reading;
    std::optional<Json> object = parseObject(bytes);
    if (!object) return reading;
    auto token = object->find("app_token");
    if (token != object->end() && token->is_string() &&
        !token->get_ref<const std::string&>().empty()) {
        reading.token = token->get<std::string>();
    }
    auto port = object->find("port");
    if (port != object->end() && port->is_number_integer()) {
        // The JSON library holds non-negative integers as unsigned and negative ones as signed.
        // 9223372036854775808, one above INT64_MAX, leaves the port absent instead of wrapping to
        // a negative number. The TCP range is not checked here: 70000 passes and is turned down in
        // port().
        if (port->is_number_unsigned()) {
            if (port->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
                reading.port = static_cast<std::int64_t>(port->get<std::uint64_t>());
            }
        } else {
            reading.port = port->get<std::int64_t>();
        }
    }
    return reading;
}

Bytes HubConfigFile::fileBytes(const Json& object) {
    // Keys sorted, "/" left alone; text that is not UTF-8 is refused rather than written broken.
    std::string text = object.dump(2, ' ', false, Json::error_handler_t::strict);
    text += '\n';
    return Bytes(text.begin(), text.end());
}

int HubConfigFile::port() const {
    std::optional<Reading> reading = read();
    // The range check also makes the narrowing to int lossless. A missing file, an absent port, 0
    // and 70000 all give 47810.
    if (reading && reading->port && *reading->port >= 1 && *reading->port <= 65535) {
        return static_cast<int>(*reading->port);
    }
    return defaultPort;
}

std::string HubConfigFile::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

std::optional<std::string> HubConfigFile::token() const {
    std::optional<Reading> reading = read();
    if (!reading) return std::nullopt;
    return reading->token;
}

HubConfigFile::Json HubConfigFile::makeDefaults(const std::string& label,
                                                const std::function<std::string()>& makeToken) {
    // Each inner pair starts with a string, so the library builds an object from this list, not an
    // array.
    return Json{{"edition", edition},
                {"port", defaultPort},
                {"app_token", makeToken()},
                {"label", label},
                {"push_forward_url", defaultPushForwardURL}};
}

std::string HubConfigFile::makeAppToken() {
    crypto::SecretBytes bytes;
    try {
        // Only the crypto library's own failure leads to the kernel fallback; if that fails too,
        // its system_error reaches the caller and no token is made. The 32 bytes become 64 hex
        // digits.
        bytes = crypto::SecretBytes(crypto::randomBytes(appTokenBytes));
    } catch (const crypto::Failure&) {
        bytes = kernelRandomBytes(appTokenBytes);
    }
    return Hex::encode(bytes.bytes());
}

}  // namespace veltrimora
