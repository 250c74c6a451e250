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

#include "kit/reach/relay_transport.hpp"

namespace veltrimora::testing {

class FakeRelaySocket final : public RelaySocket {
  public:
    explicit FakeRelaySocket(boost::asio::io_context& io) : messages_(io, 1024), gate_(io, 1024) {}

    boost::asio::awaitable<void> open() override { co_return; }

    boost::asio::awaitable<void> sendText(std::string text) override {
        bool hold = false;
        {
            std::lock_guard guard(lock_);
            sent_.push_back(std::move(text));
            hold = holdSends_;
        }
        if (hold) {
            auto [error] =
                co_await gate_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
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

    std::vector<std::string> sent() const {
        std::lock_guard guard(lock_);
        return sent_;
    }
    std::optional<std::uint16_t> cancelledWith() const {
        std::lock_guard guard(lock_);
        return cancelledWith_;
    }

  private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, RelayMessage)>
        messages_;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> gate_;
    mutable std::mutex lock_;
    std::vector<std::string> sent_;
    bool holdSends_ = false;
    std::optional<std::uint16_t> cancelledWith_;
};

}  // namespace veltrimora::testing
