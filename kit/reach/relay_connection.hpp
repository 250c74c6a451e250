#pragma once

// One WebSocket to the relay, made by one connection attempt and never reused: sending with the
// send-period rule and a cap on what waits to be sent (a frame beyond it waits for room), the
// handshake's time-limited receive, the keep-alive with its numbered pings, closing once, and the
// requests in flight on it with a limit on their number.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "e2e/bytes.hpp"
#include "e2e/e2e_json.hpp"
#include "kit/api/wake_list.hpp"
#include "kit/reach/relay_transport.hpp"

namespace veltrimora {

class RelayInflight;
class RelayTask;

class RelayConnection final : public std::enable_shared_from_this<RelayConnection> {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    using Counter = std::shared_ptr<std::atomic<std::size_t>>;

    // The close code the hub sends: going away, no reason.
    static constexpr std::uint16_t goingAway = 1001;
    // The close code by which the relay ends a connection that another one with the same hub key
    // replaced.
    static constexpr std::uint16_t replacedCloseCode = 4409;
    // A send period of at least this many seconds counts silence from its end.
    static constexpr double longSendThreshold = 2.0;

    // `live`, when given, counts the connection for as long as it exists. `maxQueuedBytes`
    // bounds the text of the frames handed to `send` and not yet written.
    explicit RelayConnection(
        std::shared_ptr<RelaySocket> ws, Now now = [] { return Clock::now(); },
        Counter live = nullptr,
        std::size_t maxQueuedBytes = std::numeric_limits<std::size_t>::max());
    ~RelayConnection();
    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;

    boost::asio::awaitable<void> open();

    // Sends one text frame and throws the WebSocket's error. A send period lasts from the start
    // of the first of overlapping sends to the end of the last. A frame that would take the text
    // waiting to be written past `maxQueuedBytes` waits until frames before it are written (a
    // frame alone may pass the cap), so that a relay that reads slowly slows the senders down;
    // it throws std::errc::not_connected when the connection is closed meanwhile. A frame that
    // had to wait is dropped, unsent, when `wanted` (if given) says it is no longer wanted.
    boost::asio::awaitable<void> send(std::string text, std::function<bool()> wanted = {});
    // The same for the frame `head`, `body`, `tail`, written without joining them.
    boost::asio::awaitable<void> sendFramed(std::string head, Bytes body, std::string tail,
                                            std::function<bool()> wanted = {});

    // A time limit for handshake replies: when it passes before it is dropped, the WebSocket is
    // cancelled with 1001, which fails the wait and any send. Armed before the send that the
    // reply answers, it covers both.
    class TimeLimit {
      public:
        TimeLimit(const boost::asio::any_io_executor& executor,
                  std::shared_ptr<RelayConnection> connection, double seconds);
        ~TimeLimit();
        TimeLimit(const TimeLimit&) = delete;
        TimeLimit& operator=(const TimeLimit&) = delete;

        struct Timer;

      private:
        std::shared_ptr<Timer> timer_;
    };

    // The next text frame that is a JSON object, within the limit that runs from now. Other
    // frames are skipped; every frame counts as received; {"error":"replaced"} marks the
    // connection replaced. Throws the WebSocket's error (a passed limit included).
    boost::asio::awaitable<E2EJSON::Json> receiveObject(double timeout);
    // The same within a limit already running.
    boost::asio::awaitable<E2EJSON::Json> receiveObject(const TimeLimit& limit);

    // The next frame of any kind, with no limit of its own; counts as received.
    boost::asio::awaitable<RelayMessage> receive();

    // Cancels the WebSocket with 1001 the first time; every time, cancels the requests in flight.
    void close();

    // Seconds of silence: 0 while a send period younger than `longSendLimit` runs, else the time
    // since the later of the last frame received and the end of the last long send period.
    double silence(double longSendLimit) const;

    // Every `pingInterval` seconds: closes the connection once it has been silent for more than
    // `deadAfter` seconds, else sends {"ping":n} with n = 1, 2, 3 … (a failed ping is ignored).
    boost::asio::awaitable<void> keepAlive(std::shared_ptr<RelayTask> task, double pingInterval,
                                           double deadAfter);

    void touch();  // a frame arrived
    void markReplaced();
    bool isReplaced() const;
    bool isClosed() const;
    // The relay said so: it closed with 4409, or sent {"error":"replaced"} on this connection.
    bool wasTakenOver() const;

    // A place among the requests in flight, held by the task that answers one request and free
    // again once every copy of it is gone.
    class RequestSlot {
      public:
        explicit RequestSlot(Counter taken) : taken_(std::move(taken)) {}
        ~RequestSlot() { taken_->fetch_sub(1); }
        RequestSlot(const RequestSlot&) = delete;
        RequestSlot& operator=(const RequestSlot&) = delete;

      private:
        const Counter taken_;
    };
    // A place while fewer than `limit` are taken; nothing otherwise. Streams have places of
    // their own, so that live streams leave the requests theirs.
    std::shared_ptr<RequestSlot> claimRequestSlot(std::size_t limit);
    std::shared_ptr<RequestSlot> claimStreamSlot(std::size_t limit);

    // Requests in flight. A new request under an id in use cancels the one it replaces.
    std::shared_ptr<RelayInflight> registerRequest(const std::string& id);
    // Removes the id's entry only when it is still `entry`.
    void remove(const std::string& id, const std::shared_ptr<RelayInflight>& entry);
    // Takes the id's entry out, if any.
    std::shared_ptr<RelayInflight> take(const std::string& id);
    void cancelAll();
    std::size_t inflightCount() const;

    RelaySocket& socket() { return *ws_; }

  private:
    // False, changing nothing, when `bytes` more would pass the cap.
    bool beginSend(std::size_t bytes);
    void endSend(std::size_t bytes);
    void endSendPeriod(std::size_t bytes);
    static std::shared_ptr<RequestSlot> claim(const Counter& taken, std::size_t limit);
    // Waits until `bytes` fit the cap, and takes them; throws once the connection is closed.
    // False, taking nothing, when the frame is no longer `wanted` after a wait.
    boost::asio::awaitable<bool> waitForRoom(std::size_t bytes,
                                             const std::function<bool()>& wanted);

    const std::shared_ptr<RelaySocket> ws_;
    const Now now_;
    const Counter live_;
    const std::size_t maxQueuedBytes_;
    const Counter slotsTaken_ = std::make_shared<std::atomic<std::size_t>>(0);
    const Counter streamSlotsTaken_ = std::make_shared<std::atomic<std::size_t>>(0);
    WakeList room_;  // senders waiting for room under the cap

    mutable std::mutex lock_;
    std::unordered_map<std::string, std::shared_ptr<RelayInflight>> inflight_;
    Clock::time_point lastReceived_;
    Clock::time_point longSendEnded_ = Clock::time_point::min();
    std::size_t sending_ = 0;
    std::size_t queuedBytes_ = 0;
    std::optional<Clock::time_point> sendingSince_;
    bool replaced_ = false;
    bool closed_ = false;
};

}  // namespace veltrimora
