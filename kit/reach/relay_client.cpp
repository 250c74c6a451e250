#include "kit/reach/relay_client.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <variant>

#include "e2e/e2e_error.hpp"
#include "e2e/relay_proof.hpp"
#include "kit/api/e2e_service.hpp"
#include "kit/http/byte_stream_await.hpp"
#include "kit/http/http_message.hpp"
#include "kit/reach/relay_frames.hpp"
#include "kit/reach/relay_inflight.hpp"
#include "kit/reach/relay_task.hpp"
#include "kit/reach/relay_websocket.hpp"

namespace veltrimora {
namespace asio = boost::asio;

RelayClient::Options::Options(std::string url, double pingInterval, double handshakeTimeout,
                              double replacedWait, double backoffBase, double maxBackoff,
                              std::size_t maxMessageSize, std::size_t maxReplyBytes,
                              std::optional<double> deadAfter, std::optional<double> requestTimeout)
    : url(std::move(url)),
      pingInterval(pingInterval),
      handshakeTimeout(handshakeTimeout),
      replacedWait(replacedWait),
      backoffBase(backoffBase),
      maxBackoff(maxBackoff),
      maxMessageSize(maxMessageSize),
      maxReplyBytes(maxReplyBytes),
      deadAfter(deadAfter.value_or(pingInterval * 2.5)),
      requestTimeout(std::max(requestTimeout.value_or(this->deadAfter * 5), 60.0)) {}

namespace {

std::chrono::system_clock::time_point after(double seconds) {
    const double capped = seconds > 0 ? std::min(seconds, 1e9) : 0;
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(
               std::chrono::duration<double>(capped));
}

}  // namespace

struct RelayClient::Impl : std::enable_shared_from_this<Impl> {
    Impl(HubIdentity identity, std::shared_ptr<E2EService> service, Options options,
         asio::any_io_executor executor, std::shared_ptr<RelayTransport> transport)
        : identity(std::move(identity)),
          hubId(this->identity.hubId()),
          hubPub(this->identity.publicKeyText()),
          service(std::move(service)),
          options(std::move(options)),
          executor(std::move(executor)),
          transport(std::move(transport)) {}

    // Which publications of a phase count: a loop publishes only while it is the client's loop
    // (so nothing of an old loop follows a stop), and its last `stopped` only when no new loop
    // was started meanwhile.
    enum class When { always, whileRunner, withoutRunner };

    void start();
    void stop(bool announce);
    void publish(const Phase& phase, When when, const RelayTask* task = nullptr);
    void publishProblem(const std::optional<RelayProxyProblem>& problem, When when,
                        const RelayTask* task);
    void deliver();

    asio::awaitable<void> run(std::shared_ptr<RelayTask> task);
    // `problem`: set when the attempt failed because of the proxy.
    asio::awaitable<AttemptOutcome> connectOnce(std::shared_ptr<RelayTask> task,
                                                std::optional<RelayProxyProblem>& problem);
    AttemptOutcome ruleE(const std::shared_ptr<RelayConnection>& connection);
    void finish(const std::shared_ptr<RelayConnection>& connection);
    // Answers the frame that the receive loop must send before it reads the next one, if any.
    std::optional<std::string> handleMessage(const std::string& text,
                                             const std::shared_ptr<RelayConnection>& connection);
    std::optional<std::string> handleRequest(const std::string& id, const E2EJSON::Json* body,
                                             bool stream,
                                             const std::shared_ptr<RelayConnection>& connection);
    void handlePushed(const std::string& id, const E2EJSON::Json& frame);
    asio::awaitable<void> forward(std::shared_ptr<RelayConnection> connection, std::string id,
                                  std::shared_ptr<RelayInflight> entry, bool stream, Bytes body,
                                  std::shared_ptr<RelayTask> task);
    RelaySocketOptions socketOptions() const;

    const HubIdentity identity;
    const std::string hubId;
    const std::string hubPub;
    const std::shared_ptr<E2EService> service;
    const Options options;
    const asio::any_io_executor executor;
    const RelayTask::Counter liveTasks = std::make_shared<std::atomic<std::size_t>>(0);
    const RelayConnection::Counter liveConnections = std::make_shared<std::atomic<std::size_t>>(0);

    mutable std::mutex lock;
    Phase phase;
    std::shared_ptr<RelayTask> runner;
    std::shared_ptr<RelayConnection> current;
    std::shared_ptr<RelayConnection> handshaking;
    int registrations = 0;
    // The transport plays the part of a URL session: made by the first start unless one was
    // given, and kept for later starts.
    std::shared_ptr<RelayTransport> transport;
    std::function<void(const Phase&)> onPhaseChange;
    std::function<void(const RelayPushed&)> onPushed;
    std::optional<RelayProxyProblem> proxyProblem;
    std::function<void(const std::optional<RelayProxyProblem>&)> onProxyProblem;
    // Phases and proxy problems waiting to be handed to their callbacks, in the order they were
    // published.
    std::deque<std::variant<Phase, std::optional<RelayProxyProblem>>> outbox;
    bool delivering = false;
};

void RelayClient::Impl::start() {
    std::lock_guard guard(lock);
    if (runner) return;
    if (!transport) transport = makeWebSocketTransport(executor);
    // The loop starts on its own strand once this returns; it takes the lock only then.
    runner = RelayTask::spawn(
        executor,
        [self = shared_from_this()](std::shared_ptr<RelayTask> task) {
            return self->run(std::move(task));
        },
        liveTasks);
}

void RelayClient::Impl::stop(bool announce) {
    std::shared_ptr<RelayTask> task;
    std::shared_ptr<RelayConnection> registered;
    std::shared_ptr<RelayConnection> opening;
    {
        std::lock_guard guard(lock);
        task = std::move(runner);
        registered = std::move(current);
        opening = std::move(handshaking);
    }
    if (task) task->cancel();
    if (registered) registered->close();
    if (opening) opening->close();
    if (announce) publish(Phase::stopped(), When::always);
}

void RelayClient::Impl::publish(const Phase& next, When when, const RelayTask* task) {
    {
        std::lock_guard guard(lock);
        if (when == When::whileRunner && runner.get() != task) return;
        if (when == When::withoutRunner && runner) return;
        if (phase == next) return;
        phase = next;
        // A registered or stopped link has nothing left to explain.
        if (proxyProblem &&
            (next.kind == Phase::Kind::connected || next.kind == Phase::Kind::stopped)) {
            proxyProblem.reset();
            outbox.emplace_back(std::optional<RelayProxyProblem>());
        }
        outbox.push_back(next);
    }
    deliver();
}

void RelayClient::Impl::publishProblem(const std::optional<RelayProxyProblem>& next, When when,
                                       const RelayTask* task) {
    {
        std::lock_guard guard(lock);
        if (when == When::whileRunner && runner.get() != task) return;
        if (proxyProblem == next) return;
        proxyProblem = next;
        outbox.emplace_back(next);
    }
    deliver();
}

void RelayClient::Impl::deliver() {
    // One thread at a time hands out the phases, in order and outside the lock; a thread that
    // finds another one at it leaves its phase to that one.
    std::unique_lock hold(lock);
    if (delivering) return;
    delivering = true;
    while (!outbox.empty()) {
        const auto next = outbox.front();
        outbox.pop_front();
        if (const Phase* phase = std::get_if<Phase>(&next)) {
            const auto callback = onPhaseChange;
            hold.unlock();
            if (callback) callback(*phase);
        } else {
            const auto callback = onProxyProblem;
            hold.unlock();
            if (callback) callback(std::get<std::optional<RelayProxyProblem>>(next));
        }
        hold.lock();
    }
    delivering = false;
}

RelaySocketOptions RelayClient::Impl::socketOptions() const {
    return RelaySocketOptions{options.url,     options.maxMessageSize,   options.requestTimeout,
                              resourceTimeout, options.handshakeTimeout, options.writeStall};
}

asio::awaitable<void> RelayClient::Impl::run(std::shared_ptr<RelayTask> task) {
    int failures = 0;  // consecutive failed attempts
    for (;;) {
        if (task->isCancelled()) break;
        publish(Phase::connecting(), When::whileRunner, task.get());
        std::optional<RelayProxyProblem> problem;
        const AttemptOutcome outcome = co_await connectOnce(task, problem);
        if (task->isCancelled()) break;
        const double wait = waitAfter(outcome, failures, options);
        publishProblem(problem, When::whileRunner, task.get());
        publish(Phase::waiting(after(wait), outcome == AttemptOutcome::takenOver),
                When::whileRunner, task.get());
        co_await task->sleep(wait);
    }
    publish(Phase::stopped(), When::withoutRunner);
}

asio::awaitable<RelayClient::AttemptOutcome> RelayClient::Impl::connectOnce(
    std::shared_ptr<RelayTask> task, std::optional<RelayProxyProblem>& problem) {
    std::shared_ptr<RelayTransport> session;
    {
        std::lock_guard guard(lock);
        session = transport;
    }
    if (!session) co_return AttemptOutcome::failed;
    std::shared_ptr<RelayConnection> connection;
    try {
        connection = std::make_shared<RelayConnection>(
            session->makeSocket(socketOptions()), [] { return RelayConnection::Clock::now(); },
            liveConnections, options.maxQueuedBytes);
    } catch (const std::exception&) {
        co_return AttemptOutcome::failed;  // no usable TLS setup, for one
    }
    {
        std::lock_guard guard(lock);
        // Stopped meanwhile, or stopped and started again: this loop is no longer the client's.
        if (runner != task) co_return AttemptOutcome::failed;
        handshaking = connection;
    }

    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    E2EJSON::Json challenge;
    try {
        // The first limit runs from before the opening: a relay that cannot be reached, or that
        // never answers the hello, ends the attempt within it.
        const RelayConnection::TimeLimit limit(executor, connection, options.handshakeTimeout);
        co_await connection->open();
        std::string hello = RelayFrames::hello(hubId, hubPub);
        co_await connection->send(std::move(hello));
        challenge = co_await connection->receiveObject(limit);
    } catch (const RelayProxyError& failure) {
        problem = failure.problem();
        co_return ruleE(connection);
    } catch (const std::exception&) {
        co_return ruleE(connection);
    }
    const auto challengeText = challenge.find("challenge");
    const auto nonceText = challenge.find("nonce");
    if (challengeText == challenge.end() || !challengeText->is_string() ||
        nonceText == challenge.end() || !nonceText->is_string()) {
        // Not a challenge: failed, even when the relay said "replaced".
        finish(connection);
        co_return AttemptOutcome::failed;
    }
    std::string proof;
    try {
        proof = RelayProof::respond(challengeText->get<std::string>(),
                                    nonceText->get<std::string>(), identity.privateKey);
    } catch (const E2EError&) {
        co_return ruleE(connection);
    }
    E2EJSON::Json registration;
    try {
        const RelayConnection::TimeLimit limit(executor, connection, options.handshakeTimeout);
        std::string answer = RelayFrames::proof(proof);
        co_await connection->send(std::move(answer));
        registration = co_await connection->receiveObject(limit);
    } catch (const std::exception&) {
        co_return ruleE(connection);
    }
    const auto registered = registration.find("registered");
    const auto registeredId = registration.find("hubId");
    if (registered == registration.end() || !registered->is_number() || *registered != 1 ||
        registeredId == registration.end() || !registeredId->is_string() ||
        *registeredId != hubId) {
        co_return ruleE(connection);
    }

    {
        std::lock_guard guard(lock);
        if (runner != task) {
            // Stopped while the relay registered us.
            if (handshaking == connection) handshaking = nullptr;
            connection->close();
            co_return AttemptOutcome::failed;
        }
        if (handshaking == connection) handshaking = nullptr;
        current = connection;
        ++registrations;
    }
    publish(Phase::connected(), When::whileRunner, task.get());
    connection->touch();
    const auto keepAlive = RelayTask::spawn(
        executor,
        [connection, pingInterval = options.pingInterval,
         deadAfter = options.deadAfter](std::shared_ptr<RelayTask> own) {
            return connection->keepAlive(std::move(own), pingInterval, deadAfter);
        },
        liveTasks);

    // Frames are handled one at a time, in order of arrival, on this task.
    while (!task->isCancelled()) {
        RelayMessage message;
        try {
            message = co_await connection->receive();
        } catch (const std::exception&) {
            break;
        }
        if (message.binary) continue;
        if (std::optional<std::string> refusal = handleMessage(message.data, connection)) {
            // Sent before the next frame is read: a relay that stops reading its answers then
            // finds its own frames held back, instead of piling work up here.
            try {
                co_await connection->send(std::move(*refusal));
            } catch (const std::exception&) {
                // Not retried; a connection that failed ends with the next receive.
            }
        }
    }

    {
        std::lock_guard guard(lock);
        if (current == connection) current = nullptr;
    }
    connection->cancelAll();
    const AttemptOutcome outcome =
        connection->wasTakenOver() ? AttemptOutcome::takenOver : AttemptOutcome::ended;
    keepAlive->cancel();
    finish(connection);
    co_return outcome;
}

RelayClient::AttemptOutcome RelayClient::Impl::ruleE(
    const std::shared_ptr<RelayConnection>& connection) {
    const AttemptOutcome outcome =
        connection->wasTakenOver() ? AttemptOutcome::takenOver : AttemptOutcome::failed;
    finish(connection);
    return outcome;
}

void RelayClient::Impl::finish(const std::shared_ptr<RelayConnection>& connection) {
    connection->close();
    std::lock_guard guard(lock);
    if (handshaking == connection) handshaking = nullptr;
}

std::optional<std::string> RelayClient::Impl::handleMessage(
    const std::string& text, const std::shared_ptr<RelayConnection>& connection) {
    E2EJSON::Json frame;
    try {
        frame = E2EJSON::decode(text);
    } catch (const E2EJSON::Error&) {
        return std::nullopt;
    }
    if (!frame.is_object()) return std::nullopt;
    if (frame.contains("pong")) return std::nullopt;
    if (const auto error = frame.find("error"); error != frame.end() && error->is_string()) {
        // The relay closes the connection itself; until then it is served as before.
        if (*error == "replaced") connection->markReplaced();
        return std::nullopt;
    }
    const auto id = frame.find("id");
    const auto kind = frame.find("kind");
    if (id == frame.end() || !id->is_string() || kind == frame.end() || !kind->is_string())
        return std::nullopt;
    const std::string& requestId = id->get_ref<const std::string&>();
    if (!RelayFrames::isValidID(requestId)) return std::nullopt;
    const std::string& kindText = kind->get_ref<const std::string&>();
    if (kindText == "req" || kindText == "stream") {
        const auto body = frame.find("body");
        return handleRequest(requestId, body == frame.end() ? nullptr : &*body,
                             kindText == "stream", connection);
    }
    if (kindText == "cancel") {
        if (const auto entry = connection->take(requestId)) entry->cancel();
    } else if (kindText == "pushed") {
        handlePushed(requestId, frame);
    }
    return std::nullopt;
}

namespace {

// A request the client answers itself, with the error body the service would give.
std::string refusal(const std::string& id, int status, std::string_view code) {
    return RelayFrames::response(id, status, HTTPResponse::error(status, code).body);
}

}  // namespace

std::optional<std::string> RelayClient::Impl::handleRequest(
    const std::string& id, const E2EJSON::Json* body, bool stream,
    const std::shared_ptr<RelayConnection>& connection) {
    // Every request holds a place until its task ends, so a relay cannot start work without
    // end by sending frames faster than their answers leave.
    std::shared_ptr<RelayConnection::RequestSlot> slot =
        stream ? connection->claimStreamSlot(options.maxInflightStreams)
               : connection->claimRequestSlot(options.maxInflight);
    if (!slot) {
        // Refused, yet still the newest request under its id: the one it replaces stops.
        if (const auto replaced = connection->take(id)) replaced->cancel();
        return refusal(id, 503, "busy");
    }
    std::optional<Bytes> bytes;
    if (body && body->is_object()) {
        try {
            // Written back compactly: the service reads the envelope, not these exact bytes.
            bytes = E2EJSON::encode(*body);
        } catch (const E2EJSON::Error&) {
        }
    }
    if (!bytes) {
        // Nothing to hand to the service: the same error body as a bad envelope on the LAN.
        RelayTask::spawn(
            executor,
            [connection, id, slot](std::shared_ptr<RelayTask>) -> asio::awaitable<void> {
                std::string frame = refusal(id, 400, "bad_envelope");
                try {
                    co_await connection->send(std::move(frame));
                } catch (const std::exception&) {
                    // Not retried.
                }
            },
            liveTasks);
        return std::nullopt;
    }
    const auto entry = connection->registerRequest(id);
    auto task = RelayTask::spawn(
        executor,
        [self = shared_from_this(), connection, id, entry, stream, slot,
         body = std::move(*bytes)](std::shared_ptr<RelayTask> own) mutable {
            return self->forward(connection, id, entry, stream, std::move(body), std::move(own));
        },
        liveTasks);
    entry->attach(std::move(task));
    return std::nullopt;
}

asio::awaitable<void> RelayClient::Impl::forward(std::shared_ptr<RelayConnection> connection,
                                                 std::string id,
                                                 std::shared_ptr<RelayInflight> entry, bool stream,
                                                 Bytes body, std::shared_ptr<RelayTask> task) {
    const std::string length = std::to_string(body.size());
    HTTPRequest request{"POST",
                        stream ? "/e2e/stream" : "/e2e",
                        "HTTP/1.1",
                        {{"Content-Length", length}},
                        std::move(body)};
    HTTPReply reply;
    bool answered = false;
    try {
        reply = co_await service->handle(std::move(request), options.maxReplyBytes);
        answered = true;
    } catch (const std::exception&) {
        // A service cut short by the cancellation; it never fails otherwise.
    }
    if (!answered || entry->isCancelled()) {
        // Dropped unread: a stream reply ends through its own termination when released.
        connection->remove(id, entry);
        co_return;
    }

    if (HTTPResponse* response = reply.response()) {
        // The reply's headers stay behind. A body that goes into the frame as it is (a sealed
        // reply always does) is written between the frame's two texts without a copy; another
        // is copied once, into the frame. Its room in the reply budget is held until it is
        // written out, waiting for its turn included.
        const ReplyHold hold = std::move(response->hold);
        std::optional<RelayFrames::Framing> framing =
            RelayFrames::responseFraming(id, response->status, response->body);
        std::string frame;
        Bytes body;
        if (framing) {
            body = std::move(response->body);
        } else {
            frame = RelayFrames::response(id, response->status, response->body);
        }
        // The reply's own bytes are not needed during a possibly long upload.
        reply = HTTPReply();
        const auto wanted = [entry, task] { return !entry->isCancelled() && !task->isCancelled(); };
        try {
            if (framing) {
                co_await connection->sendFramed(std::move(framing->head), std::move(body),
                                                std::move(framing->tail), wanted);
            } else {
                co_await connection->send(std::move(frame), wanted);
            }
        } catch (const std::exception&) {
            // Not retried.
        }
        connection->remove(id, entry);
        co_return;
    }

    const HTTPStreamReply& streamReply = *reply.stream();
    const std::function<void()> onEnd = streamReply.onEnd;
    if (!entry->setCancelHandler([onEnd] {
            if (onEnd) onEnd();
        })) {
        if (onEnd) onEnd();
    }
    const auto wanted = [entry, task] { return !entry->isCancelled() && !task->isCancelled(); };
    bool ended = false;
    for (;;) {
        if (entry->isCancelled() || task->isCancelled()) break;
        std::optional<Bytes> block = co_await nextBlock(streamReply.body);
        if (!block) {
            ended = true;
            break;
        }
        if (entry->isCancelled() || task->isCancelled()) break;
        std::string frame = RelayFrames::chunk(id, *block);
        try {
            co_await connection->send(std::move(frame), wanted);
        } catch (const std::exception&) {
            break;  // a failed chunk ends the stream
        }
    }
    if (ended && !entry->isCancelled() && !task->isCancelled()) {
        std::string frame = RelayFrames::end(id);
        try {
            co_await connection->send(std::move(frame), wanted);
        } catch (const std::exception&) {
        }
    }
    if (onEnd) onEnd();
    connection->remove(id, entry);
}

void RelayClient::Impl::handlePushed(const std::string& id, const E2EJSON::Json& frame) {
    // Only a JSON integer counts, and only one that fits a status.
    int status = 0;
    if (const auto value = frame.find("status"); value != frame.end()) {
        if (value->is_number_unsigned()) {
            const auto number = value->get<std::uint64_t>();
            if (number <= std::numeric_limits<int>::max()) status = static_cast<int>(number);
        } else if (value->is_number_integer()) {
            const auto number = value->get<std::int64_t>();
            if (number >= std::numeric_limits<int>::min() &&
                number <= std::numeric_limits<int>::max()) {
                status = static_cast<int>(number);
            }
        }
    }
    std::function<void(const RelayPushed&)> callback;
    {
        std::lock_guard guard(lock);
        callback = onPushed;
    }
    if (!callback) return;
    std::optional<std::string> reason;
    if (const auto value = frame.find("reason"); value != frame.end() && value->is_string()) {
        reason = value->get<std::string>();
    }
    callback(RelayPushed{id, status, std::move(reason)});
}

double RelayClient::waitAfter(AttemptOutcome outcome, int& failures, const Options& options) {
    switch (outcome) {
        case AttemptOutcome::failed: {
            const double wait =
                std::min(options.backoffBase * std::ldexp(1.0, std::clamp(failures, 0, 30)),
                         options.maxBackoff);
            ++failures;
            return wait;
        }
        case AttemptOutcome::ended:
            // A connection that was registered is tried again soon; if that fails, the doubling
            // goes on from the second step.
            failures = 1;
            return std::min(options.backoffBase, options.maxBackoff);
        case AttemptOutcome::takenOver:
            failures = 0;
            return options.replacedWait;
    }
    return options.maxBackoff;
}

RelayClient::RelayClient(HubIdentity identity, std::shared_ptr<E2EService> service, Options options,
                         asio::any_io_executor executor, std::shared_ptr<RelayTransport> transport)
    : impl_(std::make_shared<Impl>(std::move(identity), std::move(service), std::move(options),
                                   std::move(executor), std::move(transport))) {}

RelayClient::~RelayClient() {
    {
        std::lock_guard guard(impl_->lock);
        impl_->onPhaseChange = nullptr;
        impl_->onPushed = nullptr;
    }
    impl_->stop(false);
}

void RelayClient::start() {
    impl_->start();
}

void RelayClient::stop() {
    impl_->stop(true);
}

RelayClient::Phase RelayClient::phase() const {
    std::lock_guard guard(impl_->lock);
    return impl_->phase;
}

int RelayClient::registrations() const {
    std::lock_guard guard(impl_->lock);
    return impl_->registrations;
}

const RelayClient::Options& RelayClient::options() const {
    return impl_->options;
}

void RelayClient::setOnPhaseChange(std::function<void(const Phase&)> onPhaseChange) {
    std::lock_guard guard(impl_->lock);
    impl_->onPhaseChange = std::move(onPhaseChange);
}

void RelayClient::setOnProxyProblem(
    std::function<void(const std::optional<RelayProxyProblem>&)> onProxyProblem) {
    std::lock_guard guard(impl_->lock);
    impl_->onProxyProblem = std::move(onProxyProblem);
}

std::optional<RelayProxyProblem> RelayClient::proxyProblem() const {
    std::lock_guard guard(impl_->lock);
    return impl_->proxyProblem;
}

void RelayClient::setOnPushed(std::function<void(const RelayPushed&)> onPushed) {
    std::lock_guard guard(impl_->lock);
    impl_->onPushed = std::move(onPushed);
}

asio::awaitable<bool> RelayClient::send(std::string text) {
    const auto impl = impl_;
    std::shared_ptr<RelayConnection> connection;
    {
        std::lock_guard guard(impl->lock);
        connection = impl->current;
    }
    if (!connection) co_return false;
    try {
        co_await connection->send(std::move(text));
    } catch (const std::exception&) {
        co_return false;
    }
    co_return true;
}

std::size_t RelayClient::liveConnectionCount() const {
    return impl_->liveConnections->load();
}

std::size_t RelayClient::liveTaskCount() const {
    return impl_->liveTasks->load();
}

}  // namespace veltrimora
