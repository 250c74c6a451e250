#include "kit/hub/hub_log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace veltrimora {
namespace {

// Writes all of the bytes, going on after a short write or an interruption.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

HubLogFile::HubLogFile(std::filesystem::path file, int descriptor, std::uint64_t size,
                       std::uint64_t limit)
    : file_(std::move(file)), descriptor_(descriptor), size_(size), limit_(limit) {}

HubLogFile::~HubLogFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::uint64_t HubLogFile::append(std::string_view bytes) {
    if (descriptor_ < 0) return 0;
    // A failed write leaves the size unknown; counting the bytes keeps the bound on the safe side.
    writeAll(descriptor_, bytes);
    size_ += bytes.size();
    return size_ > limit_ ? cut() : 0;
}

std::uint64_t HubLogFile::cut() {
    // The last half and the byte before it, which tells whether the half begins a line.
    const std::uint64_t half = limit_ / 2;
    std::string kept(static_cast<std::size_t>(half) + 1, '\0');
    std::size_t got = 0;
    // Read through the log's own descriptor: whatever now bears its name is not read.
    struct stat info {};
    const off_t end = ::fstat(descriptor_, &info) == 0 ? info.st_size : 0;
    const bool before = end > static_cast<off_t>(half);
    const off_t from = before ? end - static_cast<off_t>(half) - 1 : 0;
    while (got < kept.size()) {
        const ssize_t n = ::pread(descriptor_, kept.data() + got, kept.size() - got,
                                  from + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    kept.resize(got);
    // From the first whole line on, unless the half is one line.
    if (const auto lf = kept.find('\n'); lf != std::string::npos && lf + 1 < kept.size()) {
        kept.erase(0, lf + 1);
    } else if (before && !kept.empty()) {
        kept.erase(0, 1);
    }

    const std::uint64_t sizeBefore = size_;
    const std::filesystem::path fresh = file_.string() + ".cut";
    // A fresh file made here, never one left or planted under that name (nor what a link there
    // points to). It stays open as the log once it bears the log's name, so the name is not
    // looked up again.
    int out = -1;
    if (::unlink(fresh.c_str()) == 0 || errno == ENOENT) {
        out = ::open(fresh.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                     0600);
    }
    bool replaced = false;
    if (out >= 0) {
        ::fchmod(out, 0600);
        replaced = writeAll(out, kept) && ::rename(fresh.c_str(), file_.c_str()) == 0;
        if (!replaced) {
            ::close(out);
            ::unlink(fresh.c_str());
        }
    }
    if (replaced) {
        ::close(descriptor_);
        descriptor_ = out;
        size_ = kept.size();
    } else if (::ftruncate(descriptor_, 0) == 0) {
        // Without room for the kept half, an empty log still keeps the bound.
        size_ = 0;
    } else {
        // A log that can be neither cut nor emptied takes no more output.
        ::close(descriptor_);
        descriptor_ = -1;
        size_ = 0;
    }
    return sizeBefore - size_;
}

}  // namespace veltrimora
