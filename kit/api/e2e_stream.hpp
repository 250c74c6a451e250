#pragma once

// The pieces of one sealed event stream, and the service state that streams reach. Used only by
// the end-to-end service's sources and its tests.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/e2e_session.hpp"
#include "e2e/e2e_stream_event.hpp"
#include "kit/api/e2e_service.hpp"
#include "kit/http/byte_stream.hpp"

namespace veltrimora {

// Numbers, seals and enqueues the lines of one stream as one step, so that lines from the
// pump and the ping loop leave in `seq` order.
class StreamLineWriter final {
  public:
    StreamLineWriter(std::string id, E2ESession session, ByteStream::Writer stream);

    // Absent when the line could not be sealed (it then takes no number); otherwise what the
    // stream answered.
    std::optional<ByteStream::YieldResult> write(E2EStreamEvent event);
    // The "error" line: {"error":code,"ok":false,"status":status}.
    std::optional<ByteStream::YieldResult> writeError(int status, std::string_view code);
    // Ends the stream after the lines already written.
    void finish() const { stream_.finish(); }

  private:
    std::mutex lock_;
    std::int64_t seq_ = 0;
    const std::string id_;
    const E2ESession session_;
    const ByteStream::Writer stream_;
};

// The running tasks of one stream. Once cancelled it stays cancelled: a task added later is
// cancelled on arrival.
class TaskBag final {
  public:
    using Cancel = std::function<void()>;
    void add(Cancel cancel);
    void cancelAll();

  private:
    std::mutex lock_;
    std::vector<Cancel> tasks_;
    bool cancelled_ = false;
};

struct E2EService::Shared {
    struct CachedSession {
        std::string devPub;  // the stored key text the session was derived from
        E2ESession session;
    };

    // Guards `sessions` and `liveStreams`; never held across a wait, a callback or another lock.
    mutable std::mutex lock;
    std::map<std::string, CachedSession> sessions;
    // device id -> stream id -> the producing end of that stream's reply
    std::map<std::string, std::map<std::string, ByteStream::Writer>> liveStreams;
    std::size_t liveStreamTotal = 0;  // streams in liveStreams, over every device
    // Pump and ping tasks not yet finished; the tasks hold this counter, never the service.
    std::shared_ptr<std::atomic<std::size_t>> runningTasks =
        std::make_shared<std::atomic<std::size_t>>(0);

    void unregisterStream(const std::string& devId, const std::string& streamId);
};

}  // namespace veltrimora
