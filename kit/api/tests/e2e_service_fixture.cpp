/*
 * Runs the service under test and the peers around it on one io_context, so a test decides when
 * work moves on. A call spawns the service's handler and turns the loop until it completes; on the
 * way the handler reaches the fake hub, which records the request and gives a preset answer, or
 * opens a stream fed from a script. The script is shared by the test, which pushes items, and the
 * stream, which takes them out. The service, store, code box and guard exist once rebuild() has
 * run, which SetUp() sees to.
 */
#include "kit/api/tests/e2e_service_fixture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "e2e/e2e_json.hpp"
#include "e2e/key_id.hpp"

namespace veltrimora::testing {
namespace asio = boost::asio;

// Keeps fractions of a second; request() cuts them off when it stamps a record.
double unixSeconds(std::chrono::system_clock::time_point date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

void HubStreamScript::event(std::string name, std::string data) {
    push(SSEEvent{std::move(name), std::move(data)});
}
void HubStreamScript::end() {
    push(std::monostate{});
}
void HubStreamScript::fail(std::exception_ptr error) {
    push(std::move(error));
}
// The item is queued before the consumer is woken, so that next() finds it when it resumes. Waking
// cancels a timer, whose handler runs later on the io_context: a test that pushes has to turn the
// loop, as settle() does. With no consumer waiting, the item stays in the queue.
void HubStreamScript::push(Item item) {
    items.push_back(std::move(item));
    if (wake) wake();
}

namespace {

// The consumer's end of a scripted hub stream. A cancelled wait ends it like a consumer that
// stops: without error, as the real client does.
class ScriptedEventStream final : public SSEEventStream {
  public:
    explicit ScriptedEventStream(std::shared_ptr<HubStreamScript> script)
        : script_(std::move(script)) {}
    // Lowers the flag that openStreams() counts and drops the wake function, which refers to a
    // timer inside next(). The script itself lives on, since FakeUpstream::streams holds it too.
    ~ScriptedEventStream() override {
        script_->consumerAlive = false;
        script_->wake = nullptr;
    }

    // Takes queued items first and waits only when there are none, so items pushed before the
    // first call are delivered without a pause.
    asio::awaitable<std::optional<SSEEvent>> next() override {
        for (;;) {
            if (stopped_) co_return std::nullopt;
            if (!script_->items.empty()) {
                // Taken off the queue before it is looked at, so that a scripted failure is thrown
                // once and not met again by the next call.
                HubStreamScript::Item item = std::move(script_->items.front());
                script_->items.pop_front();
                if (auto* event = std::get_if<SSEEvent>(&item)) co_return *event;
                if (auto* error = std::get_if<std::exception_ptr>(&item)) {
                    std::rethrow_exception(*error);
                }
                co_return std::nullopt;
            }
            const asio::any_io_executor executor = co_await asio::this_coro::executor;
            // Set to the end of time, the timer serves as a signal: cancelling it is what ends the
            // wait.
            asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
            // Holds a reference to the local timer, so it must be cleared as soon as the wait is
            // over.
            script_->wake = [&timer] { timer.cancel(); };
            // as_tuple returns the error as a value; otherwise the cancelled timer would throw out
            // of next().
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            script_->wake = nullptr;
            // A push and a cancelled coroutine both end the wait with an aborted timer. The
            // cancellation state tells them apart: after a push it is none, and the loop turns to
            // fetch the item.
            asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
        }
    }

    // next() reads the flag at the head of its loop, before the queue, so items still queued are
    // no longer delivered.
    void cancel() override { stopped_ = true; }

  private:
    std::shared_ptr<HubStreamScript> script_;
    bool stopped_ = false;
};

}  // namespace

asio::awaitable<UpstreamResponse> FakeUpstream::send(UpstreamRequest request) {
    // Recorded before the error is thrown, so a failing hub still shows what was sent to it.
    sent.push_back(std::move(request));
    if (error) std::rethrow_exception(error);
    // The exchange clears the flag in the same step, so one answer is moved out and later ones are
    // copies. After the move `response` has to be set again before its body can be relied on.
    if (std::exchange(handOver, false)) co_return std::move(response);
    co_return response;
}

// Asks for room before sending, and skips that when the answer is an error or has no body. Room is
// asked for by capacity, the memory the buffer holds, not by size.
asio::awaitable<UpstreamResponse> FakeUpstream::sendCounted(UpstreamRequest request,
                                                            AnswerRoom room) {
    if (takesRoom && !error && !response.body.empty()) {
        // Named, not a temporary in the co_await expression, which GCC 12 can destroy twice.
        std::optional<bool> taken = room.take(response.body.capacity(), response.contentType);
        // An empty optional means undecided, so the answer has to be awaited; a value says whether
        // the room was given.
        if (!taken) {
            auto waiting = room.wait(response.body.capacity(), response.contentType);
            taken = co_await std::move(waiting);
        }
        // Thrown ahead of send(), so a refused answer leaves no entry in `sent`.
        if (!*taken) throw UpstreamError::tooLarge();
    }
    auto sending = send(std::move(request));
    co_return co_await std::move(sending);
}

// Neither `sent` nor `error` plays a part here: a stream's request is kept in its own script, and
// its failures come from fail().
std::unique_ptr<SSEEventStream> FakeUpstream::stream(UpstreamRequest request) {
    auto script = std::make_shared<HubStreamScript>();
    script->request = std::move(request);
    streams.push_back(script);
    return std::make_unique<ScriptedEventStream>(script);
}

std::size_t FakeUpstream::openStreams() const {
    std::size_t count = 0;
    for (const auto& s : streams)
        count += s->consumerAlive ? 1 : 0;
    return count;
}

// The initializers build on one another in the order the members are declared: `pub` needs `key`,
// `devId` needs `pub`. They read the member `key`, because `own` has been moved from.
Phone::Phone(const PublicKey& hubKey, PrivateKey own)
    : key(std::move(own)),
      pub(key.publicKey()),
      devId(KeyId::ofPublicKey(pub)),
      session(E2ESession::deviceSide(key, hubKey)) {}

Bytes Phone::seal(const E2ERequest& request) const {
    return session.sealRequest(request).json();
}
// Seals the bytes as they are, so a test can send content that is not a request record.
Bytes Phone::sealRaw(const Bytes& plaintext) const {
    return session.sealRequest(plaintext).json();
}
Bytes Phone::sealPair(const std::string& code, const std::string& name) const {
    return session.sealPairRequest(E2EPairRequest::pair(code, name, pub.base64url())).json();
}
// The key goes beside the plaintext, so the record inside may name a different key or none.
Bytes Phone::sealPairRaw(const Bytes& plaintext) const {
    return session.sealPairRequest(plaintext, pub.raw).json();
}
// The outer status is 200 even when a refusal is sealed inside. EXPECT is used because the ASSERT
// macros cannot return from a function with a result.
E2EResponse Phone::openResponse(const HTTPResponse& response, const std::string& id) const {
    EXPECT_EQ(response.status, 200) << toString(response.body);
    return session.openResponse(E2EEnvelope::decode(response.body), id);
}
E2EPairResponse Phone::openPair(const HTTPResponse& response) const {
    EXPECT_EQ(response.status, 200) << toString(response.body);
    return session.openPairResponse(E2EEnvelope::decode(response.body));
}
PairedDevice Phone::device(const std::string& name) const {
    return PairedDevice{pub.base64url(), devId, name, 1700000000, {}, {}, {}};
}

// The phones ask hubKey(), which reads `identity`, which is loaded from `secrets`; the class has
// to declare them in that order.
E2EServiceFixture::E2EServiceFixture()
    : identity(HubIdentity::loadOrCreate(secrets)), phone(hubKey()), pairingPhone(hubKey()) {}

void E2EServiceFixture::SetUp() {
    TemporaryFolder::SetUp();
    rebuild();
}

void E2EServiceFixture::TearDown() {
    // End whatever streams a test left open, so that no task outlives the test.
    if (service) {
        for (const auto& device : store->devices())
            service->forget(device.devId);
        // Named on their own as well, since a test may have removed them from the store or never
        // stored them.
        service->forget(phone.devId);
        service->forget(pairingPhone.devId);
    }
    // Lets the ended tasks finish while the service and the folder still exist.
    settle();
    TemporaryFolder::TearDown();
}

// Keeps the identity and the hub, so the phones' sessions stay valid and `sent` keeps growing.
// Codes issued, phones stored and an onPaired handler set before the call belong to the old
// objects, so tests set these up afterwards.
void E2EServiceFixture::rebuild(std::size_t replayCapacity,
                                std::optional<std::filesystem::path> devicesFile,
                                E2EService::Options options) {
    store = std::make_shared<PairedDeviceStore>(devicesFile.value_or(root / "devices.json"));
    codes = std::make_shared<PairingCodeBox>(std::chrono::seconds(600), 5,
                                             [] { return std::string("123456"); });
    replay = std::make_shared<ReplayGuard>(300, 600, replayCapacity);
    phoneStored_ = false;
    // The clock reads `date` at the time of asking, so a test moves time by assigning to it.
    service = std::make_unique<E2EService>(identity, store, codes, upstream, std::move(options),
                                           replay, [this] { return date; });
}

// Stores the phone once per rebuild(), so a later call does not undo what a test changed or
// removed in the store.
Phone& E2EServiceFixture::paired() {
    if (!phoneStored_) {
        store->add(phone.device("Phone"));
        phoneStored_ = true;
    }
    return phone;
}

E2ERequest E2EServiceFixture::request(const std::string& method, const std::string& path) {
    E2ERequest r;
    r.id = "req-" + std::to_string(++requestCount_);
    r.ts = static_cast<std::int64_t>(unixSeconds(date));
    r.method = method;
    r.path = path;
    return r;
}

HTTPRequest E2EServiceFixture::post(const std::string& target, Bytes body) {
    return HTTPRequest{"POST", target, "HTTP/1.1", {}, std::move(body)};
}

// If the handler throws, the completion still receives an empty HTTPReply beside the exception.
// `reply` is therefore set on both outcomes and ends the loop, and the exception is rethrown in
// the test.
HTTPReply E2EServiceFixture::call(HTTPRequest request, std::optional<std::size_t> maxReply) {
    std::optional<HTTPReply> reply;
    std::exception_ptr failure;
    asio::co_spawn(io, service->handle(std::move(request), maxReply),
                   [&](std::exception_ptr e, HTTPReply r) {
                       failure = e;
                       reply = std::move(r);
                   });
    runUntil([&] { return reply.has_value(); });
    if (failure) std::rethrow_exception(failure);
    return std::move(*reply);
}

HTTPResponse E2EServiceFixture::callResponse(HTTPRequest request,
                                             std::optional<std::size_t> maxReply) {
    HTTPReply reply = call(std::move(request), maxReply);
    if (!reply.response()) {
        ADD_FAILURE() << "a stream where a response was expected";
        return {};
    }
    return *reply.response();
}

void E2EServiceFixture::settle() {
    // An io_context that ran out of work stays stopped, and poll() would return at once without
    // this.
    io.restart();
    io.poll();
}

void E2EServiceFixture::runUntil(const std::function<bool()>& done) {
    io.restart();
    while (!done()) {
        // Zero means that no work is left, so `done` cannot come true any more; the test fails
        // here instead of spinning.
        if (io.run_one() == 0) {
            ADD_FAILURE() << "nothing left to run";
            return;
        }
    }
}

// Compares the body as text, so the order of the keys and the lack of spaces count: "not_found"
// must read {"error":"not_found","ok":false}.
void E2EServiceFixture::expectPlainError(const HTTPResponse& response, int status,
                                         const std::string& code) {
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.headers, (HTTPHeaders{{"Content-Type", "application/json; charset=utf-8"}}));
    EXPECT_EQ(toString(response.body), R"({"error":")" + code + R"(","ok":false})");
}

// Checks the status inside the envelope. Unlike the plain form, the content type carries no
// charset.
void E2EServiceFixture::expectSealedError(const E2EResponse& response, int status,
                                          const std::string& code) {
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.ct, "application/json");
    EXPECT_EQ(response.body, toBytes(R"({"error":")" + code + R"(","ok":false})"));
}

}  // namespace veltrimora::testing
