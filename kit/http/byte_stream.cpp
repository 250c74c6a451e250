/*
 * Passes byte blocks from producers to a reader through one shared state under a mutex: a bounded
 * queue, a parked reader callback and a list of producers waiting for room. A block goes straight
 * to a parked reader, otherwise into the queue, from which next and tryNext take it and wake one
 * waiting producer, if any. Finishing leaves the queue to be drained, while cancelling clears it.
 * Callbacks are moved out under the lock and called after its release, since they may call back
 * into the stream and the mutex is not recursive.
 */
#include "kit/http/byte_stream.hpp"

#include <deque>
#include <mutex>
#include <vector>

namespace veltrimora {

struct ByteStream::State {
    // A limit of 0 becomes 1; with 0 the size check in yield would hold even for an empty buffer,
    // and every block would be dropped.
    explicit State(std::size_t limit) : bufferLimit(limit < 1 ? 1 : limit) {}

    const std::size_t bufferLimit;
    std::mutex lock;
    std::deque<Bytes> buffer;
    bool finished = false;    // no more blocks; the buffered ones still go to the reader
    bool cancelled = false;   // the reader is gone; nothing more is delivered
    bool terminated = false;  // the termination handler has been taken
    std::function<void()> onTermination;
    // Set only while the buffer is empty, so a parked reader never has an older block ahead of it.
    std::function<void(std::optional<Bytes>)> waitingReader;
    // Incremented before use: the first ticket is 1, and 0 never names a waiter.
    std::uint64_t lastTicket = 0;
    std::vector<std::pair<std::uint64_t, std::function<void(bool)>>> roomWaiters;

    bool ended() const { return finished || cancelled; }

    // Collected under the lock, run after it is released.
    struct Calls {
        std::function<void()> termination;
        std::function<void(std::optional<Bytes>)> reader;
        std::vector<std::function<void(bool)>> room;
        bool roomResult = false;

        void run(std::optional<Bytes> block = std::nullopt) {
            if (reader) reader(std::move(block));
            for (auto& r : room)
                r(roomResult);
            if (termination) termination();
        }
    };

    // Under the lock: ends the sequence and gathers everyone who must hear of it.
    void endLocked(Calls& calls) {
        // A cancel after finish comes through here a second time; the flag keeps the termination
        // handler from being taken again.
        if (!terminated) {
            terminated = true;
            calls.termination = std::move(onTermination);
            onTermination = nullptr;
        }
        for (auto& [ticket, ready] : roomWaiters)
            calls.room.push_back(std::move(ready));
        roomWaiters.clear();
        calls.roomResult = false;
    }

    void cancel() {
        Calls calls;
        {
            std::lock_guard guard(lock);
            // Tests `cancelled` rather than ended(), so that a reader leaving after finish still
            // frees the blocks left in the buffer.
            if (cancelled) return;
            cancelled = true;
            buffer.clear();
            calls.reader = std::move(waitingReader);
            waitingReader = nullptr;
            endLocked(calls);
        }
        calls.run();
    }
};

// The reading end's last copy going away counts as the reader stopping.
struct ByteStream::Reader::End {
    explicit End(std::shared_ptr<State> s) : state(std::move(s)) {}
    // Reader copies share one End, so this runs when the last of them goes; writers hold the State
    // directly and do not delay it.
    ~End() { state->cancel(); }
    End(const End&) = delete;
    End& operator=(const End&) = delete;
    std::shared_ptr<State> state;
};

std::pair<ByteStream::Writer, ByteStream::Reader> ByteStream::make(std::size_t bufferLimit) {
    auto state = std::make_shared<State>(bufferLimit);
    return {Writer(state), Reader(std::make_shared<Reader::End>(state))};
}

ByteStream::YieldResult ByteStream::Writer::yield(Bytes block) const {
    std::function<void(std::optional<Bytes>)> reader;
    {
        std::lock_guard guard(state_->lock);
        if (state_->ended()) return YieldResult::terminated;
        // With a limit of 2 and two blocks unread, a third is dropped. A block handed to a parked
        // reader takes no place in the buffer.
        if (state_->buffer.size() >= state_->bufferLimit) return YieldResult::dropped;
        if (state_->waitingReader && state_->buffer.empty()) {
            reader = std::move(state_->waitingReader);
            state_->waitingReader = nullptr;
        } else {
            state_->buffer.push_back(std::move(block));
            return YieldResult::enqueued;
        }
    }
    reader(std::move(block));
    return YieldResult::enqueued;
}

void ByteStream::Writer::finish() const {
    State::Calls calls;
    {
        std::lock_guard guard(state_->lock);
        if (state_->ended()) return;
        state_->finished = true;
        // With blocks still buffered no reader is parked, and the end is told by a later next,
        // once they are drained.
        if (state_->buffer.empty()) {
            calls.reader = std::move(state_->waitingReader);
            state_->waitingReader = nullptr;
        }
        state_->endLocked(calls);
    }
    calls.run();
}

void ByteStream::Writer::setOnTermination(std::function<void()> handler) const {
    {
        std::lock_guard guard(state_->lock);
        // Until the end, a later handler replaces the earlier one, which is then not called.
        if (!state_->terminated) {
            state_->onTermination = std::move(handler);
            return;
        }
    }
    // Already ended: the handler still runs once, so its owner never waits for an end that passed.
    if (handler) handler();
}

std::uint64_t ByteStream::Writer::whenRoom(std::function<void(bool)> ready) const {
    bool result = false;
    std::uint64_t ticket = 0;
    {
        std::lock_guard guard(state_->lock);
        ticket = ++state_->lastTicket;
        if (!state_->ended() && state_->buffer.size() >= state_->bufferLimit) {
            state_->roomWaiters.emplace_back(ticket, std::move(ready));
            return ticket;
        }
        result = !state_->ended();
    }
    // Here `ready` runs before the caller has its ticket, which by then matches no waiter.
    ready(result);
    return ticket;
}

// True means the callback will not be called; false also covers one already taken from the list
// whose call may still be under way.
bool ByteStream::Writer::cancelWhenRoom(std::uint64_t ticket) const {
    std::function<void(bool)> dropped;  // destroyed outside the lock
    std::lock_guard guard(state_->lock);
    for (auto it = state_->roomWaiters.begin(); it != state_->roomWaiters.end(); ++it) {
        if (it->first == ticket) {
            dropped = std::move(it->second);
            state_->roomWaiters.erase(it);
            return true;
        }
    }
    return false;
}

bool ByteStream::Writer::isTerminated() const {
    std::lock_guard guard(state_->lock);
    return state_->terminated;
}

namespace {

// Under the lock: takes the oldest buffered block and the first producer waiting for room.
void takeBuffered(ByteStream::State& s, std::optional<Bytes>& block,
                  std::function<void(bool)>& room) {
    block = std::move(s.buffer.front());
    s.buffer.pop_front();
    // One freed place wakes one producer, the longest waiting. The place is not reserved: another
    // yield may fill it first.
    if (!s.roomWaiters.empty()) {
        room = std::move(s.roomWaiters.front().second);
        s.roomWaiters.erase(s.roomWaiters.begin());
    }
}

}  // namespace

void ByteStream::Reader::next(std::function<void(std::optional<Bytes>)> deliver) const {
    State& s = *end_->state;
    std::optional<Bytes> block;
    std::function<void(bool)> room;
    {
        std::lock_guard guard(s.lock);
        // The buffer is looked at before the end, so blocks left by finish come out ahead of the
        // final nullopt.
        if (!s.buffer.empty()) {
            takeBuffered(s, block, room);
        } else if (!s.ended()) {
            s.waitingReader = std::move(deliver);
            return;
        }
    }
    if (room) room(true);
    deliver(std::move(block));
}

std::optional<Bytes> ByteStream::Reader::tryNext() const {
    State& s = *end_->state;
    std::optional<Bytes> block;
    std::function<void(bool)> room;
    {
        std::lock_guard guard(s.lock);
        if (s.buffer.empty()) return std::nullopt;
        takeBuffered(s, block, room);
    }
    if (room) room(true);
    return block;
}

void ByteStream::Reader::cancel() const {
    end_->state->cancel();
}

std::size_t ByteStream::Reader::bufferedCount() const {
    std::lock_guard guard(end_->state->lock);
    return end_->state->buffer.size();
}

}  // namespace veltrimora
