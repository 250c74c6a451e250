// The pieces of a hub launch that need no event loop: the port test, the child's PATH, its log
// file and the stop sequence.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "kit/hub/hub_process.hpp"

namespace veltrimora {

std::string HubProcess::Phase::name() const {
    switch (kind) {
        case Case::idle:
            return "idle";
        case Case::starting:
            return "starting";
        case Case::running:
            return "running";
        case Case::restarting:
            return "restarting";
        case Case::gaveUp:
            return "gaveUp";
        case Case::failed:
            return "failed";
        case Case::needsPython:
            return "needsPython";
        case Case::needsLicense:
            return "needsLicense";
        case Case::stopped:
            return "stopped";
    }
    return "idle";
}

bool HubProcess::isPortFree(int port, const std::string& host) {
    if (port < 1 || port > 65535) return true;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return true;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                 errno == EADDRINUSE;
    ::close(fd);
    return !taken;
}

std::string HubProcess::hubPATH(const std::optional<std::string>& inherited,
                                const std::string& home) {
    std::vector<std::string> folders = {home + "/.local/bin", "/opt/homebrew/bin", "/usr/local/bin",
                                        home + "/.kestrel/local"};
    std::vector<std::string> inheritedFolders;
    if (inherited) {
        std::size_t begin = 0;
        while (begin <= inherited->size()) {
            std::size_t end = inherited->find(':', begin);
            if (end == std::string::npos) end = inherited->size();
            if (end > begin) inheritedFolders.push_back(inherited->substr(begin, end - begin));
            begin = end + 1;
        }
    }
    if (inheritedFolders.empty()) inheritedFolders = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
    folders.insert(folders.end(), inheritedFolders.begin(), inheritedFolders.end());

    std::set<std::string> seen;
    std::string path;
    for (const std::string& folder : folders) {
        if (!seen.insert(folder).second) continue;
        if (!path.empty()) path += ':';
        path += folder;
    }
    return path;
}

bool HubProcess::terminate(SpawnedProcess& process, Seconds grace) {
    return process.stop(grace, killWait);
}

namespace {

// The log as it stands, when it is this user's own regular file with no other name and at most
// `limit` bytes: anything else there (a link, a FIFO, another user's file, a hard link to a file
// elsewhere) is never written through. Opened readable too, so that a cut reads it by this very
// descriptor and not by its name.
int openExistingLog(const std::filesystem::path& file, std::uint64_t limit) {
    // Without blocking, so that a FIFO planted there cannot hold the launch.
    const int fd =
        ::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        info.st_nlink == 1 && static_cast<std::uint64_t>(info.st_size) <= limit &&
        ::fcntl(fd, F_SETFL, O_APPEND) == 0) {
        return fd;
    }
    ::close(fd);
    return -1;
}

}  // namespace

std::optional<HubProcess::Log> HubProcess::openLog(const std::filesystem::path& file,
                                                   std::uint64_t limit) {
    int fd = openExistingLog(file, limit);
    if (fd < 0) {
        // A fresh file rather than a truncated one, so that an old hub still appending to the
        // old file cannot scribble into the new child's output. Whatever held the name goes
        // (a link itself, not what it points to), and the new file is made here or not at all.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::nullopt;
        fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    0600);
        if (fd < 0) return std::nullopt;
        ::fchmod(fd, 0600);
    }
    // Appending: the child's two streams and any older writer never overwrite each other.
    off_t end = ::lseek(fd, 0, SEEK_END);
    return Log{fd, end < 0 ? 0 : static_cast<std::uint64_t>(end)};
}

}  // namespace veltrimora
