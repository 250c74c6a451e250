// The keeper runs on an io_context of its own with two threads: the keep-listening run on one
// strand and the notifications on a second, so that a run blocked in the server's stop never
// holds up the owner's notifications, and a slow owner never holds up the run. The server's
// stop waits for the server's own strand, which is why the run must not share a thread pool
// with the server it keeps.

#include "kit/reach/listener_keeper.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/reach/failure_stream.hpp"
#include "kit/reach/port_probe.hpp"

namespace veltrimora {

namespace asio = boost::asio;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

class HTTPServerAdapter final : public ListenerKeeper::Server {
  public:
    explicit HTTPServerAdapter(std::shared_ptr<HTTPServer> server) : server_(std::move(server)) {}
    void start(std::function<void(std::exception_ptr, std::uint16_t)> done) override {
        server_->start(std::move(done));
    }
    void stop() override { server_->stop(); }
    void setOnFailure(std::function<void(std::error_code)> onFailure) override {
        server_->setOnFailure(std::move(onFailure));
    }
    std::uint16_t requestedPort() const override { return server_->requestedPort(); }
    HTTPServer::Bind bind() const override { return server_->bind(); }

  private:
    std::shared_ptr<HTTPServer> server_;
};

// One keep-listening task: its cancellation, its back-off wait and a signal for the run that
// follows it.
struct Task : std::enable_shared_from_this<Task> {
    explicit Task(const Strand& strand) : strand(strand), sleep(strand), ended(strand) {
        ended.expires_at(asio::steady_timer::time_point::max());
    }

    // Any thread. The run checks the flag after every wait; the posted cancel ends a back-off
    // wait that began before the flag was set.
    void cancel() {
        cancelled = true;
        asio::post(strand, [self = shared_from_this()] { self->sleep.cancel(); });
    }

    Strand strand;
    asio::steady_timer sleep;
    asio::steady_timer ended;  // never expires; cancelled once the run has ended
    std::atomic<bool> cancelled{false};
    bool finished = false;  // strand only
};

// A completion handler as a copyable callback that resumes the waiting coroutine on its own
// executor, keeping that executor's loop alive until then.
template <typename... Args, typename Handler>
std::function<void(Args...)> resumer(Handler handler) {
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    auto shared = std::make_shared<Handler>(std::move(handler));
    return [shared, work](Args... args) {
        asio::post(work, [shared, args...]() mutable { std::move (*shared)(args...); });
    };
}

asio::awaitable<std::tuple<std::exception_ptr, std::uint16_t>> startServer(
    std::shared_ptr<ListenerKeeper::Server> server) {
    auto token = asio::as_tuple(asio::use_awaitable);
    return asio::async_initiate<decltype(token), void(std::exception_ptr, std::uint16_t)>(
        [server](auto handler) {
            server->start(resumer<std::exception_ptr, std::uint16_t>(std::move(handler)));
        },
        token);
}

asio::awaitable<std::optional<std::error_code>> nextFailure(
    std::shared_ptr<FailureStream> failures) {
    return asio::async_initiate<decltype(asio::use_awaitable),
                                void(std::optional<std::error_code>)>(
        [failures](auto handler) {
            failures->next(resumer<std::optional<std::error_code>>(std::move(handler)));
        },
        asio::use_awaitable);
}

// Whole nanoseconds for the timer, within a range where a date that far ahead still exists.
std::chrono::nanoseconds wholeNanoseconds(ListenerKeeper::Seconds wait) {
    constexpr double limit = static_cast<double>(LLONG_MAX / 4);
    const double ns = wait.count() * 1e9;
    if (!(ns > 0)) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(static_cast<long long>(std::min(ns, limit)));
}

}  // namespace

struct ListenerKeeper::Impl : std::enable_shared_from_this<Impl> {
    Impl(std::shared_ptr<Server> server, Seconds backoffBase, Seconds maxBackoff, Platform platform)
        : work(io.get_executor()),
          runQ(asio::make_strand(io)),
          notifyQ(asio::make_strand(io)),
          server(std::move(server)),
          backoffBase(backoffBase),
          maxBackoff(maxBackoff),
          platform(std::move(platform)) {
        if (!this->platform.now)
            this->platform.now = [] { return std::chrono::system_clock::now(); };
        if (!this->platform.inUse) this->platform.inUse = PortProbe::inUse;
    }

    // Declared first so that every timer and strand below is gone before it.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    Strand runQ;
    Strand notifyQ;
    std::vector<std::thread> threads;

    const std::shared_ptr<Server> server;
    const Seconds backoffBase;
    const Seconds maxBackoff;
    Platform platform;

    // A leaf lock: held for field updates only, never across a wait, a server call or a
    // callback.
    mutable std::mutex lock;
    std::condition_variable runEnded;
    StateObserver onState;
    std::shared_ptr<Task> task;
    std::shared_ptr<FailureStream> failures;
    State state;
    bool active = false;
    int listens = 0;
    // The start whose run may publish; 0 while stopped. A run of an earlier start that has not
    // yet seen its cancellation publishes nothing.
    std::uint64_t currentRun = 0;
    std::uint64_t runIds = 0;
    std::shared_ptr<Task> lastTask;  // the newest run; the next one waits for it to end
    int liveRuns = 0;
    // Changed states waiting for the notification strand, in the order they changed.
    std::deque<std::pair<StateObserver, State>> notes;

    void publish(std::uint64_t run, State next, bool countsAsListen = false) {
        {
            std::lock_guard guard(lock);
            if (!active || run != currentRun) return;
            if (countsAsListen) ++listens;
            if (next == state) return;
            state = next;
            if (!onState) return;
            notes.emplace_back(onState, std::move(next));
        }
        notify();
    }

    void notify() {
        asio::post(notifyQ, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->deliver();
        });
    }

    // On notifyQ: every state noted so far, outside the lock.
    void deliver() {
        std::deque<std::pair<StateObserver, State>> due;
        {
            std::lock_guard guard(lock);
            due.swap(notes);
        }
        for (auto& [observer, next] : due)
            observer(next);
    }

    void failed(std::error_code failure) {
        std::shared_ptr<FailureStream> stream;
        {
            std::lock_guard guard(lock);
            stream = failures;
        }
        // After a stop there is no stream, and the failure is dropped.
        if (stream) stream->yield(failure);
    }

    void start() {
        auto stream = std::make_shared<FailureStream>();
        std::uint64_t run = 0;
        {
            std::lock_guard guard(lock);
            if (task || active) return;
            failures = stream;
            active = true;
            run = currentRun = ++runIds;
        }
        server->setOnFailure([weak = weak_from_this()](std::error_code failure) {
            if (auto self = weak.lock()) self->failed(failure);
        });
        auto next = std::make_shared<Task>(runQ);
        std::shared_ptr<Task> previous;
        {
            std::lock_guard guard(lock);
            previous = std::exchange(lastTask, next);
            ++liveRuns;
        }
        asio::co_spawn(runQ, keepListening(shared_from_this(), next, previous, stream, run),
                       asio::detached);
        bool keep = false;
        {
            std::lock_guard guard(lock);
            keep = active && currentRun == run;
            if (keep) task = next;
        }
        if (!keep) next->cancel();  // a stop came in between
    }

    void stop() {
        std::shared_ptr<Task> running;
        std::shared_ptr<FailureStream> stream;
        bool report = false;
        {
            std::lock_guard guard(lock);
            running = std::exchange(task, nullptr);
            stream = std::exchange(failures, nullptr);
            const bool wasStopped = state.kind == State::Case::stopped;
            active = false;
            currentRun = 0;
            state = State::stopped();
            if (!wasStopped && onState) {
                notes.emplace_back(onState, State::stopped());
                report = true;
            }
        }
        if (running) running->cancel();
        if (stream) stream->finish();
        server->stop();
        if (report) notify();
    }

    // Marks the run ended, for the run after it and for the keeper's destructor.
    struct RunEnd {
        Impl& keeper;
        Task& task;
        ~RunEnd() {
            task.finished = true;
            task.ended.cancel();
            std::lock_guard guard(keeper.lock);
            --keeper.liveRuns;
            // Under the lock: the destructor may free the keeper as soon as it may lock.
            keeper.runEnded.notify_all();
        }
    };

    static asio::awaitable<void> keepListening(std::shared_ptr<Impl> self,
                                               std::shared_ptr<Task> task,
                                               std::shared_ptr<Task> previous,
                                               std::shared_ptr<FailureStream> failures,
                                               std::uint64_t run) {
        RunEnd end{*self, *task};
        // Starts of one server never overlap: a run that was cancelled may still be finishing
        // a start of its own.
        if (previous && !previous->finished) {
            co_await previous->ended.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (task->cancelled) co_return;

        int n = 0;  // failed starts since the run began or the listener last failed
        self->publish(run, State::starting());
        for (;;) {
            auto [error, port] = co_await startServer(self->server);
            ListenProblem problem;
            Seconds wait{};
            if (!error) {
                // A run leaves the server stopped when it ends; the next run waits for it.
                if (task->cancelled) {
                    self->server->stop();
                    co_return;
                }
                self->publish(run, State::listening(port), true);
                const std::optional<std::error_code> failure = co_await nextFailure(failures);
                self->server->stop();
                if (!failure || task->cancelled) co_return;
                problem = ListenProblem::init(*failure);
                wait = std::min(self->backoffBase, self->maxBackoff);
                n = 1;
            } else {
                if (task->cancelled) co_return;
                problem = ListenProblem::init(error);
                if (problem.kind == ListenProblem::Case::addressInUse) {
                    const bool loopbackOnly = self->server->bind() == HTTPServer::Bind::loopback;
                    if (self->platform.inUse(self->server->requestedPort(), loopbackOnly) ==
                        false) {
                        problem = ListenProblem::lingering();
                    }
                }
                wait = backoff(n, self->backoffBase, self->maxBackoff);
                if (n < INT_MAX) ++n;
            }

            const std::chrono::nanoseconds sleep = wholeNanoseconds(wait);
            self->publish(
                run, State::retrying(
                         self->platform.now() + std::chrono::duration_cast<Date::duration>(sleep),
                         std::move(problem)));
            if (task->cancelled) co_return;
            task->sleep.expires_after(sleep);
            auto [interrupted] =
                co_await task->sleep.async_wait(asio::as_tuple(asio::use_awaitable));
            if (interrupted || task->cancelled) co_return;
            self->publish(run, State::starting());
        }
    }
};

ListenerKeeper::ListenerKeeper(std::shared_ptr<HTTPServer> server, Seconds backoffBase,
                               Seconds maxBackoff, Platform platform)
    : ListenerKeeper(std::make_shared<HTTPServerAdapter>(std::move(server)), backoffBase,
                     maxBackoff, std::move(platform)) {}

ListenerKeeper::ListenerKeeper(std::shared_ptr<Server> server, Seconds backoffBase,
                               Seconds maxBackoff, Platform platform)
    : impl_(
          std::make_shared<Impl>(std::move(server), backoffBase, maxBackoff, std::move(platform))) {
    for (int i = 0; i < 2; ++i)
        impl_->threads.emplace_back([impl = impl_.get()] { impl->io.run(); });
}

ListenerKeeper::~ListenerKeeper() {
    {
        std::lock_guard guard(impl_->lock);
        impl_->onState = nullptr;
        impl_->notes.clear();
    }
    impl_->stop();
    {
        std::unique_lock guard(impl_->lock);
        impl_->runEnded.wait(guard, [this] { return impl_->liveRuns == 0; });
    }
    // With every run ended nothing waits on the loop any more: it runs out of work.
    impl_->work.reset();
    for (std::thread& thread : impl_->threads)
        thread.join();
}

void ListenerKeeper::setOnState(StateObserver onState) {
    std::lock_guard guard(impl_->lock);
    impl_->onState = std::move(onState);
}

void ListenerKeeper::start() {
    impl_->start();
}

void ListenerKeeper::stop() {
    impl_->stop();
}

ListenerKeeper::State ListenerKeeper::state() const {
    std::lock_guard guard(impl_->lock);
    return impl_->state;
}

int ListenerKeeper::listens() const {
    std::lock_guard guard(impl_->lock);
    return impl_->listens;
}

ListenerKeeper::Seconds ListenerKeeper::backoffBase() const {
    return impl_->backoffBase;
}

ListenerKeeper::Seconds ListenerKeeper::maxBackoff() const {
    return impl_->maxBackoff;
}

ListenerKeeper::Seconds ListenerKeeper::backoff(int n, Seconds base, Seconds max) {
    const int k = std::min(std::max(n, 0), 30);
    return std::min(Seconds(base.count() * std::ldexp(1.0, k)), max);
}

}  // namespace veltrimora
