/*
 * Reads and creates a file holding one secret, and words failures as Japanese messages that name
 * the path. load opens the file once and does its checks, the permission change and the reading on
 * that descriptor, so a file swapped in under the same name midway is not the one used. add leaves
 * creation to PrivateFile and reports an existing file as a duplicate. The store's only state is
 * the path, so load goes to the disk at every call.
 */
#include "kit/api/file_secret_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "kit/support/private_file.hpp"

namespace veltrimora {
namespace {

std::string named(const std::filesystem::path& file) {
    return "ハブの鍵のファイル（" + file.string() + "）";
}

// Closes the descriptor on return and on throw alike. Copying is deleted because two owners would
// close the same number twice; a negative value from a failed open is held but not closed.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

FileSecretStore::FileSecretStore(std::filesystem::path file) : file_(std::move(file)) {}

SecretFileError FileSecretStore::notAKey(const std::filesystem::path& file) {
    return SecretFileError(named(file) +
                           "はハブの鍵（32 バイト）ではありません。そのファイルを消すと新しい鍵で"
                           "起動します（端末はつなぎ直しになります）");
}

SecretFileError FileSecretStore::notReadBack(const std::filesystem::path& file) {
    return SecretFileError(named(file) + "に書いたハブの鍵が、そのままの形で読み戻せません");
}

std::optional<crypto::SecretBytes> FileSecretStore::load() {
    // No link is followed, and a pipe or device is opened without waiting for a writer.
    Descriptor fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        // Kept at once, since building the message below may change errno.
        const int error = errno;
        if (error == ENOENT) return std::nullopt;
        // With O_NOFOLLOW, a link as the last part of the path fails with ELOOP; links among the
        // parent folders are still followed.
        if (error == ELOOP) {
            throw SecretFileError(named(file_) +
                                  "がリンクです。リンクの先は読まないので、鍵そのものをこの場所に"
                                  "置くか、リンクを消してください（消すと新しい鍵で起動し、端末は"
                                  "つなぎ直しになります）");
        }
        throw SecretFileError(named(file_) + "が読めません（" + std::strerror(error) +
                              "）。ファイルの持ち主と権限を確かめてください");
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw SecretFileError(named(file_) +
                              "がふつうのファイルではありません。それを消すと新しい鍵で起動します"
                              "（端末はつなぎ直しになります）");
    }
    if (info.st_uid != ::geteuid()) {
        throw SecretFileError(named(file_) +
                              "の持ち主がほかのユーザーです。このユーザーのファイルにしてください");
    }
    // Left readable by others (copied from a backup, say): closed to them before it is used.
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
        throw SecretFileError(named(file_) + "をほかのユーザーから閉じられません（" +
                              std::strerror(errno) + "）");
    }
    // The extra byte reveals an oversized file: 4096 bytes leave one place free and pass, while a
    // 5000-byte file fills all 4097 and is refused. Shorter lengths, even 0, are returned without
    // comparing them with the 32 bytes the message names.
    Bytes bytes(maxBytes + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            crypto::wipe(bytes.data(), bytes.size());
            throw SecretFileError(named(file_) + "が読めません（" + std::strerror(error) + "）");
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > maxBytes) {
        crypto::wipe(bytes.data(), bytes.size());
        throw notAKey(file_);
    }
    crypto::SecretBytes secret(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(filled)));
    // The copy leaves the key in the read buffer too, so it is wiped here as on the two failing
    // paths above.
    crypto::wipe(bytes.data(), bytes.size());
    return secret;
}

void FileSecretStore::add(const crypto::SecretBytes& bytes) {
    Bytes plain(bytes.data(), bytes.data() + bytes.size());
    bool created = false;
    try {
        created = PrivateFile::createAtomically(file_, plain);
        crypto::wipe(plain.data(), plain.size());
    } catch (const std::system_error& error) {
        crypto::wipe(plain.data(), plain.size());
        throw SecretFileError(named(file_) + "を作れません（" + error.code().message() + "）");
    }
    // False means the file was already there, which callers can tell from a failed write by the
    // exception type.
    if (!created) throw KeychainError(KeychainError::duplicateItem);
}

}  // namespace veltrimora
