#pragma once

// The one handler of every phone request, whichever way it came (the LAN server or the relay):
// it opens the sealed envelope, admits the request (time stamp, replay guard, forward policy),
// passes it to the hub program and seals the answer back. It also answers pairing requests,
// keeps the per-device session cache and the table of live streams.
//
// Nothing here throws at its caller: every problem is a reply, plain (an HTTP status with the
// error body) before the sender is known to hold its session key, sealed after.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "e2e/bytes.hpp"
#include "e2e/e2e_envelope.hpp"
#include "e2e/e2e_pair_response.hpp"
#include "e2e/e2e_request.hpp"
#include "e2e/e2e_response.hpp"
#include "e2e/e2e_session.hpp"
#include "kit/api/device_registration.hpp"
#include "kit/api/hub_identity.hpp"
#include "kit/api/paired_device_store.hpp"
#include "kit/api/reply_budget.hpp"
#include "kit/http/byte_stream.hpp"
#include "kit/http/http_message.hpp"

namespace veltrimora {

class HubUpstream;
class PairingCodeBox;
class ReplayGuard;

class E2EService final {
  public:
    using Clock = std::chrono::system_clock;
    using Now = std::function<Clock::time_point()>;

    struct Options {
        std::string hubName;             // named in a successful pairing answer
        double pingInterval = 15;        // seconds between a stream's own ping lines; positive
        std::size_t streamBacklog = 64;  // lines a stream may hold unread before it is cut off
        // Pairs the pairing requests' own replay guard holds. Anyone on the network can seal a
        // pairing request under a key of their own making, so these pairs are kept apart from
        // the paired phones' guard, and only requests judged against a code on offer are
        // remembered: a code locks after five wrong tries, so each code the user issues adds a
        // handful. This is ample, and it bounds what unpaired senders hold to about 2 MB.
        std::size_t pairingReplayCapacity = 10000;
        // Live streams of one device, on the LAN and through the relay together, and of all
        // devices. Each holds a connection to the hub (and a LAN one holds the phone's), so the
        // total stays well below the process's descriptors; a stream over either is "busy".
        std::size_t maxStreamsPerDevice = 8;
        std::size_t maxStreams = 256;
        // What the replies to phones may hold in memory in all (the hub's answers as they are
        // read, their sealed copies, until written out), and one phone's share of it. A reply
        // that finds no room waits for it with the hub's answer unread, however long: the hub
        // has acted by then. A reply of the hub's largest answer (48 MiB) takes about 133 MiB
        // with its sealed copy, so it must fit the share.
        std::size_t replyBudget = 536870912;
        std::size_t replyShare = 268435456;
    };

    // A request envelope that opened.
    struct Opened {
        E2ESession session;
        E2ESender sender;
        Bytes plain;
        Bytes nonce;  // the envelope's 12 nonce bytes
        // Told once the request passed every check, so that the server counts its client
        // address as a paired phone's.
        PeerProof peer = {};
    };

    // An opened envelope, or the finished plain error reply.
    using OpenResult = std::variant<Opened, HTTPResponse>;

    // Why a decoded request is not forwarded: the status and code of its sealed error.
    struct Refusal {
        int status = 0;
        std::string code;
        friend bool operator==(const Refusal&, const Refusal&) = default;
    };

    // The hub API path whose successful POST also updates the phone's push registration.
    static constexpr std::string_view devicesPath = deviceRegistrationPath;

    static Clock::time_point systemNow() { return Clock::now(); }

    // Stores the parts; does no I/O and starts nothing. `replay` serves the paired phones; the
    // pairing requests get a guard of their own with its window and memory.
    E2EService(HubIdentity identity, std::shared_ptr<PairedDeviceStore> devices,
               std::shared_ptr<PairingCodeBox> codes, std::shared_ptr<HubUpstream> upstream,
               Options options, std::shared_ptr<ReplayGuard> replay, Now now = systemNow);
    ~E2EService();
    E2EService(const E2EService&) = delete;
    E2EService& operator=(const E2EService&) = delete;

    const Options& options() const { return options_; }

    // Answers one request to "/e2e" or "/e2e/stream". `maxReply` limits the body of a sealed
    // "/e2e" reply in bytes (the relay passes one; the LAN server none); it applies neither to
    // streams nor to error replies. A stream's tasks run on the awaiting coroutine's executor.
    boost::asio::awaitable<HTTPReply> handle(HTTPRequest request,
                                             std::optional<std::size_t> maxReply = std::nullopt);

    // The session of a paired device, derived once and then cached while the stored key stays
    // the same. A device the store no longer knows is forgotten.
    std::optional<E2ESession> session(const std::string& devId);
    // Drops the device's cached session and ends its live streams.
    void forget(const std::string& devId);
    // Called on the request's task after a pairing request stored a device. Set it before the
    // servers start; it is read without a lock.
    std::function<void(const PairedDevice&)> onPaired;

    // The number of live streams of a device.
    std::size_t liveStreamCount(const std::string& devId) const;
    // Pump and ping tasks of streams that have not yet finished, over every device.
    std::size_t runningStreamTasks() const;
    // What the replies hold of their memory budget.
    const ReplyBudget& replyBudget() const { return *replyBudget_; }

    // The steps the endpoints share, open for tests and the relay.
    OpenResult open(const Bytes& body);
    boost::asio::awaitable<HTTPResponse> handleOpened(Opened opened,
                                                      std::optional<std::size_t> maxReply);
    boost::asio::awaitable<HTTPReply> handleStream(Opened opened);
    HTTPResponse pair(const Opened& opened);
    // The two endpoints take different requests: a stream only the hub's event stream, a
    // single request anything else.
    enum class Endpoint { request, stream };
    // Absent when admitted. The refusals that need no memory come first (time stamp, forward
    // policy, the endpoint's own rule), so only a request that could reach the hub uses up its
    // nonce in the replay guard; the guard's refusals (replay, a device's own floor) come last.
    std::optional<Refusal> admit(const E2ERequest& request, Endpoint endpoint,
                                 const std::string& devId, const Bytes& nonce);

    static HTTPResponse sealReply(const E2ESession& session, const E2EResponse& response);
    static HTTPResponse sealError(const E2ESession& session, const std::string& requestId,
                                  int status, std::string_view code);
    static HTTPResponse sealPairReply(const E2ESession& session, const E2EPairResponse& response);
    // How a failure of the hub call reads to the phone.
    static Refusal upstreamErrorCode(const std::exception_ptr& error);
    // A phone's device name without its control and format characters.
    static std::string cleanDeviceName(std::string_view name);
    // The name as stored: cleaned, trimmed, at most 64 user-perceived characters, "iPhone"
    // when nothing is left.
    static std::string pairedDeviceName(std::string_view name);

    struct Shared;

  private:
    // The refusals of admit that remember nothing, at the admission's one reading of the clock.
    std::optional<Refusal> screen(const E2ERequest& request, Endpoint endpoint,
                                  Clock::time_point date) const;
    // The replay guard's part of admit: remembers the nonce when it answers nothing.
    std::optional<Refusal> remember(const std::string& devId, const Bytes& nonce,
                                    std::int64_t timestamp, Clock::time_point date);
    // Puts the stream into the live-stream table unless the device or the process has its
    // most streams already (false then, and nothing is put).
    bool registerStream(const std::string& devId, const std::string& streamId,
                        const ByteStream::Writer& stream);

    const HubIdentity identity_;
    const std::string hubId_;
    const std::shared_ptr<PairedDeviceStore> devices_;
    const std::shared_ptr<PairingCodeBox> codes_;
    const std::shared_ptr<ReplayGuard> replay_;
    const std::unique_ptr<ReplayGuard> pairingReplay_;
    const std::shared_ptr<HubUpstream> upstream_;
    const Options options_;
    const Now now_;
    const std::shared_ptr<ReplyBudget> replyBudget_;
    // The session cache and the live-stream table; streams reach it weakly, so they never keep
    // the service alive.
    const std::shared_ptr<Shared> shared_;
};

}  // namespace veltrimora
