#pragma once

// The WebSocket that the relay client needs, as a small interface: the Beast implementation sits
// in relay_websocket.cpp, and the client's logic is tested with a fake.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "e2e/bytes.hpp"

namespace veltrimora {

// One message from the relay.
struct RelayMessage {
    bool binary = false;
    std::string data;
    friend bool operator==(const RelayMessage&, const RelayMessage&) = default;
};

// One WebSocket connection to the relay. Every operation may be called from any thread; failures
// are std::system_error.
class RelaySocket {
  public:
    virtual ~RelaySocket() = default;

    // Connects and shakes hands (TLS, then the upgrade). Fails when cancelled before or meanwhile.
    virtual boost::asio::awaitable<void> open() = 0;
    // One whole text message; completes once it is written. Sends may overlap: they go out one
    // after another, each message whole.
    virtual boost::asio::awaitable<void> sendText(std::string text) = 0;
    // One text message of three pieces, written as one: a frame's fixed text around a large
    // body goes out without a copy of the body. By default the pieces are joined.
    virtual boost::asio::awaitable<void> sendFramed(std::string head, Bytes body,
                                                    std::string tail) {
        head.reserve(head.size() + body.size() + tail.size());
        head.append(reinterpret_cast<const char*>(body.data()), body.size());
        body = Bytes();
        head += tail;
        co_await sendText(std::move(head));
    }
    // The next message. One wait at a time; after a failure every later wait fails too.
    virtual boost::asio::awaitable<RelayMessage> receive() = 0;
    // Ends the connection with this close code and no reason, and returns at once: a waiting
    // receive and every send fail now or soon. Repeating it does nothing.
    virtual void cancel(std::uint16_t closeCode) = 0;
    // The close code of the relay's close frame, once one arrived.
    virtual std::optional<std::uint16_t> receivedCloseCode() const = 0;
};

struct RelaySocketOptions {
    std::string url;             // ws:// (loopback hosts only) or wss://
    std::size_t maxMessageSize;  // largest message accepted from the relay
    double requestTimeout;       // seconds: opening, and the longest silence of the transport
    double resourceTimeout;      // seconds: the longest life of one connection
    double closeTimeout;         // seconds: the longest wait for the relay's close reply
    // Seconds a write may go on without the relay taking a byte of it before the connection
    // ends; 0: no limit.
    double writeStall = 0;
};

// Makes sockets; one per connection attempt.
class RelayTransport {
  public:
    virtual ~RelayTransport() = default;
    // Nothing is opened yet.
    virtual std::shared_ptr<RelaySocket> makeSocket(const RelaySocketOptions& options) = 0;
};

}  // namespace veltrimora
