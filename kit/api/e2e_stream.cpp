#include "kit/api/e2e_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

#include "e2e/crypto.hpp"
#include "e2e/e2e_json.hpp"
#include "e2e/hex.hpp"
#include "kit/api/forward_policy.hpp"
#include "kit/api/hub_upstream.hpp"

namespace veltrimora {
namespace asio = boost::asio;
namespace {

using Strand = asio::strand<asio::any_io_executor>;

// The cancellation of one stream task. `cancelled` is read by the task's loop between waits;
// the signal interrupts the wait in progress. Both the signal and `done` are used only on the
// task's strand, so a signal is never emitted into a task that has already finished.
struct TaskControl {
    std::atomic<bool> cancelled{false};
    asio::cancellation_signal signal;
    bool done = false;
};

// A fresh random UUID (version 4) in its usual lower-case text form.
std::string newStreamId() {
    Bytes raw = crypto::randomBytes(16);
    raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0f) | 0x40);
    raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3f) | 0x80);
    std::string hex = Hex::encode(raw);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

// Passes the hub's events on as sealed lines until the hub's stream ends or fails, a line
// cannot be enqueued, or the task is cancelled. Holds the upstream and the writer, never the
// service.
asio::awaitable<void> pumpEvents(std::shared_ptr<HubUpstream> upstream, std::string query,
                                 std::shared_ptr<StreamLineWriter> lines,
                                 std::shared_ptr<TaskControl> control) {
    co_await asio::this_coro::throw_if_cancelled(false);
    // The phone's own headers are not forwarded on streams.
    std::unique_ptr<SSEEventStream> events = upstream->stream(UpstreamRequest{
        "GET", std::string(ForwardPolicy::streamPath), std::move(query), {}, {}, {}});
    std::exception_ptr failure;
    while (!control->cancelled) {
        std::optional<SSEEvent> event;
        try {
            event = co_await events->next();
        } catch (const std::exception&) {
            failure = std::current_exception();
            break;
        }
        if (!event) break;
        // The service sends pings of its own, on its own cadence.
        if (event->event == "ping") continue;
        auto result =
            lines->write(E2EStreamEvent{std::move(event->event), std::move(event->data), {}, {}});
        if (result && *result != ByteStream::YieldResult::enqueued) break;
    }
    // A failure that only reports the cancellation is no failure of the hub.
    if (failure && !control->cancelled) {
        E2EService::Refusal refusal = E2EService::upstreamErrorCode(failure);
        lines->writeError(refusal.status, refusal.code);
    }
    events.reset();  // closes the hub connection before the stream's end is announced
    lines->finish();
}

asio::awaitable<void> pingLoop(std::chrono::steady_clock::duration interval,
                               std::shared_ptr<StreamLineWriter> lines,
                               std::shared_ptr<TaskControl> control) {
    co_await asio::this_coro::throw_if_cancelled(false);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
        if (control->cancelled) co_return;
        timer.expires_after(interval);
        // A wait cut short by the cancellation is no error: the flag below ends the loop.
        auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)error;
        if (control->cancelled) co_return;
        if (lines->write(E2EStreamEvent::ping()) == ByteStream::YieldResult::terminated) {
            co_return;
        }
    }
}

// Starts one stream task on the strand, counted until its coroutine has finished and freed
// everything it held, and puts its cancellation into the bag.
void spawnTask(const Strand& strand, TaskBag& bag,
               const std::shared_ptr<std::atomic<std::size_t>>& running,
               const std::shared_ptr<TaskControl>& control, asio::awaitable<void> task) {
    running->fetch_add(1);
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(
                       control->signal.slot(),
                       asio::bind_executor(strand, [control, running](std::exception_ptr) {
                           control->done = true;
                           running->fetch_sub(1);
                       })));
    bag.add([strand, control] {
        control->cancelled = true;
        asio::post(strand, [control] {
            if (!control->done) control->signal.emit(asio::cancellation_type::terminal);
        });
    });
}

}  // namespace

StreamLineWriter::StreamLineWriter(std::string id, E2ESession session, ByteStream::Writer stream)
    : id_(std::move(id)), session_(std::move(session)), stream_(std::move(stream)) {}

std::optional<ByteStream::YieldResult> StreamLineWriter::write(E2EStreamEvent event) {
    std::lock_guard guard(lock_);
    event.id = id_;
    event.seq = seq_ + 1;
    Bytes line;
    try {
        line = session_.streamLine(event);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    ++seq_;
    return stream_.yield(std::move(line));
}

std::optional<ByteStream::YieldResult> StreamLineWriter::writeError(int status,
                                                                    std::string_view code) {
    std::string text;
    try {
        text = E2EJSON::encodeText(
            E2EJSON::Json{{"error", std::string(code)}, {"ok", false}, {"status", status}});
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return write(E2EStreamEvent{"error", std::move(text), {}, {}});
}

void TaskBag::add(Cancel cancel) {
    {
        std::lock_guard guard(lock_);
        if (!cancelled_) {
            tasks_.push_back(std::move(cancel));
            return;
        }
    }
    cancel();
}

void TaskBag::cancelAll() {
    std::vector<Cancel> taken;
    {
        std::lock_guard guard(lock_);
        cancelled_ = true;
        taken.swap(tasks_);
    }
    for (auto& cancel : taken)
        cancel();
}

asio::awaitable<HTTPReply> E2EService::handleStream(Opened opened) {
    if (opened.sender.kind == E2ESender::Kind::pairing) {
        co_return HTTPResponse::error(400, "pair_only");
    }
    E2ERequest request;
    try {
        request = E2ERequest::decode(opened.plain);
    } catch (const E2EJSON::Error&) {
        co_return HTTPResponse::error(400, "bad_request_body");
    }
    const std::string devId = opened.sender.devId;

    auto ends = ByteStream::make(options_.streamBacklog);
    const ByteStream::Writer stream = ends.first;
    auto lines = std::make_shared<StreamLineWriter>(request.id, opened.session, stream);
    HTTPStreamReply reply{200,
                          {{"Content-Type", "application/x-ndjson"},
                           {"X-Content-Type-Options", "nosniff"},
                           {"X-Accel-Buffering", "no"}},
                          true,
                          std::move(ends.second),
                          [stream] { stream.finish(); }};

    // One reading of the clock serves the whole admission. The stream takes its place in the
    // table before the replay guard remembers its nonce, so that a stream refused as busy
    // remembers nothing; a refusal after that ends it, which frees the place again.
    const Clock::time_point date = now_();
    std::optional<Refusal> refusal = screen(request, Endpoint::stream, date);
    std::shared_ptr<TaskBag> bag;
    if (!refusal) {
        bag = std::make_shared<TaskBag>();
        const std::string streamId = newStreamId();
        stream.setOnTermination([bag, weak = std::weak_ptr<Shared>(shared_), devId, streamId] {
            bag->cancelAll();
            if (auto shared = weak.lock()) shared->unregisterStream(devId, streamId);
        });
        if (!registerStream(devId, streamId, stream)) refusal = Refusal{503, "busy"};
    }
    if (!refusal) refusal = remember(devId, opened.nonce, request.ts, date);
    if (refusal) {
        // Past the envelope every failure is sealed: one "error" line, then the end.
        lines->writeError(refusal->status, refusal->code);
        stream.finish();
        co_return reply;
    }
    opened.peer.proven(devId);

    std::string query = request.query && !request.query->empty() ? *request.query : "delta=1";

    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const Strand strand = asio::make_strand(executor);
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options_.pingInterval));
    const auto& running = shared_->runningTasks;
    auto pumpControl = std::make_shared<TaskControl>();
    spawnTask(strand, *bag, running, pumpControl,
              pumpEvents(upstream_, std::move(query), lines, pumpControl));
    auto pingControl = std::make_shared<TaskControl>();
    spawnTask(strand, *bag, running, pingControl, pingLoop(interval, lines, pingControl));
    co_return reply;
}

}  // namespace veltrimora
