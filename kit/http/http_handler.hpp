#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "kit/http/http_message.hpp"

namespace veltrimora {

// A request handler: runs in a task of its own for each request and always answers a reply
// (errors become error replies, never exceptions).
using HTTPHandler = std::function<boost::asio::awaitable<HTTPReply>(HTTPRequest)>;

}  // namespace veltrimora
