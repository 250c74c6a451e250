/*
 * Runs programs as child processes and an end-to-end server inside the test process, and joins the
 * two into a paired setup. A Child owns two reader threads that move the pipes' bytes into
 * buffers; the waiting methods sleep on a condition variable under the same lock until a line, the
 * end of output or a deadline comes. StandInHub starts the Python hub as a Child and polls its
 * port before its constructor returns. InProcessLan reads that hub's config.json, so the hub's
 * folder has to be written first. PairedSetup relies on this order: hub, then LAN server, then
 * pairing through the phone tool, then loading the state that the tool wrote.
 */
#include "tests/system_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>
#include <system_error>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "e2e/replay_guard.hpp"
#include "kit/api/e2e_service.hpp"
#include "kit/api/hub_http_upstream.hpp"
#include "kit/api/hub_identity.hpp"
#include "kit/api/paired_device_store.hpp"
#include "kit/api/pairing_code_box.hpp"
#include "kit/api/secret_store.hpp"
#include "kit/http/http_server.hpp"
#include "kit/http/thread_loops.hpp"
#include "kit/hub/hub_config_file.hpp"

extern char** environ;

namespace veltrimora::system_test {

namespace asio = boost::asio;

// Computed at the call: as a default argument it gives each wait its own 60 seconds, not a share
// of one budget for the whole test.
phone::Deadline guardDeadline() {
    return std::chrono::steady_clock::now() + guard;
}

TempFolder::TempFolder() {
    // mkdtemp overwrites the six X's in place with the name it chose, so the pattern must be a
    // writable string and is read back afterwards as the path.
    std::string pattern = (fs::temp_directory_path() / "veltrimora-system-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category());
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // The error_code overload keeps remove_all from throwing on file system errors, which in a
    // destructor would end the process; a folder that cannot be removed stays behind.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

namespace {

// Copies this process's environment and lays `extra` over it, so a name present in both takes the
// value from `extra`.
Environment environmentWith(const std::map<std::string, std::string>& extra) {
    Environment environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // Splits at the first equals sign only: "OPTS=a=b" becomes the name "OPTS" with the value
        // "a=b". An entry without one is skipped.
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : extra)
        environment[name] = value;
    return environment;
}

}  // namespace

Child::Child(const fs::path& program, std::vector<std::string> arguments,
             std::map<std::string, std::string> environment,
             std::optional<fs::path> workingDirectory) {
    SpawnOptions options;
    options.program = program;
    options.arguments = std::move(arguments);
    if (!environment.empty()) options.environment = environmentWith(environment);
    options.workingDirectory = std::move(workingDirectory);
    start(std::move(options));
}

Child::Child(const fs::path& program, std::vector<std::string> arguments, Environment environment,
             OnlyEnvironment) {
    SpawnOptions options;
    options.program = program;
    options.arguments = std::move(arguments);
    // Set without a merge, even when the map is empty: nothing of this process's environment is
    // added here.
    options.environment = std::move(environment);
    start(std::move(options));
}

// Creates the pipes, launches the child with their write ends as its output and error, then starts
// one reader thread for each read end. If anything fails up to the launch, the descriptors opened
// so far are closed and the constructor throws, so ~Child only runs with a launched process.
void Child::start(SpawnOptions options) {
    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of other children. A write end inherited by one of
    // them would hold the pipe open, and the reader would not see the end of output.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        throw std::system_error(errno, std::generic_category());
    }
    options.output = StandardStream::to(out[1]);
    options.error = StandardStream::to(err[1]);
    try {
        process_ = SpawnedProcess::launch(options);
    } catch (...) {
        for (int fd : {out[0], out[1], err[0], err[1]})
            close(fd);
        throw;
    }
    // The parent's own write ends must go: while one is open, read() does not report end of file,
    // the done flags stay false and the joins in the destructor would block.
    close(out[1]);
    close(err[1]);
    // The descriptor is captured by value because the array is gone once start() returns. From
    // here the reader thread owns it and closes it.
    outReader_ = std::thread([this, fd = out[0]] { readInto(fd, out_, outDone_); });
    errReader_ = std::thread([this, fd = err[0]] { readInto(fd, err_, errDone_); });
}

// The kill comes before the joins because the readers end when the pipes reach end of file, which
// a child still running would hold off. The joins must finish before the members go, since the
// threads use the lock, the buffers and the flags.
Child::~Child() {
    process_->kill();
    process_->waitForExit(Seconds(30));
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
}

// Thread body for one pipe. It appends chunks as they come, so a chunk may end in the middle of a
// line; the line methods therefore look for newlines in the buffer, not in chunks.
void Child::readInto(int fd, std::string& buffer, bool& done) {
    char chunk[16384];
    for (;;) {
        const ssize_t count = read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        // Taken only after read() returned, so a silent child does not keep output() or a waiting
        // method from the lock.
        std::lock_guard hold(lock_);
        // End of file (0) and a read error (-1) are treated alike: both mark the stream as done
        // and wake the waiters, who would otherwise sleep until their deadline.
        if (count <= 0) {
            done = true;
            changed_.notify_all();
            break;
        }
        buffer.append(chunk, static_cast<std::size_t>(count));
        changed_.notify_all();
    }
    close(fd);
}

// Scans from consumed_ and moves it past the newline. With "ab\ncd" in out_, the first call
// returns "ab" and sets consumed_ to 3; the next finds no newline from there and waits. If output
// ends at that point, "cd" is not returned as a line, but output() still holds it.
std::optional<std::string> Child::nextLine(phone::Deadline until) {
    std::unique_lock hold(lock_);
    for (;;) {
        const auto newline = out_.find('\n', consumed_);
        if (newline != std::string::npos) {
            std::string line = out_.substr(consumed_, newline - consumed_);
            consumed_ = newline + 1;
            return line;
        }
        if (outDone_) return std::nullopt;
        if (changed_.wait_until(hold, until) == std::cv_status::timeout) return std::nullopt;
    }
}

std::optional<int> Child::wait(phone::Deadline until) {
    // A deadline already past gives a negative remainder, which the max turns into 0 for the call
    // below.
    const auto left = std::chrono::duration<double>(until - std::chrono::steady_clock::now());
    if (!process_->waitForExit(Seconds(std::max(0.0, left.count())))) return std::nullopt;
    // The output is complete once the child ended and its pipes closed.
    {
        std::unique_lock hold(lock_);
        // A timeout here is not an error: the exit status is returned even if a pipe is still open
        // at the deadline.
        changed_.wait_until(hold, until, [this] { return outDone_ && errDone_; });
    }
    const auto end = *process_->termination();
    // A child ended by signal 9 gives 137, and one that exits with 3 gives 3.
    return end.signaled ? 128 + end.status : end.status;
}

namespace {

// The first whole line of `buffer` that holds `text`: a line still being written may hold it
// only in part.
std::optional<std::string> lineWith(const std::string& buffer, const std::string& text) {
    std::size_t start = 0;
    // Each pass needs a newline, so an unfinished tail is left out: in "ready\npor" a search for
    // "por" finds nothing until that line is complete.
    for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = buffer.substr(start, end - start);
        if (line.find(text) != std::string::npos) return line;
    }
    return std::nullopt;
}

}  // namespace

// Searches the whole buffer from its start on each wakeup, apart from consumed_. It can thus find
// a line that nextLine already handed out, and repeated calls with the same text return the same
// first match.
std::optional<std::string> Child::waitForLine(bool error, const std::string& text,
                                              phone::Deadline until) {
    std::unique_lock hold(lock_);
    for (;;) {
        // Looked for before the done flag is tested, so a line that arrived together with the end
        // of output is still found.
        if (auto line = lineWith(error ? err_ : out_, text)) return line;
        if (error ? errDone_ : outDone_) return std::nullopt;
        // One last look after the timeout, because the reader may have added the line before this
        // thread got the lock back.
        if (changed_.wait_until(hold, until) == std::cv_status::timeout)
            return lineWith(error ? err_ : out_, text);
    }
}

std::optional<std::string> Child::outputLine(const std::string& text, phone::Deadline until) {
    return waitForLine(false, text, until);
}

std::optional<std::string> Child::errorLine(const std::string& text, phone::Deadline until) {
    return waitForLine(true, text, until);
}

bool Child::running() {
    return process_->isRunning();
}
void Child::terminate() {
    process_->terminate();
}
void Child::kill() {
    process_->kill();
}
void Child::signal(int number) {
    // The leading :: selects the system function; inside the class a plain kill would name the
    // member without arguments.
    if (process_->isRunning()) ::kill(process_->pid(), number);
}

std::string Child::output() {
    // Returns a copy made under the lock, since the reader thread may be appending and moving the
    // string's storage.
    std::lock_guard hold(lock_);
    return out_;
}

std::string Child::errors() {
    std::lock_guard hold(lock_);
    return err_;
}

// Uses wait's default deadline. A program still running then is killed and reported as -1, a value
// that wait itself does not produce for an ended child, with the output read up to that moment.
RunResult run(const fs::path& program, std::vector<std::string> arguments) {
    Child child(program, std::move(arguments));
    RunResult result;
    const auto status = child.wait();
    if (!status) child.kill();
    result.status = status.value_or(-1);
    result.out = child.output();
    result.err = child.errors();
    return result;
}

RunResult runPhone(const fs::path& stateFile, std::vector<std::string> arguments) {
    // The state option goes in front of the subcommand and its arguments.
    arguments.insert(arguments.begin(), {"--state", stateFile.string()});
    return run(VELTRIMORA_PHONE_PROGRAM, std::move(arguments));
}

// Throws on a failed pairing, with both outputs in the message, so that a test does not go on with
// an unpaired phone.
void pairWithPhone(const fs::path& stateFile, const std::string& link) {
    const auto result = runPhone(stateFile, {"pair", link, "--name", "test phone"});
    if (result.status != 0) throw std::runtime_error("pairing failed: " + result.err + result.out);
}

void writeHubConfig(const fs::path& folder, int port, const std::string& token, const Json& extra) {
    Json config{
        {"app_token", token}, {"edition", "public"}, {"label", "system test hub"}, {"port", port}};
    // Keys in `extra` replace the defaults above, so a test can also override the port or the
    // label.
    config.update(extra);
    // The stream is a temporary, closed at the end of this statement, so the file is flushed
    // before a hub is started on it.
    std::ofstream(folder / "config.json") << config.dump();
}

std::string pushURL(int port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/push";
}

phone::HTTPResult HubControl::call(const std::string& method, const std::string& path,
                                   const Json& body) const {
    // A new client for each call, matching the "Connection: close" header below; no connection is
    // shared between calls, which lets the method be const.
    phone::HTTPClient client(phone::BaseURL::parse(baseURL()), guardDeadline());
    // A GET goes out with an empty body, whatever `body` holds.
    const std::string text = method == "GET" ? "" : body.dump();
    return client.send(method, path,
                       {{"Authorization", "Bearer " + token_},
                        {"Content-Type", "application/json"},
                        {"Connection", "close"}},
                       Bytes(text.begin(), text.end()), guardDeadline());
}

Json HubControl::state() const {
    return Json::parse(toString(call("GET", "/_test/state").body));
}

bool HubControl::waitForStreams(int count) const {
    const auto until = guardDeadline();
    while (std::chrono::steady_clock::now() < until) {
        // An answer without the key counts as -1, so it does not match a count of zero or more and
        // the polling goes on.
        if (state().value("streams", -1) == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool HubControl::waitUntilListening(const std::function<bool()>& running) const {
    const auto until = guardDeadline();
    while (std::chrono::steady_clock::now() < until) {
        try {
            // Constructing the client is the whole probe and no request is sent. An HTTPFailure
            // means not listening yet; other exceptions leave the function.
            phone::HTTPClient probe(phone::BaseURL::parse(baseURL()), until);
            return true;
        } catch (const phone::HTTPFailure&) {
        }
        // Asked after each failed attempt, so a hub that dies at start is noticed within one round
        // and not at the 60 second deadline.
        if (!running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Prepares the folder and its configuration but starts no process. The initialisers depend on the
// order of declaration: base uses folder, and hub uses hubPort.
HubBase::HubBase()
    : base(folder / "hub"),
      hubPort(freeLoopbackPort()),
      pushPort(freeLoopbackPort()),  // never the hub's: the shared counter hands out each in turn
      hub(hubPort, hubToken),
      script(fs::path(VELTRIMORA_SOURCE_DIR) / "hub" / "vorno_hub.py") {
    fs::create_directories(base);
    writeHubConfig(base, hubPort, hubToken, {{"push_forward_url", pushURL(pushPort)}});
}

StandInHub::StandInHub(std::map<std::string, std::string> environment, const Json& config)
    : control_(freeLoopbackPort(), token_) {
    writeHubConfig(folder_.path(), port(), token_, config);
    // emplace does not replace an existing key, so a test that passes one of these variables
    // itself keeps its own value.
    environment.emplace("VORNO_HUB_BASE", folder_.path().string());
    environment.emplace("VORNO_HUB_TEST_CONTROL", "1");
    environment.emplace("PYTHONDONTWRITEBYTECODE", "1");
    process_ = std::make_unique<Child>(
        "/usr/bin/python3",
        std::vector<std::string>{"-B", std::string(VELTRIMORA_SOURCE_DIR) + "/hub/vorno_hub.py"},
        environment, folder_.path());
    // Ready once its port takes connections.
    if (!control_.waitUntilListening([this] { return process_->running(); })) {
        if (!process_->running())
            throw std::runtime_error("the stand-in hub ended at start: " + process_->output());
        // Throwing here does not leave the hub running: process_ is already a finished member, so
        // its destructor kills the child.
        throw std::runtime_error("the stand-in hub does not listen");
    }
}

// Members go in reverse order, so process_ is destroyed before folder_: the hub is killed and
// waited for before its folder is removed.
StandInHub::~StandInHub() = default;

void StandInHub::kill() {
    process_->kill();
    // Waits for the end, so that a caller which goes on to check the port or restart a hub does
    // not race with the dying process.
    process_->wait();
}

// Tries one connection and closes it at once. A failed connect, whatever its cause, answers false;
// only failing to create the socket throws.
bool acceptsConnections(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

bool processEnds(pid_t pid) {
    const auto until = guardDeadline();
    while (std::chrono::steady_clock::now() < until) {
        // Signal 0 delivers nothing and only checks that the id exists. Just ESRCH counts as
        // ended, since EPERM would mean that the process is there but belongs to another user. An
        // ended child keeps its id until its parent has waited for it.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Holds the server and the objects it serves from. The members are declared in order of need:
// identity is loaded from secrets, and the service and server built in the constructor body use
// the loops and the context above them.
struct InProcessLan::Impl {
    // The connections on loops of their own, as in the application; destroyed last.
    ThreadLoops connectionLoops{2};
    asio::io_context context;
    // Keeps context.run() from returning while there is nothing to do, such as before the server
    // has started.
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    MemorySecretStore secrets;
    HubIdentity identity;
    std::shared_ptr<HubConfigFile> config;
    std::shared_ptr<PairedDeviceStore> devices;
    std::shared_ptr<PairingCodeBox> codes;
    std::shared_ptr<ReplayGuard> replay;
    std::shared_ptr<HubHTTPUpstream> upstream;
    std::shared_ptr<E2EService> service;
    // Written by the test's thread and read by the request handler, hence atomic; a negative value
    // means no limit.
    std::atomic<long long> maxReply{-1};
    std::unique_ptr<HTTPServer> server;
    std::vector<std::thread> threads;
    std::uint16_t port = 0;

    Impl(const fs::path& hubBase, const fs::path& devicesFile, const Settings& settings)
        : identity(HubIdentity::loadOrCreate(secrets)),
          config(std::make_shared<HubConfigFile>(hubBase / "config.json")),
          devices(std::make_shared<PairedDeviceStore>(devicesFile)),
          codes(std::make_shared<PairingCodeBox>(PairingCodeBox::Seconds(600), 5,
                                                 PairingCodeBox::randomCode)),
          replay(
              std::make_shared<ReplayGuard>(settings.replayWindow, 600, settings.replayCapacity)) {
        auto upstreamOptions = HubHTTPUpstream::Options::withTimeout(120);
        // The upstream gets the same loops that the server's connections are put on below.
        upstreamOptions.callerLoops = connectionLoops.executors();
        upstream = std::make_shared<HubHTTPUpstream>(
            context.get_executor(), [config = config] { return config->baseURL(); },
            [config = config] { return config->token(); }, upstreamOptions);
        service = std::make_shared<E2EService>(
            identity, devices, codes, upstream,
            E2EService::Options{"system test hub", settings.pingInterval, settings.streamBacklog,
                                settings.pairingReplayCapacity, settings.streamsPerDevice,
                                settings.streamsInAll, settings.replyBudget, settings.replyShare},
            replay);
        // Port 0 lets the system choose a free port; the one really bound comes back through the
        // start callback.
        server = std::make_unique<HTTPServer>(
            context.get_executor(), 0, HTTPServer::Bind::loopback,
            HTTPServerLimits{{16384, 33554432}}, std::chrono::seconds(30), 64, std::nullopt,
            [service = service, this](HTTPRequest request) -> asio::awaitable<HTTPReply> {
                // Loaded once per request, so a change by setMaxReply applies to requests that
                // begin after it.
                const long long limit = maxReply.load();
                co_return co_await service->handle(
                    std::move(request),
                    limit < 0 ? std::nullopt
                              : std::optional<std::size_t>(static_cast<std::size_t>(limit)));
            });
        server->setConnectionLoops(connectionLoops.executors());
        // The threads run before the server starts, because this constructor then blocks on the
        // future and cannot run the context itself.
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { context.run(); });
        std::promise<std::uint16_t> started;
        server->start([&](std::exception_ptr error, std::uint16_t bound) {
            if (error)
                started.set_exception(error);
            else
                started.set_value(bound);
        });
        try {
            // Blocks until the callback reported, and rethrows the start error if there was one.
            port = started.get_future().get();
        } catch (...) {
            // A constructor that throws does not get its destructor run, and destroying threads
            // that are still joinable would terminate the process.
            stop();
            throw;
        }
    }

    // Stops the server first, then the connection loops, then the context. context.stop() makes
    // run() return even with handlers pending, so the joins do not wait for them. Clearing the
    // vector tells ~Impl that there is nothing left to stop.
    void stop() {
        server->stop();
        connectionLoops.stop();
        work.reset();
        context.stop();
        for (auto& thread : threads)
            thread.join();
        threads.clear();
    }

    ~Impl() {
        if (!threads.empty()) stop();
    }
};

InProcessLan::InProcessLan(const fs::path& hubBase, const fs::path& devicesFile, Settings settings)
    : impl_(std::make_unique<Impl>(hubBase, devicesFile, settings)) {}

// Defaulted here and not in the header, because unique_ptr needs the complete Impl to delete it.
InProcessLan::~InProcessLan() = default;

std::uint16_t InProcessLan::port() const {
    return impl_->port;
}
std::string InProcessLan::url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

// The link carries the new code, the hub's raw public key and this server's address, which is what
// pairWithPhone passes to the phone tool.
std::string InProcessLan::openPairing() {
    const auto code = impl_->codes->issue(PairingCodeBox::Clock::now());
    return PairingPayload{code.code, impl_->identity.publicKeyRaw(), {url()}}.link();
}

E2EService& InProcessLan::service() {
    return *impl_->service;
}
PairedDeviceStore& InProcessLan::devices() {
    return *impl_->devices;
}
PairingCodeBox& InProcessLan::codes() {
    return *impl_->codes;
}
std::shared_ptr<E2EService> InProcessLan::sharedService() {
    return impl_->service;
}
std::shared_ptr<PairedDeviceStore> InProcessLan::sharedDevices() {
    return impl_->devices;
}
const HubIdentity& InProcessLan::identity() const {
    return impl_->identity;
}
Bytes InProcessLan::hubPublicKey() const {
    return impl_->identity.publicKeyRaw();
}

void InProcessLan::setMaxReply(std::optional<std::size_t> limit) {
    // A limit of 0 stays 0 and is a real limit; only an absent one becomes -1.
    impl_->maxReply = limit ? static_cast<long long>(*limit) : -1;
}

std::size_t InProcessLan::connectionCount() const {
    return impl_->server->connectionCount();
}

namespace {

// The hub notices a stream whose reader left only when it next writes to it: frequent hub
// pings (which the service drops) let the tests see our side close promptly.
std::map<std::string, std::string> withFrequentHubPings(std::map<std::string, std::string> env) {
    // A test's own value wins, as emplace leaves an existing entry alone.
    env.emplace("VORNO_HUB_PING_MS", "20");
    return env;
}

}  // namespace

// The order of members matters: the hub is listening and its config.json written before lan reads
// from that folder. On destruction lan stops before the hub is killed.
PairedSetup::PairedSetup(InProcessLan::Settings settings,
                         std::map<std::string, std::string> hubEnvironment)
    : hub(withFrequentHubPings(std::move(hubEnvironment))),
      lan(hub.folder(), folder / "devices.json", settings),
      stateFile(folder / "phone" / "state.json") {
    pairWithPhone(stateFile, lan.openPairing());
    // Loaded only after the pairing, which runs in another process and leaves its result in this
    // file.
    phoneState = *phone::PhoneState::load(stateFile);
}

std::unique_ptr<Child> PairedSetup::startPhone(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"--state", stateFile.string()});
    // Held by pointer because a Child cannot be copied or moved.
    return std::make_unique<Child>(VELTRIMORA_PHONE_PROGRAM, std::move(arguments));
}

// Posts one envelope and reports both levels of the answer. A sealed 404 gives httpStatus 200,
// sealed true and status 404, with the opened body; a plain 401 gives 401 for both statuses and
// leaves sealed false.
Answer send(const std::string& url, const Bytes& envelopeJson, const E2ESession& session,
            const std::string& requestId) {
    phone::Phone client{guard};
    const auto reply = client.post({url}, "/e2e", envelopeJson);
    Answer answer;
    answer.httpStatus = reply.status;
    answer.body = reply.body;
    answer.status = reply.status;
    // Only a 200 with exactly this content type is opened as an envelope; other replies keep the
    // plain status and body set above.
    if (reply.status == 200 && reply.header("Content-Type") == "application/json") {
        const auto opened = session.openResponse(E2EEnvelope::decode(reply.body), requestId);
        answer.sealed = true;
        answer.status = static_cast<int>(opened.status);
        answer.body = opened.body.value_or(Bytes{});
    }
    // With exceptions off, a body that is not JSON gives a discarded value, which is not an
    // object, so code stays empty.
    const auto json = Json::parse(answer.body.begin(), answer.body.end(), nullptr, false);
    if (json.is_object() && json.contains("error") && json["error"].is_string())
        answer.code = json["error"].get<std::string>();
    return answer;
}

UnreadRequest::UnreadRequest(std::uint16_t port, const Bytes& envelope)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd_);
        throw std::runtime_error("connect failed");
    }
    // Written by hand so that nothing here reads the reply. The length must match the envelope
    // appended below, or the server would misjudge where the body ends.
    std::string request =
        "POST /e2e HTTP/1.1\r\nHost: hub\r\nContent-Length: " + std::to_string(envelope.size()) +
        "\r\n\r\n";
    request.append(envelope.begin(), envelope.end());
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
    // SIGPIPE, which would end the test process. A partial send also counts as failure.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        ::close(fd_);
        throw std::runtime_error("send failed");
    }
}

UnreadRequest::~UnreadRequest() {
    ::close(fd_);
}

}  // namespace veltrimora::system_test
