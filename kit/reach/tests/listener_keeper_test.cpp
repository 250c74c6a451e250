/*
 * Drives a ListenerKeeper through starts, failures, waits and stops, first against a scripted
 * server and then against a real HTTPServer on loopback sockets, and compares the sequence of
 * states its owner is told. KeeperTest routes the keeper's state callback into a StateLog; a test
 * blocks on that log until a given kind has been told often enough and then compares the log with
 * an expected list. The keeper's clock stands still at T0, so a retry date in that list is simply
 * T0 plus the wait. The keeper has to be made by keep() before it is started, and it is destroyed
 * before the log and the sockets' threads it may still use.
 */
#include "kit/reach/listener_keeper.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "kit/reach/network_error.hpp"
#include "kit/reach/tests/listen_problem_printer.hpp"
#include "kit/support/tests/loopback_port.hpp"

namespace veltrimora {

// GoogleTest finds this by argument-dependent lookup, so it stands in the keeper's namespace and
// not in the test namespace below. A listening state prints as "listening(47901)"; a retrying one
// adds its date as a raw tick count and its problem.
void PrintTo(const ListenerKeeper::State& state, std::ostream* out) {
    // Indexed by the numeric value of `kind`, so the order must follow the enumerators of
    // State::Case; a new enumerator needs a name here or the lookup reads past the array.
    static const char* names[] = {"listening", "retrying", "idle", "starting", "stopped"};
    *out << names[static_cast<int>(state.kind)];
    if (state.kind == ListenerKeeper::State::Case::listening) *out << '(' << state.port << ')';
    if (state.kind == ListenerKeeper::State::Case::retrying) {
        *out << '(' << state.at.time_since_epoch().count() << ", ";
        // The problem is dereferenced for a retrying state only; the other kinds are printed
        // without touching it.
        PrintTo(*state.problem, out);
        *out << ')';
    }
}

namespace listener_keeper_test {

using namespace std::chrono_literals;
using State = ListenerKeeper::State;
using Case = State::Case;
using Seconds = ListenerKeeper::Seconds;
using States = std::vector<State>;

// The wall clock the keeper reads: always the same moment, so that each retry date shows the
// wait exactly.
const ListenerKeeper::Date T0{std::chrono::seconds(1'700'000'000)};

// Seconds holds a fractional count, so it is cast to whole nanoseconds before it is added to T0: a
// wait of 4ms becomes T0 plus 4,000,000 ns. States are compared for equality, so the date has to
// match exactly.
State retryingAfter(Seconds wait, ListenProblem problem) {
    return State::retrying(T0 + std::chrono::duration_cast<std::chrono::nanoseconds>(wait),
                           std::move(problem));
}

std::size_t countOf(const States& states, Case kind) {
    std::size_t n = 0;
    for (const State& state : states)
        n += state.kind == kind;
    return n;
}

// Wrapped as an exception_ptr because a server reports a failed start through its callback and
// does not throw it. The system category makes `code` a plain errno value.
std::exception_ptr socketError(int code) {
    return std::make_exception_ptr(std::system_error(code, std::system_category(), "bind"));
}

// What a scripted start that is still pending answers when the server is stopped.
std::exception_ptr cancellation() {
    return std::make_exception_ptr(
        std::system_error(std::make_error_code(std::errc::operation_canceled)));
}

// The states the owner is told, in the order it is told them.
class StateLog {
  public:
    // States are only ever appended, so positions a test has already seen keep their meaning in a
    // later, longer copy.
    void record(const State& state) {
        std::lock_guard guard(lock_);
        states_.push_back(state);
        changed_.notify_all();
    }
    // Waits (with a generous guard against hanging tests) until the states told so far satisfy
    // `done`; answers them.
    States waitUntil(const std::function<bool(const States&)>& done) {
        // wait_for checks `done` under the lock, so a state recorded before the call is not
        // missed. Its result is dropped on purpose of the caller: after 20 s the log is returned
        // as it stands, and the caller's comparison then fails showing the states that did arrive.
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, 20s, [&] { return done(states_); });
        return states_;
    }
    // Counts over the whole log and not since the last call, so the second listening state of a
    // test is awaited with a count of 2.
    States waitForCount(Case kind, std::size_t count) {
        return waitUntil([&](const States& s) { return countOf(s, kind) >= count; });
    }
    States all() {
        std::lock_guard guard(lock_);
        return states_;
    }

  private:
    // Guards states_, which the keeper's callback may write from another thread while the test
    // reads.
    std::mutex lock_;
    std::condition_variable changed_;
    States states_;
};

// Polls for conditions that no reported state announces, such as a start having reached the
// server. The condition is tried before the deadline is looked at, so it is checked at least once;
// false means it did not hold in time.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A server whose starts follow a script, for the failures no Linux socket gives and for
// starts that stay pending. It also notes when the keeper starts it while a start is pending
// or while it listens.
class ScriptedServer final : public ListenerKeeper::Server {
  public:
    // `port` and `error` answer inside start() itself. `pending` keeps the callback until a stop
    // cancels it, while `pendingThroughStop` keeps it through stops until answerPending() is
    // called.
    enum class Reply { port, error, pending, pendingThroughStop };
    struct Step {
        // A default Step succeeds, which is why a start with an empty script answers answeredPort.
        Reply reply = Reply::port;
        std::exception_ptr error;
    };

    ScriptedServer(std::uint16_t requestedPort = 47901,
                   HTTPServer::Bind bind = HTTPServer::Bind::loopback)
        : requestedPort_(requestedPort), bind_(bind) {}

    static constexpr std::uint16_t answeredPort = 47901;

    // The next starts; once the script is used up, every start answers answeredPort.
    void script(std::vector<Step> steps) {
        // Appended behind steps not yet used, so a test can extend the script in the middle of a
        // run.
        std::lock_guard guard(lock_);
        script_.insert(script_.end(), steps.begin(), steps.end());
    }
    // The same exception_ptr is shared by all `times` steps.
    void failStarts(std::exception_ptr error, int times) {
        script(std::vector<Step>(times, Step{Reply::error, error}));
    }

    // The step is picked and the flags are set under the lock, but `done` is called after it is
    // released: the callback may come straight back into this server, for example to stop it, and
    // the mutex is not recursive.
    void start(std::function<void(std::exception_ptr, std::uint16_t)> done) override {
        Step step;
        {
            std::lock_guard guard(lock_);
            ++starts_;
            // Checked before this start changes any flag, so it looks at what earlier starts left
            // behind. The mark is never cleared, and one overlap anywhere in a test stays visible
            // at its end.
            if (pending_ || listening_) overlapped_ = true;
            if (!script_.empty()) {
                step = script_.front();
                script_.pop_front();
            }
            // Returning without calling `done` is what makes the start pending; the callback is
            // parked for stop() or answerPending().
            if (step.reply == Reply::pending || step.reply == Reply::pendingThroughStop) {
                pending_ = std::move(done);
                pendingSurvivesStop_ = step.reply == Reply::pendingThroughStop;
                return;
            }
            listening_ = step.reply == Reply::port;
        }
        done(step.error, step.reply == Reply::port ? answeredPort : 0);
    }

    // Counts each call, also when nothing runs. A cancelled callback is moved out under the lock
    // and called outside it, for the same reason as in start().
    void stop() override {
        std::function<void(std::exception_ptr, std::uint16_t)> pending;
        {
            std::lock_guard guard(lock_);
            ++stops_;
            listening_ = false;
            // Exchanging with nullptr makes sure a callback is answered once at most. A start that
            // survives stops stays in pending_, so a new start made meanwhile would count as an
            // overlap.
            if (!pendingSurvivesStop_) pending = std::exchange(pending_, nullptr);
        }
        if (pending) pending(cancellation(), 0);
    }

    // Ends a start that stayed pending through a stop, successfully.
    void answerPending() {
        // Needs a pending start: calling an empty std::function throws std::bad_function_call.
        // listening_ is set before the callback runs, so the keeper must stop the server again
        // before its next start or overlapped_ is set.
        std::function<void(std::exception_ptr, std::uint16_t)> pending;
        {
            std::lock_guard guard(lock_);
            pending = std::exchange(pending_, nullptr);
            pendingSurvivesStop_ = false;
            listening_ = true;
        }
        pending(nullptr, answeredPort);
    }

    void setOnFailure(std::function<void(std::error_code)> onFailure) override {
        std::lock_guard guard(lock_);
        onFailure_ = std::move(onFailure);
    }
    // The listener fails after it was listening.
    void fail(std::error_code error) {
        // The handler is copied and not moved, so it stays registered for later failures.
        // listening_ stays true: a keeper that started again without stopping first would be
        // caught as overlapping.
        std::function<void(std::error_code)> onFailure;
        {
            std::lock_guard guard(lock_);
            onFailure = onFailure_;
        }
        if (onFailure) onFailure(error);
    }

    std::uint16_t requestedPort() const override { return requestedPort_; }
    HTTPServer::Bind bind() const override { return bind_; }

    int starts() const {
        std::lock_guard guard(lock_);
        return starts_;
    }
    int stops() const {
        std::lock_guard guard(lock_);
        return stops_;
    }
    bool pending() const {
        std::lock_guard guard(lock_);
        return pending_ != nullptr;
    }
    bool overlapped() const {
        std::lock_guard guard(lock_);
        return overlapped_;
    }

  private:
    const std::uint16_t requestedPort_;
    const HTTPServer::Bind bind_;
    // Mutable so that the const getters can lock it; it guards the fields below, which the test
    // and the keeper may use from different threads.
    mutable std::mutex lock_;
    std::deque<Step> script_;
    std::function<void(std::exception_ptr, std::uint16_t)> pending_;
    bool pendingSurvivesStop_ = false;
    bool listening_ = false;
    bool overlapped_ = false;
    int starts_ = 0;
    int stops_ = 0;
    std::function<void(std::error_code)> onFailure_;
};

// Answers of the port probe, with the questions asked.
class ProbeRecord {
  public:
    // `true` means someone holds the port, `false` that nobody does, and nullopt that the probe
    // cannot tell.
    explicit ProbeRecord(std::optional<bool> answer = true) : answer_(answer) {}
    std::function<std::optional<bool>(std::uint16_t, bool)> probe() {
        // The function holds a pointer to this record, so the record must live as long as the
        // probe can be called.
        return [this](std::uint16_t port, bool loopbackOnly) {
            std::lock_guard guard(lock_);
            asked_.emplace_back(port, loopbackOnly);
            return answer_;
        };
    }
    std::vector<std::pair<std::uint16_t, bool>> asked() {
        std::lock_guard guard(lock_);
        return asked_;
    }

  private:
    std::mutex lock_;
    std::optional<bool> answer_;
    std::vector<std::pair<std::uint16_t, bool>> asked_;
};

// Gives each test its own log and keeper. The log is declared first and so outlives the keeper
// whose callback writes to it.
class KeeperTest : public ::testing::Test {
  protected:
    // Empty probe: the real one.
    template <typename Kept>
    void keep(std::shared_ptr<Kept> kept, Seconds base, Seconds max,
              std::function<std::optional<bool>(std::uint16_t, bool)> inUse = {}) {
        // Only the clock and the probe are replaced. The waits themselves still take real time, so
        // tests use waits of milliseconds to get through them, or an hour to stay inside one.
        keeper = std::make_unique<ListenerKeeper>(
            std::move(kept), base, max, ListenerKeeper::Platform{[] { return T0; }, inUse});
        // Set before the callback that reads it. unique_ptr::reset clears its pointer before
        // deleting, so a state told while the keeper is being destroyed could not be read back
        // through `keeper`.
        observed = keeper.get();
        // Registered before any test calls start(), so the first starting state is in the log too.
        keeper->setOnState([this](const State& state) {
            // The keeper's lock is free while the owner is told: reading back works.
            (void)observed->state();
            log.record(state);
        });
    }
    // Destroys the keeper while the members of a derived fixture still exist; those would
    // otherwise go before this base class's members.
    void TearDown() override { keeper.reset(); }

    StateLog log;
    std::unique_ptr<ListenerKeeper> keeper;
    ListenerKeeper* observed = nullptr;
};

// ---- The wait rule ------------------------------------------------------------------------

struct BackoffCase {
    // The number of doublings: the wait is base * 2^n, held down to max. With base 2 and max 60, n
    // = 4 gives 32, and n = 5 would give 64 and is cut to 60.
    int n;
    double base;
    double max;
    double expected;
};

// Names the row in failure output, where GoogleTest would otherwise print the struct as raw bytes.
void PrintTo(const BackoffCase& c, std::ostream* out) {
    *out << "n=" << c.n << " base=" << c.base << " max=" << c.max;
}

class BackoffTest : public ::testing::TestWithParam<BackoffCase> {};

TEST_P(BackoffTest, DoublesUpToTheCap) {
    const BackoffCase& c = GetParam();
    // Exact comparison of doubles works here because doubling changes only the exponent: 0.001 * 4
    // is the same double as 0.004.
    EXPECT_EQ(ListenerKeeper::backoff(c.n, Seconds(c.base), Seconds(c.max)).count(), c.expected);
}

// The cap of 1e12 lies far above 2^30 = 1073741824, so the rows for 30, 31 and 2147483647 show the
// limit on the exponent and not the cap.
INSTANTIATE_TEST_SUITE_P(Table, BackoffTest,
                         ::testing::Values(
                             // The application's 2 s and 60 s: 2, 4, 8, 16, 32, 60, 60 ...
                             BackoffCase{0, 2, 60, 2}, BackoffCase{1, 2, 60, 4},
                             BackoffCase{2, 2, 60, 8}, BackoffCase{3, 2, 60, 16},
                             BackoffCase{4, 2, 60, 32}, BackoffCase{5, 2, 60, 60},
                             BackoffCase{6, 2, 60, 60}, BackoffCase{1000, 2, 60, 60},
                             // A negative count waits the base; the exponent stops at 30.
                             BackoffCase{-3, 2, 60, 2}, BackoffCase{30, 1, 1e12, 1073741824.0},
                             BackoffCase{31, 1, 1e12, 1073741824.0},
                             BackoffCase{2147483647, 1, 1e12, 1073741824.0},
                             // A cap below the base wins at once.
                             BackoffCase{0, 2, 1, 1}, BackoffCase{2, 0.001, 60, 0.004}));

// ---- The keep-listening run with a scripted server ------------------------------------------

TEST_F(KeeperTest, FailedStartsWaitLongerEachTimeAndAListenerFailureStartsOver) {
    auto server = std::make_shared<ScriptedServer>();
    ProbeRecord probe(true);
    // Six failures walk through the whole rule with base 1ms and cap 5ms: 1, 2, 4, then 8 cut to
    // 5, and 5 twice more. The seventh start finds the script empty and succeeds.
    server->failStarts(socketError(EADDRINUSE), 6);
    keep(server, 1ms, 5ms, probe.probe());

    keeper->start();
    States states = log.waitForCount(Case::listening, 1);
    const auto inUse = ListenProblem::addressInUse();
    const States expected = {State::starting(), retryingAfter(1ms, inUse),
                             State::starting(), retryingAfter(2ms, inUse),
                             State::starting(), retryingAfter(4ms, inUse),
                             State::starting(), retryingAfter(5ms, inUse),
                             State::starting(), retryingAfter(5ms, inUse),
                             State::starting(), retryingAfter(5ms, inUse),
                             State::starting(), State::listening(ScriptedServer::answeredPort)};
    EXPECT_EQ(states, expected);
    EXPECT_EQ(keeper->listens(), 1);
    // One question for each failed start, none for the successful one. The port is the requested
    // one, and `true` follows from the server's loopback bind.
    const std::vector<std::pair<std::uint16_t, bool>> pushServerPort(6, {47901, true});
    EXPECT_EQ(probe.asked(), pushServerPort);

    // The listener fails: the server is stopped, the next start comes after the base, and a
    // failure of that start waits twice as long.
    server->failStarts(socketError(EADDRINUSE), 1);
    // Taken as a base line so that the check counts only the stop caused by the listener's
    // failure, however many came before.
    const int stopsBefore = server->stops();
    server->fail(std::error_code(ENETDOWN, std::system_category()));
    states = log.waitForCount(Case::listening, 2);
    // Skips the 14 states already checked: six pairs of starting and retrying, then starting and
    // listening.
    const States after(states.begin() + static_cast<long>(expected.size()), states.end());
    // The waits begin at 1ms again because listening had reset the count. The listener's failure
    // then counts as the first of the new series, so the failed start after it waits 2ms and not
    // 1ms.
    EXPECT_EQ(after,
              (States{retryingAfter(1ms, ListenProblem::failed("POSIX error 100: Network is down")),
                      State::starting(), retryingAfter(2ms, inUse), State::starting(),
                      State::listening(ScriptedServer::answeredPort)}));
    EXPECT_EQ(server->stops(), stopsBefore + 1);
    EXPECT_EQ(keeper->listens(), 2);
    EXPECT_EQ(keeper->state(), State::listening(ScriptedServer::answeredPort));
    EXPECT_FALSE(server->overlapped());
}

// One way for a start to fail and what must come of it. An empty `asked` demands that the problem
// is decided from the error alone. `name` becomes part of the test's name, so it has to be unique
// and made of letters, digits or underscores.
struct StartFailure {
    const char* name;
    std::exception_ptr error;
    HTTPServer::Bind bind;
    std::optional<bool> probeAnswer;
    ListenProblem expected;
    std::vector<std::pair<std::uint16_t, bool>> asked;
};

void PrintTo(const StartFailure& c, std::ostream* out) {
    *out << c.name;
}

class KeeperStartFailureTest : public KeeperTest,
                               public ::testing::WithParamInterface<StartFailure> {};

// The problem the owner is shown, and whether the keeper asked who holds the port (and how).
TEST_P(KeeperStartFailureTest, PublishesTheProblem) {
    const StartFailure& c = GetParam();
    // Asks for 47900 while the scripted server would answer 47901, so the recorded question shows
    // that the keeper probes the requested port.
    auto server = std::make_shared<ScriptedServer>(47900, c.bind);
    ProbeRecord probe(c.probeAnswer);
    server->failStarts(c.error, 1);
    // A long wait: the case ends by a stop during it.
    keep(server, 3600s, 3600s, probe.probe());
    keeper->start();
    // After the first failure the keeper sits in its hour-long wait, so the log holds exactly two
    // states here and no second probe can have been made.
    const States states = log.waitForCount(Case::retrying, 1);
    EXPECT_EQ(states, (States{State::starting(), retryingAfter(3600s, c.expected)}));
    EXPECT_EQ(probe.asked(), c.asked);
}

// An error of the DNS service category and not an errno value; the keeper turns it into a local
// network problem.
const std::error_code deniedByPolicy{NetworkError::dnsPolicyDenied, dnsServiceCategory()};

// For a taken port, wrapped in a StartError or not, only a probe answer of `false` leads to
// `lingering`; `true` and no answer both give `addressInUse`. The second value of a question is
// true for a loopback bind and false for `any`. ENETDOWN inside a StartError means `waiting`,
// while the same code reported by a listener that had been running means `failed`, as the tests
// around this table show. The last three rows expect no question at all.
INSTANTIATE_TEST_SUITE_P(
    Table, KeeperStartFailureTest,
    ::testing::Values(StartFailure{"TakenPushServer",
                                   socketError(EADDRINUSE),
                                   HTTPServer::Bind::loopback,
                                   true,
                                   ListenProblem::addressInUse(),
                                   {{47900, true}}},
                      StartFailure{"OnlyLingeringLANServer",
                                   socketError(EADDRINUSE),
                                   HTTPServer::Bind::any,
                                   false,
                                   ListenProblem::lingering(),
                                   {{47900, false}}},
                      StartFailure{"ProbeCannotTell",
                                   socketError(EADDRINUSE),
                                   HTTPServer::Bind::any,
                                   std::nullopt,
                                   ListenProblem::addressInUse(),
                                   {{47900, false}}},
                      StartFailure{"WaitingListenerPortTaken",
                                   std::make_exception_ptr(HTTPServer::StartError(
                                       std::error_code(EADDRINUSE, std::system_category()))),
                                   HTTPServer::Bind::any,
                                   false,
                                   ListenProblem::lingering(),
                                   {{47900, false}}},
                      StartFailure{
                          "LocalNetworkDenied",
                          std::make_exception_ptr(HTTPServer::StartError(deniedByPolicy)),
                          HTTPServer::Bind::any,
                          true,
                          ListenProblem::localNetwork("DNS service error -65570: policy denied"),
                          {}},
                      StartFailure{"WaitingForTheNetwork",
                                   std::make_exception_ptr(HTTPServer::StartError(
                                       std::error_code(ENETDOWN, std::system_category()))),
                                   HTTPServer::Bind::any,
                                   true,
                                   ListenProblem::waiting("POSIX error 100: Network is down"),
                                   {}},
                      StartFailure{"OtherFailure",
                                   std::make_exception_ptr(std::runtime_error("no listener")),
                                   HTTPServer::Bind::loopback,
                                   true,
                                   ListenProblem::failed("no listener"),
                                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeeperTest, StopDuringTheWaitEndsTheRun) {
    auto server = std::make_shared<ScriptedServer>();
    ProbeRecord probe(true);
    // Only one failure is scripted, so the start after the stop succeeds.
    server->failStarts(socketError(EADDRINUSE), 1);
    keep(server, 3600s, 3600s, probe.probe());
    keeper->start();
    log.waitForCount(Case::retrying, 1);

    keeper->stop();
    keeper->stop();  // reports nothing more
    EXPECT_EQ(keeper->state(), State::stopped());
    // Starting again shows, by the order of what is told, that the second stop told nothing.
    keeper->start();
    // Had the second stop told anything, another stopped state would stand before the second
    // starting state. Waiting for a later event proves this without a timed wait for nothing to
    // happen.
    const States states = log.waitForCount(Case::listening, 1);
    EXPECT_EQ(states, (States{State::starting(),
                              retryingAfter(3600s, ListenProblem::addressInUse()), State::stopped(),
                              State::starting(), State::listening(ScriptedServer::answeredPort)}));
    // The failed start and the one after the stop; the interrupted wait led to no start of its
    // own.
    EXPECT_EQ(server->starts(), 2);
    EXPECT_EQ(keeper->listens(), 1);
}

TEST_F(KeeperTest, StopDuringAPendingStartEndsItWithoutMore) {
    auto server = std::make_shared<ScriptedServer>();
    server->script({{ScriptedServer::Reply::pending, nullptr}});
    keep(server, 1ms, 1ms);
    keeper->start();
    // The starting state alone does not prove that the server has been called. Without this check
    // the stop could come before the start is pending and the test would take another path.
    ASSERT_TRUE(eventually([&] { return server->pending(); }));

    keeper->stop();
    // Read without waiting: stop() has to reach the server, and the cancellation has to be
    // delivered, before it returns.
    EXPECT_FALSE(server->pending());
    log.waitForCount(Case::stopped, 1);
    keeper->start();
    const States states = log.waitForCount(Case::listening, 1);
    // No retrying state appears although the start ended with an error: a cancellation brought
    // about by the stop is not a failure to retry.
    EXPECT_EQ(states, (States{State::starting(), State::stopped(), State::starting(),
                              State::listening(ScriptedServer::answeredPort)}));
    EXPECT_EQ(server->starts(), 2);
    EXPECT_FALSE(server->overlapped());
}

// The server was already binding when the stop came: it is stopped again at once, the owner
// never hears of that listener, and a new start waits until it is gone.
TEST_F(KeeperTest, AStartThatSucceedsAfterTheStopIsUndone) {
    auto server = std::make_shared<ScriptedServer>();
    server->script({{ScriptedServer::Reply::pendingThroughStop, nullptr}});
    keep(server, 1ms, 1ms);
    keeper->start();
    ASSERT_TRUE(eventually([&] { return server->pending(); }));

    keeper->stop();
    log.waitForCount(Case::stopped, 1);
    keeper->start();  // its run waits for the first one
    // The first start still holds its callback, so a second one now would overlap with it.
    EXPECT_EQ(server->starts(), 1);
    // Ends the first run from the test's own thread; only then may the second run start the
    // server.
    server->answerPending();

    const States states = log.waitForCount(Case::listening, 1);
    // The first start did succeed, yet just one listening state is told, that of the second start.
    // listens() below counts in the same way.
    EXPECT_EQ(states, (States{State::starting(), State::stopped(), State::starting(),
                              State::listening(ScriptedServer::answeredPort)}));
    EXPECT_EQ(server->stops(), 2);  // the keeper's stop and the run's own
    EXPECT_EQ(keeper->listens(), 1);
    EXPECT_FALSE(server->overlapped());
}

TEST_F(KeeperTest, StartWhileKeepingChangesNothing) {
    auto server = std::make_shared<ScriptedServer>();
    keep(server, 1ms, 1ms);
    // The idle state can be read but is not told: the log begins with starting.
    EXPECT_EQ(keeper->state(), State::idle());
    keeper->start();
    log.waitForCount(Case::listening, 1);
    // Followed directly by a stop, so anything this second start told would show up before the
    // stopped state.
    keeper->start();
    keeper->stop();
    const States states = log.waitForCount(Case::stopped, 1);
    EXPECT_EQ(states, (States{State::starting(), State::listening(ScriptedServer::answeredPort),
                              State::stopped()}));
    EXPECT_EQ(server->starts(), 1);
    EXPECT_EQ(keeper->listens(), 1);
}

TEST_F(KeeperTest, FailuresAfterTheStopAreDropped) {
    auto server = std::make_shared<ScriptedServer>();
    keep(server, 1ms, 1ms);
    keeper->start();
    log.waitForCount(Case::listening, 1);
    keeper->stop();
    // The scripted server still holds the keeper's handler and calls it, so it is the keeper that
    // has to ignore the report. The following start shows that no retrying state slipped in.
    server->fail(std::error_code(ENETDOWN, std::system_category()));
    keeper->start();
    const States states = log.waitForCount(Case::listening, 2);
    EXPECT_EQ(states, (States{State::starting(), State::listening(ScriptedServer::answeredPort),
                              State::stopped(), State::starting(),
                              State::listening(ScriptedServer::answeredPort)}));
}

// ---- The real HTTP server on real sockets ---------------------------------------------------

class IOLoop {
  public:
    // Two threads run the same context, so handlers can run at the same time as they would in a
    // server. work_ is initialised before this body, since run() would return at once from a
    // context without work.
    IOLoop() {
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { context_.run(); });
    }
    // Dropping the work guard is not enough while an accept or a timer is outstanding; stop()
    // makes run() return regardless, so the joins cannot hang on them. The threads must be joined
    // before context_ is destroyed.
    ~IOLoop() {
        work_.reset();
        context_.stop();
        for (std::thread& thread : threads_)
            thread.join();
    }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }

  private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
        context_.get_executor()};
    std::vector<std::thread> threads_;
};

// Another holder of a port: a listening socket of the test's own on 127.0.0.1, on a port that
// no other test or outgoing connection takes once it is released.
class PortHolder {
  public:
    PortHolder() : port_(static_cast<std::uint16_t>(test_ports::freeLoopbackPort())) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Listening, and not just binding, makes this a full holder of the port: connections to it
        // succeed while it is held.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 4) != 0) {
            throw std::runtime_error("cannot hold the port");
        }
    }
    ~PortHolder() { release(); }
    // May be called more than once. Setting fd_ to -1 keeps the destructor from closing a
    // descriptor number that the process may have reused by then.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

bool connects(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The real server, with a way for the test to report that its listener failed.
class FailureTap final : public ListenerKeeper::Server {
  public:
    // Takes a shared server because the fixture keeps its own reference to it.
    explicit FailureTap(std::shared_ptr<HTTPServer> server) : server_(std::move(server)) {}
    void start(std::function<void(std::exception_ptr, std::uint16_t)> done) override {
        server_->start(std::move(done));
    }
    void stop() override { server_->stop(); }
    // The handler is both kept for fail() and passed on, so a genuine failure of the real server
    // still reaches the keeper.
    void setOnFailure(std::function<void(std::error_code)> onFailure) override {
        {
            std::lock_guard guard(lock_);
            onFailure_ = onFailure;
        }
        server_->setOnFailure(std::move(onFailure));
    }
    std::uint16_t requestedPort() const override { return server_->requestedPort(); }
    HTTPServer::Bind bind() const override { return server_->bind(); }
    // Needs a handler set by the keeper, as an empty std::function would throw. The real listener
    // is not touched and stays open, so the restart on the same port depends on the keeper
    // stopping the server first.
    void fail(std::error_code error) {
        std::function<void(std::error_code)> onFailure;
        {
            std::lock_guard guard(lock_);
            onFailure = onFailure_;
        }
        onFailure(error);
    }

  private:
    std::shared_ptr<HTTPServer> server_;
    std::mutex lock_;
    std::function<void(std::error_code)> onFailure_;
};

class KeeperSocketTest : public KeeperTest {
  protected:
    // The tests only open connections and send no request, so the handler is just something valid
    // to pass. It captures nothing, so its coroutine does not depend on the closure staying alive.
    std::shared_ptr<HTTPServer> server(std::uint16_t port, HTTPServer::Bind bind) {
        return std::make_shared<HTTPServer>(loop.executor(), port, bind,
                                            HTTPServerLimits{{1024, 4096}}, 20s, 16, std::nullopt,
                                            [](HTTPRequest) -> boost::asio::awaitable<HTTPReply> {
                                                co_return HTTPResponse{204, {}, {}};
                                            });
    }
    // The keeper goes first, then the server, both while the loop's threads still run. `loop` is
    // declared before `kept`, so it is the last to be destroyed.
    void TearDown() override {
        KeeperTest::TearDown();
        kept.reset();
    }

    IOLoop loop;
    std::shared_ptr<HTTPServer> kept;
};

class KeeperHeldPortTest : public KeeperSocketTest,
                           public ::testing::WithParamInterface<HTTPServer::Bind> {};

TEST_P(KeeperHeldPortTest, RetriesUntilTheOtherHolderLetsGo) {
    PortHolder holder;
    const std::uint16_t port = holder.port();
    kept = server(port, GetParam());
    keep(kept, 2ms, 8ms);

    keeper->start();
    // The keeper goes on retrying while the test looks, so the log may already be longer; only its
    // first eight states are compared. The waits are 2, 4 and 8ms, then 16 cut to the cap of 8.
    States states = log.waitForCount(Case::retrying, 4);
    const auto inUse = ListenProblem::addressInUse();
    EXPECT_EQ(States(states.begin(), states.begin() + 8),
              (States{State::starting(), retryingAfter(2ms, inUse), State::starting(),
                      retryingAfter(4ms, inUse), State::starting(), retryingAfter(8ms, inUse),
                      State::starting(), retryingAfter(8ms, inUse)}));
    EXPECT_EQ(keeper->listens(), 0);

    // The keeper is not told of this; it finds the port free at its next retry, at most about 8ms
    // later.
    holder.release();
    states = log.waitForCount(Case::listening, 1);
    EXPECT_EQ(states.back(), State::listening(port));
    EXPECT_EQ(keeper->listens(), 1);
    EXPECT_TRUE(connects(port));

    keeper->stop();
    // Checked right after stop() returns, so the port has to be closed by then and not some time
    // later.
    EXPECT_FALSE(connects(port));
}

INSTANTIATE_TEST_SUITE_P(Binds, KeeperHeldPortTest,
                         ::testing::Values(HTTPServer::Bind::loopback, HTTPServer::Bind::any),
                         [](const auto& info) {
                             return info.param == HTTPServer::Bind::any ? "Any" : "Loopback";
                         });

TEST_F(KeeperSocketTest, AFailedListenerIsStartedAgainAfterTheBase) {
    const std::uint16_t port = PortHolder().port();  // free once the holder is gone
    kept = server(port, HTTPServer::Bind::any);
    // The keeper is given the tap in place of the server, so its starts and stops still act on the
    // real sockets.
    auto tap = std::make_shared<FailureTap>(kept);
    keep(tap, 5ms, 60ms);
    keeper->start();
    log.waitForCount(Case::listening, 1);
    EXPECT_TRUE(connects(port));

    tap->fail(std::error_code(ENETDOWN, std::system_category()));
    // The wait is the base of 5ms because the listener had been running. Reaching the second
    // listening state on the same port shows that the first listener was closed before the new
    // bind.
    const States states = log.waitForCount(Case::listening, 2);
    EXPECT_EQ(states,
              (States{State::starting(), State::listening(port),
                      retryingAfter(5ms, ListenProblem::failed("POSIX error 100: Network is down")),
                      State::starting(), State::listening(port)}));
    EXPECT_EQ(keeper->listens(), 2);
    EXPECT_TRUE(connects(port));
}

}  // namespace listener_keeper_test
}  // namespace veltrimora
