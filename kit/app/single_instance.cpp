/*
 * Takes an exclusive flock on a per-user file, and ranks running copies by age so that a launch
 * can choose one to hand over to. The lock lives as long as the open descriptor, so success passes
 * that descriptor to the caller, while the failing paths close it.
 */
#include "kit/app/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "kit/app/state_files.hpp"
#include "kit/support/private_file.hpp"

namespace veltrimora::SingleInstance {

std::filesystem::path lockURL() {
    return StateFiles::supportDirectory() / "app.lock";
}

LockResult lock(const std::filesystem::path& at, Seconds timeout,
                std::chrono::milliseconds retryInterval) {
    try {
        // A data folder made open to others by an older copy or by hand is closed again here,
        // at every launch: it holds the pairing offer and the state of the hub.
        PrivateFile::ensurePrivateFolder(at.parent_path());
    } catch (const std::exception&) {
        // The open below decides.
    }
    int fd = ::open(at.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return LockResult::unavailable();

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockResult::acquired(fd);
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            ::close(fd);
            return LockResult::unavailable();
        }
        // Checked after an attempt, so even a zero timeout tries once. With 0.25 s and a 100 ms
        // interval, tries fall near 0, 100, 200 and 300 ms, and the last gives up.
        if (Clock::now() >= deadline) {
            ::close(fd);
            return LockResult::heldByAnother();
        }
        std::this_thread::sleep_for(retryInterval);
    }
}

bool ranksBefore(const Instance& a, const Instance& b) {
    if (a.launchDate && !b.launchDate) return true;
    if (a.launchDate && b.launchDate && *a.launchDate != *b.launchDate) {
        return *a.launchDate < *b.launchDate;
    }
    // Equal dates or two missing ones are settled by process id; what remains is an undated a
    // against a dated b.
    if (a.launchDate.has_value() == b.launchDate.has_value()) return a.pid < b.pid;
    return false;
}

std::optional<Instance> olderInstance(const Instance& me, const std::vector<Instance>& others) {
    std::optional<Instance> choice;
    for (const Instance& other : others) {
        if (other.pid == me.pid || !ranksBefore(other, me)) continue;
        // If others dated 10:02 and 10:00 both precede me, the second replaces the first.
        if (!choice || ranksBefore(other, *choice)) choice = other;
    }
    return choice;
}

}  // namespace veltrimora::SingleInstance
