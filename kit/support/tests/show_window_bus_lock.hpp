#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace veltrimora::testing_support {

// Held by every test that sends or listens for the application's show-window signal. The tests of
// one run share one session bus, and each such signal reaches every listener on it: a test that
// sends twenty would both add to another test's count and use up its listener's allowance. Tests
// of other programs on the same bus wait for each other through this lock, released at exit.
class ShowWindowBusLock {
  public:
    ShowWindowBusLock() {
        const auto path = std::filesystem::temp_directory_path() /
                          ("veltrimora-show-window-" + std::to_string(::getuid()) + ".lock");
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~ShowWindowBusLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    ShowWindowBusLock(const ShowWindowBusLock&) = delete;
    ShowWindowBusLock& operator=(const ShowWindowBusLock&) = delete;

  private:
    int fd_ = -1;
};

}  // namespace veltrimora::testing_support
