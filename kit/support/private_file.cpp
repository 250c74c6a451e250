/*
 * Writes files so that a target appears under its name only when complete, and reads or sets aside
 * existing ones. The writers make a temporary file, then hand its descriptor and name to one
 * shared routine that sets the mode, writes, optionally flushes, closes and renames, in that
 * order. Failures of the system calls on the writing side become exceptions carrying errno, while
 * reading and moving aside report them as values. Setting aside and creating without replacement
 * share one rename that refuses an existing name.
 */
#include "kit/support/private_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>

namespace veltrimora::PrivateFile {
namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Hands over the descriptor and forgets it, so that the destructor does not close the same
    // number a second time, when another thread may already have been given it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

}  // namespace

void ensureFolder(const fs::path& folder) {
    if (folder.empty()) return;
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return;
    // Parents come first, as mkdir makes one level only. The recursion ends at an existing folder
    // or, for a relative path such as "a/b", at the empty parent of "a".
    ensureFolder(folder.parent_path());
    // Another process may create the folder between the test above and this call, so EEXIST is no
    // failure.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        fail("cannot create folder", folder, errno);
    }
}

void ensurePrivateFolder(const fs::path& folder) {
    ensureFolder(folder);
    // The owner and mode are read and changed through one descriptor, so both calls concern the
    // same folder even if the path is renamed meanwhile.
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) fail("cannot open folder", folder, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail("cannot read the mode of", folder, errno);
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) == 0) return;
    // A folder with mode 0755 has 055 left under the mask 077 and becomes 0700; the owner's own
    // bits stay as they were.
    if (::fchmod(fd.get(), info.st_mode & 0700) != 0) fail("cannot set mode of", folder, errno);
}

namespace {

// Renames `from` to `to` unless `to` exists; the failure's errno (EEXIST when it exists), or 0.
int renameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int failure = errno;
    if (failure != EINVAL && failure != ENOSYS) return failure;
    // A file system without the no-replace rename: a hard link fails on an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // If the old name cannot be removed, the new one is taken away again, so that a failed move
    // does not leave the file under two names.
    if (::unlink(from.c_str()) == 0) return 0;
    failure = errno;
    ::unlink(to.c_str());
    return failure;
}

enum class Publish { replace, keepExisting };

// Fills the open temporary file, flushes it and renames it to the target; on failure the
// temporary is removed and the error thrown. With keepExisting an existing target stays and the
// answer is false.
bool fillAndPublish(FileDescriptor& fd, const fs::path& temporary, const fs::path& target,
                    const Bytes& bytes, bool flush, Publish publish = Publish::replace) {
    auto abandon = [&](const char* what) {
        // The error number is saved first because unlink may overwrite errno.
        int error = errno;
        ::unlink(temporary.c_str());
        fail(what, target, error);
    };
    // Sets exactly 0600, whatever the umask took away when the file was created.
    if (::fchmod(fd.get(), 0600) != 0) abandon("cannot set mode of");
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            abandon("cannot write");
        }
        // write may take fewer bytes than offered, so the loop goes on from where the last call
        // stopped.
        written += static_cast<std::size_t>(n);
    }
    // The flush must precede the rename, or a crash could leave the target's name on a file whose
    // contents never reached the disk.
    if (flush && ::fsync(fd.get()) != 0) abandon("cannot flush");
    if (::close(fd.release()) != 0) abandon("cannot close");
    if (publish == Publish::keepExisting) {
        const int failure = renameNoReplace(temporary, target);
        if (failure == 0) return true;
        // abandon reads the error from errno, which the fallback's later calls may have changed.
        errno = failure;
        if (failure != EEXIST) abandon("cannot create");
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) abandon("cannot replace");
    return true;
}

}  // namespace

void writeAtomically(const fs::path& target, const Bytes& bytes) {
    fs::path folder = target.parent_path();
    ensureFolder(folder);
    // For "config.json" the pattern is ".config.json.tmp-XXXXXX", and mkstemp writes the chosen
    // name into it, so it serves as the temporary's path below. Being in the target's folder keeps
    // the rename within one file system.
    std::string pattern = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    FileDescriptor fd(::mkstemp(pattern.data()));
    if (fd.get() < 0) fail("cannot create temporary file for", target, errno);
    fillAndPublish(fd, pattern, target, bytes, true);
}

bool createAtomically(const fs::path& target, const Bytes& bytes) {
    fs::path folder = target.parent_path();
    ensureFolder(folder);
    std::string pattern = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    FileDescriptor fd(::mkstemp(pattern.data()));
    if (fd.get() < 0) fail("cannot create temporary file for", target, errno);
    if (!fillAndPublish(fd, pattern, target, bytes, true, Publish::keepExisting)) return false;
    // The new name itself must survive a crash, as the key it names is handed out at once.
    FileDescriptor directory(
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) ::fsync(directory.get());
    return true;
}

void writeAtomically(const fs::path& target, const Bytes& bytes, const fs::path& temporary,
                     bool flush) {
    ensureFolder(target.parent_path());
    // A fresh file, never one left or planted under that name (nor what a link there points to).
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
        fail("cannot replace temporary file for", target, errno);
    FileDescriptor fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) fail("cannot create temporary file for", target, errno);
    fillAndPublish(fd, temporary, target, bytes, flush);
}

ReadResult read(const fs::path& file) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // Only ENOENT means missing, so that a caller does not mistake a file it may not open for
        // one that does not exist.
        return {errno == ENOENT ? ReadStatus::missing : ReadStatus::unreadable, {}};
    }
    Bytes bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {ReadStatus::unreadable, {}};
        }
        // Reading until 0 rather than asking for the size first also suits files under /proc,
        // which report a size of 0.
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return {ReadStatus::ok, std::move(bytes)};
}

fs::path brokenName(const fs::path& file, std::int64_t unixSeconds) {
    // Only the last extension moves to the end: "a.tar.gz" at 5 becomes "a.tar.broken-5.gz".
    return file.parent_path() / (file.stem().string() + ".broken-" + std::to_string(unixSeconds) +
                                 file.extension().string());
}

std::optional<fs::path> moveAside(const fs::path& file, std::int64_t unixSeconds,
                                  std::error_code& error) {
    fs::path aside = brokenName(file, unixSeconds);
    error.clear();
    // A second move of the same file name within one second meets the first one's name and fails
    // with EEXIST.
    const int failure = renameNoReplace(file, aside);
    if (failure == 0) return aside;
    error = std::error_code(failure, std::generic_category());
    return std::nullopt;
}

std::optional<fs::path> moveAside(const fs::path& file, std::int64_t unixSeconds) {
    std::error_code ignored;
    return moveAside(file, unixSeconds, ignored);
}

std::int64_t nowUnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace veltrimora::PrivateFile
