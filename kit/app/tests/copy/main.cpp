// Another copy of "the application" for the tests: it takes the lock or runs the launch guard,
// says on its output what became of it, and then runs until its input closes.
//
//   veltrimora_appkit_copy lock LOCKFILE SECONDS    prints acquired, heldByAnother or unavailable
//   veltrimora_appkit_copy guard LOCKFILE SECONDS   prints "goes on" with or without the lock;
//                                                   prints nothing when it hands over and exits 0
//   veltrimora_appkit_copy notify - -               sends the show-window request, prints sent
//                                                   or not sent

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kit/app/launch_guard.hpp"
#include "kit/app/show_window_notifier.hpp"
#include "kit/app/single_instance.hpp"

namespace {

using namespace veltrimora;

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void runUntilInputCloses() {
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
}

const char* caseName(SingleInstance::LockResult::Case kind) {
    switch (kind) {
        case SingleInstance::LockResult::Case::acquired:
            return "acquired";
        case SingleInstance::LockResult::Case::heldByAnother:
            return "heldByAnother";
        case SingleInstance::LockResult::Case::unavailable:
            return "unavailable";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s lock|guard|notify LOCKFILE SECONDS\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const SingleInstance::Seconds timeout(std::strtod(argv[3], nullptr));
    if (mode == "lock") {
        say(caseName(SingleInstance::lock(argv[2], timeout).kind));
    } else if (mode == "guard") {
        LaunchGuardOptions options;
        options.lockFile = argv[2];
        options.timeout = timeout;
        enforceSingleInstance(options);
        say(SingleInstance::heldDescriptor >= 0 ? "goes on holding the lock"
                                                : "goes on without the lock");
    } else if (mode == "notify") {
        say(SessionBusShowWindowNotifier().post() ? "sent" : "not sent");
    } else {
        return 2;
    }
    runUntilInputCloses();
    return 0;
}
