// The entry of the application's process tests. The application always uses the same ports, so
// each test process takes a network namespace of its own with only a loopback interface when it
// may (as root): the tests then run side by side, and nothing the application does reaches the
// machine's network. Done first, before any thread exists, so every thread and child shares it.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "VeltrimoraHub/tests/process/app_harness.hpp"

namespace {

bool bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up;
}

}  // namespace

int main(int argc, char** argv) {
    namespace app_test = veltrimora::app_test;
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) {
        if (bringLoopbackUp())
            app_test::setInOwnNetworkNamespace(true);
        else
            app_test::setNetworkProblem(std::string("the loopback interface of the test's network "
                                                    "namespace did not come up: ") +
                                        std::strerror(errno));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
