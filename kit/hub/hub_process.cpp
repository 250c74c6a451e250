// The supervisor's state machine. All state lives on one strand (`q`); the observer is called
// on a second strand (`notifyQ`) so that a slow observer never holds up the supervision. Two
// threads run the io_context: the launch blocks `q` during the Python check and the stale-hub
// sweep, and notifications still go out meanwhile. The child's end is awaited on its pidfd.

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#include <cerrno>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <future>
#include <thread>

#include "kit/hub/hub_log_file.hpp"
#include "kit/hub/hub_process.hpp"

namespace veltrimora {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using Steady = std::chrono::steady_clock;

// How often a child is looked at when the kernel gives no pidfd to wait on.
constexpr std::chrono::milliseconds exitPollInterval{50};

// The most of the child's output moved into the log at one wake, so that a chatty child does not
// hold up the rest of the supervisor's work; and the most moved at its end, when a process that
// inherited the output may still be writing.
constexpr std::size_t logBytesPerWake = 262144;
constexpr std::size_t logBytesAtEnd = 4194304;

std::string homeFolder(const Environment& environment) {
    auto home = environment.find("HOME");
    if (home != environment.end()) return home->second;
    if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr) {
        return user->pw_dir;
    }
    return "/";
}

}  // namespace

struct HubProcess::Impl : std::enable_shared_from_this<Impl> {
    using Strand = asio::strand<asio::io_context::executor_type>;

    // One delayed work item; a newer one or a cancel makes an older one's run a no-op even
    // when its timer has already fired.
    struct Pending {
        std::unique_ptr<asio::steady_timer> timer;
        std::uint64_t id = 0;
        explicit operator bool() const { return timer != nullptr; }
    };

    Impl(HubProcess& owner, Options options, PythonCheck pythonCheck, PortCheck portCheck)
        : owner(owner),
          options(std::move(options)),
          pythonCheck(std::move(pythonCheck)),
          portCheck(std::move(portCheck)),
          work(io.get_executor()),
          q(asio::make_strand(io)),
          notifyQ(asio::make_strand(io)) {}

    HubProcess& owner;
    const Options options;
    const PythonCheck pythonCheck;
    const PortCheck portCheck;

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    Strand q;
    Strand notifyQ;
    std::vector<std::thread> threads;

    // Owned by q.
    std::shared_ptr<SpawnedProcess> process;
    std::unique_ptr<asio::posix::stream_descriptor> exitWatch;
    std::unique_ptr<asio::steady_timer> exitPoll;
    std::uint64_t generation = 0;
    bool stopping = false;
    std::deque<Steady::time_point> restartTimes;
    Pending pendingRestart;
    Pending pendingCheck;
    std::uint64_t nextPendingID = 0;
    std::uint64_t logStart = 0;
    // The child's output on its way into the log: the pipe's reading end and the file.
    std::unique_ptr<asio::posix::stream_descriptor> logPipe;
    std::unique_ptr<HubLogFile> logFile;
    Phase phase;
    int launches = 0;

    fs::path base() const { return options.config->directory(); }
    int configuredPort() const { return options.config->port(); }

    // Runs `body` on q and waits for its result; never from q itself.
    template <class Body>
    auto onQ(Body body) -> decltype(body()) {
        std::packaged_task<decltype(body())()> task(std::move(body));
        auto result = task.get_future();
        asio::post(q, [&task] { task(); });
        return result.get();
    }

    void setPhase(Phase next) {
        if (next == phase) return;
        phase = next;
        PhaseObserver observer = owner.onPhaseChange;
        if (observer) {
            asio::post(notifyQ, [observer = std::move(observer), next = std::move(next)] {
                observer(next);
            });
        }
    }

    static void cancel(Pending& pending) {
        if (pending.timer) pending.timer->cancel();
        pending.timer.reset();
    }

    // Arms `pending` to run `body` on q after `delay`, holding the supervisor weakly.
    template <class Body>
    void schedule(Pending Impl::*slot, Seconds delay, Body body) {
        Pending& pending = this->*slot;
        cancel(pending);
        pending.id = ++nextPendingID;
        pending.timer = std::make_unique<asio::steady_timer>(
            q, std::chrono::duration_cast<Steady::duration>(delay));
        std::weak_ptr<Impl> weak = shared_from_this();
        pending.timer->async_wait(
            [weak, slot, id = pending.id, body = std::move(body)](boost::system::error_code ec) {
                if (ec) return;
                std::shared_ptr<Impl> self = weak.lock();
                if (!self) return;
                Pending& current = (*self).*slot;
                if (!current || current.id != id) return;
                body(*self);
            });
    }

    // ---- Launch ----

    void launch(bool reset) {
        if (process && process->isRunning()) return;
        stopping = false;
        cancel(pendingCheck);
        if (reset) {
            restartTimes.clear();
            cancel(pendingRestart);
        }

        try {
            options.config->ensure(options.label, &HubConfigFile::makeAppToken);
        } catch (const std::exception& error) {
            setPhase(Phase::failed(std::string("ハブの設定を書けません: ") + error.what()));
            return;
        }

        PythonStatus python = pythonCheck();
        switch (python.kind) {
            case PythonStatus::Case::ok:
                break;
            case PythonStatus::Case::missingTools:
                setPhase(Phase::needsPython());
                schedulePythonRecheck();
                return;
            case PythonStatus::Case::licenseNotAccepted:
                setPhase(Phase::needsLicense());
                schedulePythonRecheck();
                return;
            case PythonStatus::Case::broken: {
                std::string sentence = "Python（" + options.python.string() +
                                       "）が動きません（終了コード " +
                                       std::to_string(python.status) + "）";
                if (!python.detail.empty()) sentence += ": " + python.detail;
                setPhase(Phase::failed(std::move(sentence)));
                schedulePythonRecheck();
                return;
            }
        }

        std::error_code missing;
        if (!options.script || !fs::exists(*options.script, missing)) {
            setPhase(Phase::failed("ハブの台本（vorno_hub.py）がアプリの中にありません"));
            return;
        }

        setPhase(Phase::starting());
        reapStaleHub(base(), *options.script, options.stopTimeout);

        int port = configuredPort();
        if (portCheck(port)) {
            spawn(*options.script);
        } else {
            waitForPort(ExitInfo{0, false, portTaken(port, options.socketOwners.get()), {}});
        }
    }

    void schedulePythonRecheck() {
        if (options.pythonRecheck.count() <= 0) return;
        schedule(&Impl::pendingCheck, options.pythonRecheck, [](Impl& self) {
            if (self.stopping || self.process) return;
            cancel(self.pendingCheck);
            auto kind = self.phase.kind;
            if (kind == Phase::Case::needsPython || kind == Phase::Case::needsLicense ||
                kind == Phase::Case::failed) {
                self.launch(true);
            }
        });
    }

    void waitForPort(ExitInfo record) {
        std::optional<Date> retryAt;
        if (options.portRecheck.count() > 0) {
            retryAt = std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          options.portRecheck);
        }
        setPhase(Phase::gaveUp(std::move(record), retryAt));
        if (retryAt) {
            schedule(&Impl::pendingRestart, options.portRecheck,
                     [](Impl& self) { self.retryAfterGiveUp(); });
        }
    }

    void spawn(const fs::path& script) {
        SpawnOptions spawnOptions;
        spawnOptions.program = options.python;
        spawnOptions.arguments = {"-B", script.string()};

        Environment environment = options.environment;
        std::optional<std::string> inheritedPATH;
        if (auto found = environment.find("PATH"); found != environment.end()) {
            inheritedPATH = found->second;
        }
        const std::string home = homeFolder(environment);
        environment[baseEnvironmentKey] = base().string();
        environment[appPIDEnvironmentKey] = std::to_string(::getpid());
        environment["PYTHONDONTWRITEBYTECODE"] = "1";
        environment["PYTHONUNBUFFERED"] = "1";
        environment["PATH"] = hubPATH(inheritedPATH, home);
        spawnOptions.environment = std::move(environment);
        spawnOptions.workingDirectory = base();
        spawnOptions.input = StandardStream::nullDevice();

        // The child writes into a pipe, and the supervisor alone writes the log, so that it can
        // keep the file bounded while the child runs without losing or tearing its output.
        finishLog();
        std::optional<Log> log = openLog(base() / logFileName, options.logLimit);
        int output[2] = {-1, -1};
        if (log && ::pipe2(output, O_CLOEXEC) != 0) {
            ::close(log->descriptor);
            log.reset();
        }
        if (log) {
            spawnOptions.output = StandardStream::to(output[1]);
            spawnOptions.error = StandardStream::to(output[1]);
            logStart = log->start;
            logFile = std::make_unique<HubLogFile>(base() / logFileName, log->descriptor,
                                                   log->start, options.logLimit);
        } else {
            logStart = noLog;
        }

        ++generation;
        std::shared_ptr<SpawnedProcess> child;
        try {
            child = SpawnedProcess::launch(spawnOptions);
        } catch (const std::exception& error) {
            if (log) {
                ::close(output[0]);
                ::close(output[1]);
                logFile.reset();
            }
            setPhase(Phase::failed(std::string("ハブを起こせません: ") + error.what()));
            return;
        }
        if (log) {
            ::close(output[1]);
            ::fcntl(output[0], F_SETFL, O_NONBLOCK);
            logPipe = std::make_unique<asio::posix::stream_descriptor>(q, output[0]);
            pumpLog();
        }
        process = child;
        ++launches;
        watchExit(child, generation);
        setPhase(Phase::running(child->pid()));
    }

    // ---- Log ----

    // Waits on q for the child's next output; the reads happen on q too, so that the pump and
    // the last drain at the child's end never write the log at the same time.
    void pumpLog() {
        if (!logPipe) return;
        std::weak_ptr<Impl> weak = shared_from_this();
        logPipe->async_wait(asio::posix::stream_descriptor::wait_read,
                            [weak, pipe = logPipe.get()](boost::system::error_code ec) {
                                if (ec) return;
                                std::shared_ptr<Impl> self = weak.lock();
                                if (!self || self->logPipe.get() != pipe) return;
                                if (self->drainLog(logBytesPerWake)) self->pumpLog();
                            });
    }

    // Moves up to `atMost` bytes of waiting output into the log. False once the output has
    // ended (every writer closed it) or failed; the pipe is then closed.
    bool drainLog(std::size_t atMost) {
        char buffer[65536];
        std::size_t moved = 0;
        while (logPipe && moved < atMost) {
            const ssize_t n = ::read(logPipe->native_handle(), buffer, sizeof buffer);
            if (n > 0) {
                const std::uint64_t cut =
                    logFile ? logFile->append({buffer, static_cast<std::size_t>(n)}) : 0;
                if (logStart != noLog) logStart = logStart > cut ? logStart - cut : 0;
                moved += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return true;
            } else {
                logPipe.reset();
                return false;
            }
        }
        return logPipe != nullptr;
    }

    // Takes in what the child left in the pipe and closes pipe and file. A process that
    // inherited the output from the child may write on, and is cut off here.
    void finishLog() {
        if (logPipe) drainLog(logBytesAtEnd);
        logPipe.reset();
        logFile.reset();
    }

    // ---- Exit ----

    void watchExit(const std::shared_ptr<SpawnedProcess>& child, std::uint64_t childGeneration) {
        exitWatch.reset();
        exitPoll.reset();
        std::weak_ptr<Impl> weak = shared_from_this();
        int pidfd = child->exitDescriptor() >= 0
                        ? ::fcntl(child->exitDescriptor(), F_DUPFD_CLOEXEC, 0)
                        : -1;
        if (pidfd >= 0) {
            exitWatch = std::make_unique<asio::posix::stream_descriptor>(q, pidfd);
            exitWatch->async_wait(asio::posix::stream_descriptor::wait_read,
                                  [weak, child, childGeneration](boost::system::error_code ec) {
                                      if (ec == asio::error::operation_aborted) return;
                                      if (auto self = weak.lock()) {
                                          self->processEnded(child, childGeneration);
                                      }
                                  });
            return;
        }
        exitPoll = std::make_unique<asio::steady_timer>(q, exitPollInterval);
        exitPoll->async_wait([weak, child, childGeneration](boost::system::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->processEnded(child, childGeneration);
        });
    }

    void processEnded(const std::shared_ptr<SpawnedProcess>& child, std::uint64_t childGeneration) {
        std::optional<Termination> end = child->termination();
        if (!end) {
            // Woken early (or polling): keep watching while it is still this generation's.
            if (childGeneration == generation && process == child) {
                watchExit(child, childGeneration);
            }
            return;
        }
        handleExit(childGeneration, child->pid(), end->status, end->signaled);
    }

    void handleExit(std::uint64_t childGeneration, pid_t pid, std::int32_t status, bool signaled) {
        if (childGeneration != generation) return;
        process.reset();
        exitWatch.reset();
        exitPoll.reset();
        finishLog();
        if (stopping) {
            setPhase(Phase::stopped());
            return;
        }

        std::string logText = readLogTail(base() / logFileName, logStart);
        int port = configuredPort();
        std::optional<std::int32_t> holder = lockHolderPID(base() / pidFileName, pid);
        ExitInfo::Reason reason = classifyExit(status, signaled, logText, port, holder);
        // A program that took the port between the check and the child's bind may be another
        // user's.
        if (reason.kind == ExitInfo::Reason::Case::portInUse) {
            reason = portTaken(port, options.socketOwners.get());
        }
        ExitInfo record{status, signaled, std::move(reason), tailLines(logText, 6, 200, 700)};

        const auto now = Steady::now();
        const auto wallNow = std::chrono::system_clock::now();
        const auto window = std::chrono::duration_cast<Steady::duration>(options.restartWindow);
        std::erase_if(restartTimes, [&](Steady::time_point at) { return now - at >= window; });

        if (restartTimes.size() < static_cast<std::size_t>(std::max(options.maxRestarts, 0))) {
            restartTimes.push_back(now);
            setPhase(Phase::restarting(
                wallNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              options.restartDelay),
                std::move(record)));
            schedule(&Impl::pendingRestart, options.restartDelay,
                     [remembered = generation](Impl& self) { self.restartAfterExit(remembered); });
            return;
        }
        if (options.giveUpRetry.count() > 0) {
            setPhase(Phase::gaveUp(
                std::move(record),
                wallNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              options.giveUpRetry)));
            schedule(&Impl::pendingRestart, options.giveUpRetry,
                     [](Impl& self) { self.retryAfterGiveUp(); });
        } else {
            setPhase(Phase::gaveUp(std::move(record), std::nullopt));
        }
    }

    void restartAfterExit(std::uint64_t remembered) {
        if (stopping || generation != remembered) return;
        cancel(pendingRestart);
        launch(false);
    }

    void retryAfterGiveUp() {
        if (stopping || process || phase.kind != Phase::Case::gaveUp) return;
        cancel(pendingRestart);
        launch(true);
    }
};

HubProcess::HubProcess(Options options, PythonCheck pythonCheck, PortCheck portCheck) {
    if (!options.config) {
        options.config = std::make_shared<HubConfigFile>(HubConfigFile::defaultURL());
    }
    if (!pythonCheck) {
        pythonCheck = [python = options.python, environment = options.environment] {
            return checkPython(python, environment, pythonCheckLimit);
        };
    }
    if (!portCheck) {
        portCheck = [](int port) { return isPortFree(port, "127.0.0.1"); };
    }
    impl_ = std::make_shared<Impl>(*this, std::move(options), std::move(pythonCheck),
                                   std::move(portCheck));
    for (int i = 0; i < 2; ++i)
        impl_->threads.emplace_back([impl = impl_.get()] { impl->io.run(); });
}

HubProcess::HubProcess(Options options, ToolsCheck toolsCheck, PortCheck portCheck)
    : HubProcess(std::move(options), PythonCheck([toolsCheck = std::move(toolsCheck)] {
                     return toolsCheck && toolsCheck() ? PythonStatus::ok()
                                                       : PythonStatus::missingTools();
                 }),
                 std::move(portCheck)) {}

HubProcess::~HubProcess() {
    impl_->work.reset();
    impl_->io.stop();
    for (std::thread& thread : impl_->threads)
        thread.join();
}

const HubProcess::Options& HubProcess::options() const {
    return impl_->options;
}

std::filesystem::path HubProcess::baseDirectory() const {
    return impl_->base();
}

void HubProcess::start() {
    asio::post(impl_->q, [weak = std::weak_ptr<Impl>(impl_)] {
        if (auto self = weak.lock()) self->launch(true);
    });
}

void HubProcess::stop() {
    Impl& impl = *impl_;
    std::shared_ptr<SpawnedProcess> child = impl.onQ([&impl] {
        impl.stopping = true;
        Impl::cancel(impl.pendingRestart);
        Impl::cancel(impl.pendingCheck);
        return impl.process;
    });
    // Outside q, so that the exit report can run meanwhile.
    if (child && child->isRunning()) terminate(*child, impl.options.stopTimeout);
    impl.onQ([&impl] {
        impl.process.reset();
        impl.exitWatch.reset();
        impl.exitPoll.reset();
        impl.finishLog();
        ++impl.generation;
        impl.setPhase(Phase::stopped());
    });
}

HubProcess::Phase HubProcess::phase() const {
    return impl_->onQ([this] { return impl_->phase; });
}

std::optional<std::int32_t> HubProcess::pid() const {
    return impl_->onQ([this]() -> std::optional<std::int32_t> {
        if (impl_->process && impl_->process->isRunning()) return impl_->process->pid();
        return std::nullopt;
    });
}

int HubProcess::launches() const {
    return impl_->onQ([this] { return impl_->launches; });
}

}  // namespace veltrimora
