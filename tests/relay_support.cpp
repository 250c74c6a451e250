#include "tests/relay_support.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "e2e/replay_guard.hpp"
#include "kit/api/e2e_service.hpp"
#include "kit/api/hub_http_upstream.hpp"
#include "kit/api/paired_device_store.hpp"
#include "kit/api/pairing_code_box.hpp"
#include "kit/api/secret_store.hpp"

namespace veltrimora::system_test {

namespace asio = boost::asio;

// The folder member is declared before the two paths, so it exists by the time they are built from
// it. The authority key made here signs what issue() hands out, so both files must stay in place
// as long as certificates are requested.
TestCertificates::TestCertificates() : caFile_(folder_ / "ca.pem"), caKey_(folder_ / "ca.key") {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", caKey_.string(), "-out", caFile_.string(), "-days", "2", "-subj",
             "/CN=Relay Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
}

TestCertificates::Issued TestCertificates::issue(const std::string& subjectAltName,
                                                 bool selfSigned) {
    // The counter gives each certificate its own file names, server1.pem and then server2.pem, so
    // an earlier result stays valid after later calls.
    const std::string name = "server" + std::to_string(++issued_);
    Issued issued{folder_ / (name + ".pem"), folder_ / (name + ".key")};
    // One command makes key and certificate together here. The authority takes no part, so a
    // client that trusts only caFile() finds no chain to this certificate.
    if (selfSigned) {
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", issued.key.string(), "-out", issued.certificate.string(),
                 "-days", "2", "-subj", "/CN=relay test", "-addext",
                 "subjectAltName=" + subjectAltName});
        return issued;
    }
    const fs::path request = folder_ / (name + ".csr");
    const fs::path extensions = folder_ / (name + ".ext");
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // openssl reads the file below.
    std::ofstream(extensions) << "subjectAltName=" << subjectAltName << "\n"
                              << "extendedKeyUsage=serverAuth\n";
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", issued.key.string(), "-out", request.string(), "-subj", "/CN=relay test"});
    // The names come from the extensions file because signing a request this way does not copy
    // extensions out of the request by default. The serial option creates the authority's serial
    // file when there is none yet.
    openssl({"x509", "-req", "-in", request.string(), "-CA", caFile_.string(), "-CAkey",
             caKey_.string(), "-CAcreateserial", "-out", issued.certificate.string(), "-days", "2",
             "-extfile", extensions.string()});
    return issued;
}

void TestCertificates::openssl(std::vector<std::string> arguments) const {
    // A non-zero exit becomes an exception carrying openssl's own error text, so a failed step
    // ends the set-up instead of leaving later code with a missing file.
    const RunResult result = run("/usr/bin/openssl", std::move(arguments));
    if (result.status != 0) throw std::runtime_error("openssl failed: " + result.err);
}

RelayStandIn::RelayStandIn(Setup setup) {
    std::vector<std::string> arguments{"--port", std::to_string(setup.port)};
    if (setup.tls) {
        arguments.insert(arguments.end(), {"--cert", setup.tls->certificate.string(), "--key",
                                           setup.tls->key.string()});
    }
    if (setup.salt) arguments.insert(arguments.end(), {"--salt", *setup.salt});
    process_ = std::make_unique<Child>(VELTRIMORA_RELAY_STANDIN_PROGRAM, std::move(arguments));
    // The child's first line is both the sign that it is up and the source of its addresses, since
    // with port 0 the number is known only once it has bound. No line, or one without the relay
    // mark, ends in an exception with what the child wrote to its error output.
    const auto line = process_->nextLine();
    const std::string relayMark = " relay=";
    const std::string controlMark = " control=";
    if (!line || line->find(relayMark) == std::string::npos) {
        throw std::runtime_error("the relay stand-in did not start: " + process_->errors());
    }
    const auto relayAt = line->find(relayMark) + relayMark.size();
    const auto controlAt = line->find(controlMark);
    url_ = line->substr(relayAt, controlAt - relayAt);
    control_ = line->substr(controlAt + controlMark.size());
    const auto colon = url_.rfind(':');
    port_ = std::stoi(url_.substr(colon + 1, url_.find('/', colon) - colon - 1));
}

RelayStandIn::~RelayStandIn() = default;

Json RelayStandIn::call(const std::string& method, const std::string& path, const Json& body) {
    phone::HTTPClient client(phone::BaseURL::parse(control_), guardDeadline());
    const std::string text = method == "GET" ? "" : body.dump();
    const auto result =
        client.send(method, path, {{"Content-Type", "application/json"}, {"Connection", "close"}},
                    Bytes(text.begin(), text.end()), guardDeadline());
    // Parsing is told not to throw. A body that is empty, not JSON, or JSON but no object is
    // replaced by an empty object, so the status can be stored in it and callers can index the
    // answer without a check of their own.
    Json answer = Json::parse(result.body.begin(), result.body.end(), nullptr, false);
    if (!answer.is_object()) answer = Json::object();
    answer["httpStatus"] = result.status;
    return answer;
}

void RelayStandIn::script(const Json& script) {
    const Json answer = call("POST", "/script", script);
    if (answer["httpStatus"] != 200) throw std::runtime_error("bad script: " + answer.dump());
}

bool RelayStandIn::send(const std::string& frame, std::optional<int> conn) {
    Json body = {{"text", frame}};
    if (conn) body["conn"] = *conn;
    return call("POST", "/send", body)["httpStatus"] == 200;
}

bool RelayStandIn::flood(const std::string& pattern, std::uint64_t count) {
    return call("POST", "/flood", {{"text", pattern}, {"count", count}})["httpStatus"] == 200;
}

bool RelayStandIn::close(int code) {
    return call("POST", "/close", {{"code", code}})["httpStatus"] == 200;
}

bool RelayStandIn::drop() {
    return call("POST", "/drop")["httpStatus"] == 200;
}

bool RelayStandIn::pause(std::chrono::milliseconds duration) {
    return call("POST", "/pause", {{"ms", duration.count()}})["httpStatus"] == 200;
}

Json RelayStandIn::state() {
    return call("GET", "/state");
}

std::optional<int> RelayStandIn::newestConnection() {
    std::optional<int> newest;
    for (const auto& connection : state().value("connections", Json::array())) {
        if (connection.value("registered", false)) newest = connection["conn"].get<int>();
    }
    return newest;
}

void RelayStandIn::fetch(std::chrono::milliseconds wait) {
    const Json answer = call("GET", "/events?from=" + std::to_string(events_.size()) +
                                        "&wait=" + std::to_string(wait.count()));
    if (!answer.contains("events")) return;
    for (const auto& event : answer["events"])
        events_.push_back(event);
}

Json RelayStandIn::next(const std::function<bool(const Json&)>& match) {
    const auto until = guardDeadline();
    for (;;) {
        // The cursor also moves past events that do not match, and later calls never return to
        // them. With open, text, close in the list, asking for text leaves the cursor at 2, so
        // asking for open afterwards waits for a new one. Tests must therefore ask in the order in
        // which things happen; all() still shows what was skipped.
        for (; cursor_ < events_.size(); ++cursor_) {
            if (match(events_[cursor_])) return events_[cursor_++];
        }
        // Checked only once the events at hand are used up, so those fetched before the process
        // ended can still match. The null returned here is what callers tell apart from an event
        // with is_object().
        if (std::chrono::steady_clock::now() > until || !process_->running()) return nullptr;
        fetch(std::chrono::milliseconds(500));
    }
}

Json RelayStandIn::next(const std::string& type) {
    return next([&](const Json& event) { return event.value("type", "") == type; });
}

Json RelayStandIn::nextText(const std::string& text) {
    return next([&](const Json& event) {
        return event.value("type", "") == "text" && event.value("text", "") == text;
    });
}

std::string RelayStandIn::nextFrameFor(const std::string& id) {
    const Json event = next([&](const Json& e) {
        // The prefix includes the closing quote and the comma, so id 7 does not match a frame for
        // id 70. It also means the id must be the frame's first key, written without spaces.
        return e.value("type", "") == "text" &&
               e.value("text", "").starts_with(R"({"id":")" + id + R"(",)");
    });
    return event.is_object() ? event["text"].get<std::string>() : std::string();
}

std::string relayFrame(const E2ESession& session, const std::string& id, const std::string& kind,
                       const E2ERequest& request) {
    // The frame is joined as text, with id and kind put in unescaped: pass only values that need
    // no JSON escaping.
    return R"({"id":")" + id + R"(","kind":")" + kind + R"(","body":)" +
           toString(session.sealRequest(request).json()) + "}";
}

std::vector<Json> RelayStandIn::all() {
    // Asks without waiting and leaves the cursor alone, so a call here takes nothing away from a
    // later next().
    fetch(std::chrono::milliseconds(0));
    return events_;
}

void RelayStandIn::kill() {
    process_->kill();
    process_->wait();
}

RelayClient::Options quickOptions(const std::string& url) {
    // pingInterval 0.2 s gives deadAfter 0.5 s; the request time-out stays at its floor.
    return RelayClient::Options(url, 0.2, 0.5, 0.6, 0.05, 0.4, 67108864, 62914560);
}

std::shared_ptr<E2EService> idleService(const HubIdentity& identity, const fs::path& folder) {
    auto devices = std::make_shared<PairedDeviceStore>(folder / "devices.json");
    auto codes = std::make_shared<PairingCodeBox>(PairingCodeBox::Seconds(600), 5,
                                                  PairingCodeBox::randomCode);
    auto replay = std::make_shared<ReplayGuard>(300, 600, 1000);
    // Never reached: nothing in these tests sends a request.
    auto upstream = std::shared_ptr<HubUpstream>();
    return std::make_shared<E2EService>(identity, devices, codes, upstream,
                                        E2EService::Options{"relay test hub", 15, 64}, replay);
}

// Its threads first finish what the client left queued, then the loop is stopped outright. The
// streams a phone opened through the client run here while they wait on the hub client's own
// loop: they must end before this loop is gone, or the hub's next event for one of them would
// be handed to a loop that no longer exists.
struct RelayRun::Loop {
    // The longest the destructor waits for queued work. Handlers still queued after that are
    // dropped by stop().
    static constexpr auto drainLimit = std::chrono::seconds(5);

    asio::io_context context;
    // Without this guard run() would return as soon as the loop had nothing to do, which is the
    // case before the client starts.
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::vector<std::thread> threads;
    std::mutex lock;
    std::condition_variable changed;
    std::size_t finished = 0;

    Loop() {
        // The threads start in the constructor's body, when the lock, the condition and the
        // counter they use are already built, although these are declared after them.
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([this] {
                context.run();
                std::lock_guard hold(lock);
                ++finished;
                changed.notify_all();
            });
        }
    }
    ~Loop() {
        // With the guard gone, each run() returns once no work is left, and its thread counts
        // itself as finished.
        work.reset();
        {
            std::unique_lock hold(lock);
            changed.wait_for(hold, drainLimit, [&] { return finished == threads.size(); });
        }
        context.stop();
        for (auto& thread : threads)
            thread.join();
    }
};

namespace {

HubIdentity newIdentity() {
    MemorySecretStore secrets;
    return HubIdentity::loadOrCreate(secrets);
}

}  // namespace

RelayRun::RelayRun(RelayClient::Options options, HubIdentity identity,
                   std::shared_ptr<E2EService> service, RelayTLS tls)
    : loop_(std::make_unique<Loop>()),
      identity_(std::move(identity)),
      service_(std::move(service)) {
    // Built from the members, not the parameters: the identity parameter has been moved from by
    // now, and the folder exists only as a member.
    if (!service_) service_ = idleService(identity_, folder_.path());
    client_ = std::make_unique<RelayClient>(
        identity_, service_, std::move(options), loop_->context.get_executor(),
        makeWebSocketTransport(loop_->context.get_executor(), std::move(tls)));
    // The callback runs with this object's lock, condition and history, so those must outlive the
    // client.
    client_->setOnPhaseChange([this](const RelayClient::Phase& phase) {
        std::lock_guard hold(lock_);
        phases_.push_back({phase, std::chrono::system_clock::now()});
        changed_.notify_all();
    });
}

RelayRun::RelayRun(RelayClient::Options options, RelayTLS tls)
    : RelayRun(std::move(options), newIdentity(), nullptr, std::move(tls)) {}

RelayRun::~RelayRun() {
    // Left to the default order, the history, condition and lock would be destroyed before the
    // client, whose callback uses them. Resetting the client first, then draining the loop, keeps
    // them alive until no handler can run.
    client_.reset();
    loop_.reset();
}

asio::any_io_executor RelayRun::executor() {
    return loop_->context.get_executor();
}

std::optional<std::size_t> RelayRun::waitFor(
    const std::function<bool(const RelayClient::Phase&)>& match, std::size_t from) {
    std::unique_lock hold(lock_);
    std::optional<std::size_t> found;
    // Each wake-up scans the history again from the given position, so a phase published before
    // the call counts too. The answer is a position in the whole history: after a match at 2, pass
    // 3 to wait for the next one. The match function runs with the lock held and must not call
    // phases() or phaseCount(), which take the same lock.
    changed_.wait_until(hold, std::chrono::steady_clock::now() + guard, [&] {
        for (std::size_t i = from; i < phases_.size(); ++i) {
            if (match(phases_[i].phase)) {
                found = i;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<std::size_t> RelayRun::waitFor(RelayClient::Phase::Kind kind, std::size_t from) {
    return waitFor([kind](const RelayClient::Phase& phase) { return phase.kind == kind; }, from);
}

std::vector<RelayRun::Record> RelayRun::phases() {
    std::lock_guard hold(lock_);
    return phases_;
}

std::size_t RelayRun::phaseCount() {
    std::lock_guard hold(lock_);
    return phases_.size();
}

bool RelayRun::settles() {
    return waitUntil([this] {
        return !client_ || (client_->liveConnectionCount() == 0 && client_->liveTaskCount() == 0);
    });
}

bool isWaiting(const RelayClient::Phase& phase, bool replaced) {
    return phase.kind == RelayClient::Phase::Kind::waiting && phase.replaced == replaced;
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    // The iterator's own descriptor is in the listing and is counted. Compare two results of this
    // function rather than one result with a fixed number.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

std::string describeDescriptors() {
    std::string text;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // An entry can vanish between being listed and being read; with the error code its target
        // is then left empty instead of an exception being thrown.
        std::error_code error;
        text += entry.path().filename().string() + " -> " +
                fs::read_symlink(entry.path(), error).string() + "\n";
    }
    return text;
}

bool waitUntil(const std::function<bool()>& condition) {
    const auto until = guardDeadline();
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, for a condition that came true during the final sleep. The condition runs
    // many times, so whatever it changes happens at each look.
    return condition();
}

}  // namespace veltrimora::system_test
