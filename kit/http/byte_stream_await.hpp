#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kit/http/byte_stream.hpp"

namespace veltrimora {

// The next block for a coroutine reader, nullopt at the end. Cancelling the awaiting coroutine
// stops the reader, which ends the sequence (the producer then sees `terminated`).
boost::asio::awaitable<std::optional<Bytes>> nextBlock(ByteStream::Reader reader);

// For a producer that would rather wait than drop: true once a block fits, false when the
// sequence ended first or the awaiting coroutine was cancelled.
boost::asio::awaitable<bool> waitForRoom(ByteStream::Writer writer);

}  // namespace veltrimora
