#pragma once

// A relay socket for unit tests: the test hands it the relay's messages and decides when each
// send completes; it records what was sent and how it was cancelled.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "e2e/base64url.hpp"
#include "e2e/crypto.hpp"
#include "e2e/e2e_json.hpp"
#include "e2e/e2e_keys.hpp"
#include "kit/reach/relay_transport.hpp"

namespace veltrimora::testing {

class FakeRelaySocket final : public RelaySocket {
  public:
    explicit FakeRelaySocket(boost::asio::io_context& io) : messages_(io, 1024), gate_(io, 1024) {}

    boost::asio::awaitable<void> open() override { co_return; }

    boost::asio::awaitable<void> sendText(std::string text) override {
        bool hold = false;
        if (registers_ && !registered_) answerHandshake(text);
        {
            std::lock_guard guard(lock_);
            sentData_.push_back(text.data());
            sent_.push_back(std::move(text));
            hold = holdSends_;
            if (hold) ++held_;
        }
        if (hold) {
            auto [error] =
                co_await gate_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            {
                std::lock_guard guard(lock_);
                --held_;
            }
            if (error) throw std::system_error(std::make_error_code(std::errc::broken_pipe));
        }
    }

    boost::asio::awaitable<RelayMessage> receive() override {
        auto [error, message] =
            co_await messages_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error) throw std::system_error(std::make_error_code(std::errc::connection_reset));
        co_return message;
    }

    void cancel(std::uint16_t closeCode) override {
        {
            std::lock_guard guard(lock_);
            if (!cancelledWith_) cancelledWith_ = closeCode;
        }
        messages_.close();
        gate_.close();
    }

    std::optional<std::uint16_t> receivedCloseCode() const override { return std::nullopt; }

    // The relay sends a text frame.
    void deliver(std::string text) {
        messages_.try_send(boost::system::error_code{}, RelayMessage{false, std::move(text)});
    }
    // From now on every send waits for release().
    void holdSends() {
        std::lock_guard guard(lock_);
        holdSends_ = true;
    }
    // Completes the oldest waiting send.
    void release() { gate_.try_send(boost::system::error_code{}); }
    // Completes every waiting send, and lets later ones complete at once.
    void stopHolding() {
        std::size_t waiting = 0;
        {
            std::lock_guard guard(lock_);
            holdSends_ = false;
            waiting = held_;
        }
        for (std::size_t i = 0; i < waiting; ++i)
            release();
    }

    std::vector<std::string> sent() const {
        std::lock_guard guard(lock_);
        return sent_;
    }
    std::size_t sentCount() const {
        std::lock_guard guard(lock_);
        return sent_.size();
    }
    // Where the bytes of each sent text were when the socket got them.
    std::vector<const char*> sentData() const {
        std::lock_guard guard(lock_);
        return sentData_;
    }
    // Plays a relay that registers every hub: a challenge after the hello, the registration
    // after the proof (which it does not check).
    void registerEveryHub() { registers_ = true; }
    std::optional<std::uint16_t> cancelledWith() const {
        std::lock_guard guard(lock_);
        return cancelledWith_;
    }

  private:
    void answerHandshake(const std::string& text) {
        const E2EJSON::Json frame = E2EJSON::Json::parse(text, nullptr, false);
        if (!frame.is_object()) return;
        if (frame.contains("hello")) {
            hubId_ = frame.value("hubId", "");
            deliver(
                E2EJSON::encodeText({{"challenge", PrivateKey::generate().publicKey().base64url()},
                                     {"nonce", Base64URL::encode(crypto::randomBytes(32))}}));
        } else if (frame.contains("proof")) {
            deliver(E2EJSON::encodeText({{"hubId", hubId_}, {"registered", 1}}));
            registered_ = true;
        }
    }

    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, RelayMessage)>
        messages_;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> gate_;
    mutable std::mutex lock_;
    std::vector<std::string> sent_;
    std::vector<const char*> sentData_;
    bool registers_ = false;
    bool registered_ = false;
    std::string hubId_;
    bool holdSends_ = false;
    std::size_t held_ = 0;  // sends waiting for release()
    std::optional<std::uint16_t> cancelledWith_;
};

// Makes registering fake sockets and keeps them for the test.
class FakeRelayTransport final : public RelayTransport {
  public:
    explicit FakeRelayTransport(boost::asio::io_context& io) : io_(io) {}
    std::shared_ptr<RelaySocket> makeSocket(const RelaySocketOptions&) override {
        auto socket = std::make_shared<FakeRelaySocket>(io_);
        socket->registerEveryHub();
        std::lock_guard guard(lock_);
        sockets_.push_back(socket);
        return socket;
    }
    std::shared_ptr<FakeRelaySocket> last() const {
        std::lock_guard guard(lock_);
        return sockets_.empty() ? nullptr : sockets_.back();
    }

  private:
    boost::asio::io_context& io_;
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<FakeRelaySocket>> sockets_;
};

}  // namespace veltrimora::testing
