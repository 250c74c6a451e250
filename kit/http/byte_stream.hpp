#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "e2e/bytes.hpp"

namespace veltrimora {

// An asynchronous sequence of byte blocks from any number of producers to exactly one reader,
// for replies whose body is written while it is produced (streams over HTTP or the relay).
//
// Contract:
// - Writer::yield never waits. It answers `enqueued`; `dropped` when `bufferLimit` blocks
//   already wait unread (the oldest blocks are kept, the new one is discarded); `terminated`
//   once the sequence has ended (finished, or the reader is gone).
// - Writer::whenRoom is the waiting form of back-pressure: its callback gets true once a block
//   fits, false once the sequence has ended. Waiting is optional; a producer that prefers to give
//   up when the reader falls behind just looks at `dropped`.
// - Writer::finish ends the sequence: the reader still receives every buffered block, then the
//   end. Repeating it does nothing.
// - Reader::next delivers the next block, or nullopt at the end; one wait at a time. A reader
//   that stops (Reader::cancel) or whose last copy is released ends the sequence for good:
//   buffered blocks are dropped and later yields answer `terminated`.
// - The termination handler runs exactly once, on the first of finish, cancel or the release of
//   the last reader copy, on that caller's thread.
// - Every callback runs without the stream's lock held, on the thread that caused it; awaiting
//   forms for coroutines are in byte_stream_await.hpp.
class ByteStream {
  public:
    enum class YieldResult { enqueued, dropped, terminated };

    struct State;
    class Writer;
    class Reader;

    // The two ends of a new sequence that buffers at most `bufferLimit` unread blocks (at least 1).
    static std::pair<Writer, Reader> make(std::size_t bufferLimit);

    class Writer {
      public:
        YieldResult yield(Bytes block) const;
        void finish() const;
        void setOnTermination(std::function<void()> handler) const;
        // Calls `ready` once: true when a block fits now or later, false when the sequence ends
        // first. Answers a ticket for cancelWhenRoom.
        std::uint64_t whenRoom(std::function<void(bool)> ready) const;
        // Forgets a waiting whenRoom callback without calling it; answers whether it was waiting.
        bool cancelWhenRoom(std::uint64_t ticket) const;
        bool isTerminated() const;

      private:
        friend class ByteStream;
        explicit Writer(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    class Reader {
      public:
        // Calls `deliver` once with the next block, or with nullopt when the sequence has ended.
        // Only one call may wait at a time.
        void next(std::function<void(std::optional<Bytes>)> deliver) const;
        // The next block when one is buffered already, without waiting; nullopt otherwise
        // (nothing buffered yet, or the end: `next` tells which).
        std::optional<Bytes> tryNext() const;
        // The reader stops: the sequence ends, a waiting next gets nullopt.
        void cancel() const;
        std::size_t bufferedCount() const;

      private:
        friend class ByteStream;
        struct End;
        explicit Reader(std::shared_ptr<End> end) : end_(std::move(end)) {}
        std::shared_ptr<End> end_;
    };
};

}  // namespace veltrimora
