/*
 * Wraps one WebSocket of the relay link with the bookkeeping that the socket itself lacks.
 * Outgoing frames first reserve their bytes against a cap, waiting in a room while it is full, and
 * give them back once written, failed or not. Incoming messages refresh a time stamp that the
 * keep-alive loop compares with the clock to close a silent link. Requests being answered are kept
 * by id, so that a repeated id, a take or the closing of the connection can reach them. One lock
 * guards the counts, times, flags and this map, and is released before sockets, waiters or
 * requests are called.
 */
#include "kit/reach/relay_connection.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <system_error>
#include <vector>

#include "kit/reach/relay_frames.hpp"
#include "kit/reach/relay_inflight.hpp"
#include "kit/reach/relay_task.hpp"

namespace veltrimora {
namespace asio = boost::asio;
namespace {

double seconds(RelayConnection::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// NaN fails the comparison with 0 and so becomes 0 as well. With a nanosecond clock, the cap of
// 1e9 seconds is 1e18 ticks, below the 9.2e18 that a signed 64-bit count holds.
RelayConnection::Clock::duration duration(double seconds) {
    // Negative and unreadable limits pass at once; huge ones stay within the clock's range.
    const double capped = seconds > 0 ? std::min(seconds, 1e9) : 0;
    return std::chrono::duration_cast<RelayConnection::Clock::duration>(
        std::chrono::duration<double>(capped));
}

}  // namespace

// The time of construction counts as the first sign of life, so silence is measured even if
// nothing ever arrives. Reading it calls `now_`, which therefore must be declared before
// `lastReceived_` in the class.
RelayConnection::RelayConnection(std::shared_ptr<RelaySocket> ws, Now now, Counter live,
                                 std::size_t maxQueuedBytes)
    : ws_(std::move(ws)),
      now_(std::move(now)),
      live_(std::move(live)),
      maxQueuedBytes_(maxQueuedBytes),
      lastReceived_(now_()) {
    if (live_) live_->fetch_add(1);
}

RelayConnection::~RelayConnection() {
    if (live_) live_->fetch_sub(1);
}

asio::awaitable<void> RelayConnection::open() {
    co_await ws_->open();
}

asio::awaitable<void> RelayConnection::send(std::string text, std::function<bool()> wanted) {
    // Taken before the text is moved away: the same number must be reserved here and given back in
    // endSend.
    const std::size_t bytes = text.size();
    if (!co_await waitForRoom(bytes, wanted)) co_return;
    std::exception_ptr failure;
    try {
        co_await ws_->sendText(std::move(text));
    } catch (const std::exception&) {
        // Kept rather than thrown on at once, so that the bytes are given back and the waiters
        // woken after a failed write too.
        failure = std::current_exception();
    }
    endSend(bytes);
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> RelayConnection::sendFramed(std::string head, Bytes body, std::string tail,
                                                  std::function<bool()> wanted) {
    // All three parts count as one frame against the cap, with the same accounting as in send.
    const std::size_t bytes = head.size() + body.size() + tail.size();
    if (!co_await waitForRoom(bytes, wanted)) co_return;
    std::exception_ptr failure;
    try {
        co_await ws_->sendFramed(std::move(head), std::move(body), std::move(tail));
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    endSend(bytes);
    if (failure) std::rethrow_exception(failure);
}

// True means that the bytes are reserved and the caller owes an endSend; false means that the
// frame is no longer wanted and nothing was reserved. Throws not_connected when the connection
// closes during the wait.
asio::awaitable<bool> RelayConnection::waitForRoom(std::size_t bytes,
                                                   const std::function<bool()>& wanted) {
    if (beginSend(bytes)) co_return true;
    // The relay takes its frames slower than they come: this one waits for the frames before
    // it to be written. A relay that takes nothing at all is cut off by the socket's write
    // stall, which closes the connection and ends the wait.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Entered before the tests are repeated, so a write that ends after a failed test finds this
    // waiter already in the room.
    const auto entry = room_.enter(executor);
    for (;;) {
        if (isClosed()) throw std::system_error(std::make_error_code(std::errc::not_connected));
        // A request cancelled meanwhile starts no further frame.
        if (wanted && !wanted()) co_return false;
        if (beginSend(bytes)) co_return true;
        // A wake promises no room: another waiter may have reserved it first, or the connection
        // may have closed, so the loop repeats all its tests.
        co_await entry->wait(std::nullopt);
    }
}

bool RelayConnection::beginSend(std::size_t bytes) {
    std::lock_guard guard(lock_);
    // A frame larger than the cap goes alone.
    if (queuedBytes_ > 0 && bytes > maxQueuedBytes_ - std::min(queuedBytes_, maxQueuedBytes_))
        return false;
    queuedBytes_ += bytes;
    // Overlapping sends form one period, which starts with the first of them and ends when none is
    // left.
    if (sending_ == 0) sendingSince_ = now_();
    ++sending_;
    return true;
}

void RelayConnection::endSend(std::size_t bytes) {
    endSendPeriod(bytes);
    // Called after endSendPeriod has released the lock, which the woken waiters need for
    // beginSend.
    room_.wakeAll();
}

void RelayConnection::endSendPeriod(std::size_t bytes) {
    std::lock_guard guard(lock_);
    queuedBytes_ -= std::min(bytes, queuedBytes_);
    if (sending_ > 0) --sending_;
    if (sending_ == 0 && sendingSince_) {
        const Clock::time_point now = now_();
        // After a long upload the relay gets time to answer before silence counts again.
        if (seconds(now - *sendingSince_) >= longSendThreshold) longSendEnded_ = now;
        sendingSince_.reset();
    }
}

struct RelayConnection::TimeLimit::Timer {
    explicit Timer(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
};

RelayConnection::TimeLimit::TimeLimit(const asio::any_io_executor& executor,
                                      std::shared_ptr<RelayConnection> connection, double seconds)
    : timer_(std::make_shared<Timer>(executor)) {
    timer_->timer.expires_after(duration(seconds));
    timer_->timer.async_wait(
        [weak = std::weak_ptr<RelayConnection>(connection)](boost::system::error_code error) {
            if (error) return;  // dropped in time
            if (auto connection = weak.lock()) connection->ws_->cancel(goingAway);
        });
}

RelayConnection::TimeLimit::~TimeLimit() {
    timer_->timer.cancel();
}

asio::awaitable<E2EJSON::Json> RelayConnection::receiveObject(double timeout) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Lives in this coroutine until the object has arrived, so skipped messages do not restart the
    // time. The connection must be owned by a shared_ptr for shared_from_this.
    const TimeLimit limit(executor, shared_from_this(), timeout);
    E2EJSON::Json object = co_await receiveObject(limit);
    co_return object;
}

// The unnamed parameter only shows that the caller holds a running limit; one limit can thus span
// several calls.
asio::awaitable<E2EJSON::Json> RelayConnection::receiveObject(const TimeLimit&) {
    for (;;) {
        RelayMessage message = co_await receive();
        if (message.binary) continue;
        E2EJSON::Json object;
        try {
            object = E2EJSON::decode(message.data);
        } catch (const E2EJSON::Error&) {
            continue;  // not JSON: skipped within the same limit
        }
        if (!object.is_object()) continue;
        const auto error = object.find("error");
        // Only noted here: the object is still returned, and wasTakenOver reports the takeover
        // later.
        if (error != object.end() && error->is_string() && *error == "replaced") markReplaced();
        co_return object;
    }
}

asio::awaitable<RelayMessage> RelayConnection::receive() {
    RelayMessage message = co_await ws_->receive();
    // Any message counts as life, including the binary and unreadable ones that receiveObject
    // skips.
    touch();
    co_return message;
}

void RelayConnection::close() {
    bool first = false;
    {
        std::lock_guard guard(lock_);
        first = !closed_;
        // Set before the waiters are woken, since waitForRoom looks at this flag to give up.
        // Further calls leave the socket alone.
        closed_ = true;
    }
    if (first) ws_->cancel(goingAway);
    room_.wakeAll();
    cancelAll();
}

double RelayConnection::silence(double longSendLimit) const {
    std::lock_guard guard(lock_);
    const Clock::time_point now = now_();
    // While a write is under way the relay may be too busy to answer, so silence counts as 0 until
    // the period reaches the limit. After that it is measured in full from the last message, or
    // from the end of the last long send if that is later.
    if (sending_ > 0 && sendingSince_ && seconds(now - *sendingSince_) < longSendLimit) return 0;
    return seconds(now - std::max(lastReceived_, longSendEnded_));
}

asio::awaitable<void> RelayConnection::keepAlive(std::shared_ptr<RelayTask> task,
                                                 double pingInterval, double deadAfter) {
    std::uint64_t n = 0;
    for (;;) {
        if (task->isCancelled()) co_return;
        co_await task->sleep(pingInterval);
        // Asked again because the task may have been cancelled during the sleep.
        if (task->isCancelled()) co_return;
        // Checked only once per interval: with pings every 20 seconds and a limit of 50, a link
        // last heard at 0 passes at 20 and 40 and is closed at 60. A write under way hides silence
        // for up to 250 seconds.
        if (silence(5 * deadAfter) > deadAfter) {
            // The receive loop then fails and ends the connection.
            close();
            co_return;
        }
        ++n;
        try {
            std::string ping = RelayFrames::ping(n);
            co_await send(std::move(ping));
        } catch (const std::exception&) {
            // The silence rule decides about the connection, not a failed ping.
        }
    }
}

void RelayConnection::touch() {
    std::lock_guard guard(lock_);
    lastReceived_ = now_();
}

void RelayConnection::markReplaced() {
    std::lock_guard guard(lock_);
    replaced_ = true;
}

bool RelayConnection::isReplaced() const {
    std::lock_guard guard(lock_);
    return replaced_;
}

bool RelayConnection::isClosed() const {
    std::lock_guard guard(lock_);
    return closed_;
}

bool RelayConnection::wasTakenOver() const {
    // A takeover shows itself either as an error object or as the close code, and one of them is
    // enough.
    return isReplaced() || ws_->receivedCloseCode() == replacedCloseCode;
}

std::shared_ptr<RelayConnection::RequestSlot> RelayConnection::claim(const Counter& taken,
                                                                     std::size_t limit) {
    std::size_t now = taken->load();
    do {
        if (now >= limit) return nullptr;
    } while (!taken->compare_exchange_weak(now, now + 1));
    return std::make_shared<RequestSlot>(taken);
}

std::shared_ptr<RelayConnection::RequestSlot> RelayConnection::claimRequestSlot(std::size_t limit) {
    return claim(slotsTaken_, limit);
}

std::shared_ptr<RelayConnection::RequestSlot> RelayConnection::claimStreamSlot(std::size_t limit) {
    return claim(streamSlotsTaken_, limit);
}

// The newest request owns its id; an older one under the same id is cancelled, after the lock is
// released.
std::shared_ptr<RelayInflight> RelayConnection::registerRequest(const std::string& id) {
    auto entry = std::make_shared<RelayInflight>();
    std::shared_ptr<RelayInflight> replaced;
    {
        std::lock_guard guard(lock_);
        auto& slot = inflight_[id];
        replaced = std::move(slot);
        slot = entry;
    }
    if (replaced) replaced->cancel();
    return entry;
}

void RelayConnection::remove(const std::string& id, const std::shared_ptr<RelayInflight>& entry) {
    std::lock_guard guard(lock_);
    const auto found = inflight_.find(id);
    // Compares the entry too: a replaced request that finishes late must not remove its successor
    // under the same id.
    if (found != inflight_.end() && found->second == entry) inflight_.erase(found);
}

// Hands the entry over and forgets it, so of several callers only one gets it; an unknown id gives
// null.
std::shared_ptr<RelayInflight> RelayConnection::take(const std::string& id) {
    std::lock_guard guard(lock_);
    const auto found = inflight_.find(id);
    if (found == inflight_.end()) return nullptr;
    auto entry = std::move(found->second);
    inflight_.erase(found);
    return entry;
}

// Empties the map under the lock and cancels afterwards, so that a cancellation may call remove or
// take without meeting a held lock.
void RelayConnection::cancelAll() {
    std::vector<std::shared_ptr<RelayInflight>> entries;
    {
        std::lock_guard guard(lock_);
        entries.reserve(inflight_.size());
        for (auto& [id, entry] : inflight_)
            entries.push_back(std::move(entry));
        inflight_.clear();
    }
    for (const auto& entry : entries)
        entry->cancel();
}

std::size_t RelayConnection::inflightCount() const {
    std::lock_guard guard(lock_);
    return inflight_.size();
}

}  // namespace veltrimora
