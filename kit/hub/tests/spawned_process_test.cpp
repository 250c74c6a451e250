/*
 * Starts real /bin/sh children through SpawnedProcess::launch and checks what the parent can
 * observe: output, the exit descriptor, and a Termination that tells an exit code from a signal
 * number. Some tests also probe the pid itself, because a child can have ended and still be left
 * as a zombie.
 */
#include "kit/hub/spawned_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "kit/hub/tests/temp_folder.hpp"

namespace veltrimora {
namespace spawned_process_test {

using namespace std::chrono_literals;

SpawnOptions shell(const std::string& script) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.arguments = {"-c", script};
    return options;
}

// Probes until the pid is gone for good, up to a generous limit.
bool vanishes(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        // Signal 0 delivers nothing and only checks that the pid exists. A zombie still exists, so
        // ESRCH means the child was also reaped.
        if (::kill(pid, 0) == -1 && errno == ESRCH) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(SpawnedProcessTest, RunsInTheGivenFolderWithOutputToTheGivenDescriptor) {
    testing::TempFolder temp;
    auto log = temp.path() / "log";
    // O_CLOEXEC keeps this descriptor itself out of the child, which should get it only as its
    // standard output and error.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    SpawnOptions options = shell("pwd; echo \"$GIVEN\" >&2; exit 7");
    options.workingDirectory = temp.path();
    options.environment = Environment{{"GIVEN", "yes"}};
    options.output = StandardStream::to(fd);
    options.error = StandardStream::to(fd);
    auto child = SpawnedProcess::launch(options);
    ::close(fd);

    // The exit descriptor is what an event loop waits on.
    ASSERT_GE(child->exitDescriptor(), 0);
    pollfd exited{child->exitDescriptor(), POLLIN, 0};
    // poll returns 0 if 30 seconds pass first, so 1 means the descriptor reported the exit.
    ASSERT_EQ(::poll(&exited, 1, 30000), 1);
    EXPECT_FALSE(child->isRunning());
    EXPECT_EQ(child->termination(), (Termination{7, false}));
    EXPECT_EQ(testing::readText(log), temp.path().string() + "\nyes\n");
}

TEST(SpawnedProcessTest, FailuresToStartAreThrown) {
    testing::TempFolder temp;
    SpawnOptions missingProgram;
    missingProgram.program = temp.path() / "missing";
    EXPECT_THROW(SpawnedProcess::launch(missingProgram), std::system_error);
    SpawnOptions missingFolder = shell("exit 0");
    missingFolder.workingDirectory = temp.path() / "missing";
    EXPECT_THROW(SpawnedProcess::launch(missingFolder), std::system_error);
}

TEST(SpawnedProcessTest, StopEndsAChildThatIgnoresSIGTERM) {
    // An ignored signal stays ignored across exec, so once the trap is set sleep ignores SIGTERM
    // too and only SIGKILL ends it early.
    auto child = SpawnedProcess::launch(shell("trap '' TERM; exec sleep 30"));
    // SIGTERM may land before the trap is set; either way the child must end.
    EXPECT_TRUE(child->stop(100ms, 10s));
    auto end = child->termination();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->signaled);
    EXPECT_TRUE(end->status == SIGKILL || end->status == SIGTERM);
    EXPECT_TRUE(vanishes(child->pid()));
}

TEST(SpawnedProcessTest, ChildrenStartWithDefaultSignalsAndNoStrayDescriptors) {
    // This process ignores SIGTERM and holds a descriptor without close-on-exec; the child
    // must get neither.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &previous);
    // dup2 leaves close-on-exec off on the new descriptor, so 57 would pass through a plain exec.
    int stray = ::dup2(STDIN_FILENO, 57);
    ASSERT_EQ(stray, 57);

    // Exit code 3 means the descriptor leaked and 4 means SIGTERM was still ignored; only death by
    // SIGTERM passes.
    auto child =
        SpawnedProcess::launch(shell("[ -e /proc/$$/fd/57 ] && exit 3; kill -TERM $$; exit 4"));
    ::close(stray);
    ::sigaction(SIGTERM, &previous, nullptr);

    EXPECT_TRUE(child->waitForExit(30s));
    EXPECT_EQ(child->termination(), (Termination{SIGTERM, true}));
}

TEST(SpawnedProcessTest, ADroppedRunningChildIsStillReaped) {
    pid_t pid;
    {
        auto child = SpawnedProcess::launch(shell("exec sleep 30"));
        // The pid is copied because the handle is gone after this block. Dropping it must not end
        // the child: the kill below has to find the process.
        pid = child->pid();
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(vanishes(pid)) << "left as a zombie";
}

TEST(SpawnedProcessTest, SignalsAfterTheEndGoNowhere) {
    auto child = SpawnedProcess::launch(shell("exit 0"));
    // Once the child is reaped its pid may be reused, so the later calls must not signal it, and
    // the recorded exit must stay unchanged.
    ASSERT_TRUE(child->waitForExit(30s));
    child->terminate();
    child->kill();
    EXPECT_TRUE(child->stop(0s, 0s));
    EXPECT_EQ(child->termination(), (Termination{0, false}));
}

}  // namespace spawned_process_test
}  // namespace veltrimora
