#include "kit/hub/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "kit/support/unicode_text.hpp"

namespace veltrimora::ChildProcess {
namespace {

using Clock = std::chrono::steady_clock;

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Reads the child's error output while waiting, so that a chatty child never blocks on a full
// pipe, and keeps a bounded tail of it.
class ErrorOutput {
public:
    explicit ErrorOutput(int fd) : fd_(fd) {}

    // Reads and waits until the deadline, or until the child has ended (when asked to watch
    // it) or the output has ended (when not). Answers whether the child has ended.
    bool pump(SpawnedProcess& child, Clock::time_point deadline, bool watchChild) {
        for (;;) {
            if (watchChild && !child.isRunning()) return true;
            if (!watchChild && ended_) return !child.isRunning();
            auto now = Clock::now();
            if (now >= deadline) return !child.isRunning();

            std::array<pollfd, 2> fds{};
            nfds_t count = 0;
            if (!ended_) fds[count++] = {fd_, POLLIN, 0};
            bool byDescriptor = watchChild && child.exitDescriptor() >= 0;
            if (byDescriptor) fds[count++] = {child.exitDescriptor(), POLLIN, 0};
            auto wait = deadline - now;
            // Without a pidfd the child's end is only seen by asking again.
            if (watchChild && !byDescriptor) {
                wait = std::min<Clock::duration>(wait, std::chrono::milliseconds(10));
            }
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
            int ready = ::poll(fds.data(), count, static_cast<int>(ms));
            if (ready < 0 && errno != EINTR) return !child.isRunning();
            if (!ended_ && ready > 0 && fds[0].revents != 0) readOnce();
        }
    }

    std::string tail() const {
        std::size_t start = bytes_.size() > stderrKeep ? bytes_.size() - stderrKeep : 0;
        return UnicodeText::repairUTF8(std::string_view(
            reinterpret_cast<const char*>(bytes_.data()) + start, bytes_.size() - start));
    }

private:
    void readOnce() {
        std::uint8_t chunk[65536];
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) return;
            ended_ = true;
            return;
        }
        if (n == 0) {
            ended_ = true;
            return;
        }
        bytes_.insert(bytes_.end(), chunk, chunk + n);
        if (bytes_.size() > stderrLimit) {
            bytes_.erase(bytes_.begin(),
                         bytes_.begin() + static_cast<std::ptrdiff_t>(bytes_.size() - stderrKeep));
        }
    }

    int fd_;
    bool ended_ = false;
    std::vector<std::uint8_t> bytes_;
};

Clock::time_point after(Seconds duration) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
}

}  // namespace

std::optional<RunResult> run(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments,
                             const std::optional<Environment>& environment, Seconds timeout,
                             const Waits& waits) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    Descriptor readEnd(ends[0]);
    Descriptor writeEnd(ends[1]);

    SpawnOptions options;
    options.program = program;
    options.arguments = arguments;
    options.environment = environment;
    options.error = StandardStream::to(writeEnd.get());

    std::unique_ptr<SpawnedProcess> child;
    try {
        child = SpawnedProcess::launch(options);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    // Only the child may hold the write end now, so its end shows as end of file here.
    writeEnd.reset();

    ErrorOutput output(readEnd.get());
    if (output.pump(*child, after(timeout), true)) {
        output.pump(*child, after(waits.afterExit), false);
        std::optional<Termination> end = child->termination();
        if (!end) return std::nullopt;
        return RunResult{end->status, end->signaled, output.tail()};
    }

    // Overran: ask it to stop, then make it. The pipe keeps being read so that a child writing
    // on its way out is not held up by a full pipe.
    child->terminate();
    if (!output.pump(*child, after(waits.termGrace), true)) {
        child->kill();
        output.pump(*child, after(waits.killWait), true);
    }
    return std::nullopt;
}

}  // namespace veltrimora::ChildProcess
