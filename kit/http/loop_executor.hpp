#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

namespace veltrimora {

// The io_context behind an executor given as any_io_executor, so that strands can be made on the
// loop's own executor type: small enough to travel inside Asio's type-erased executors without
// a heap copy at every hop. std::invalid_argument for an executor of anything else.
boost::asio::io_context::executor_type loopExecutor(const boost::asio::any_io_executor& executor);

// The io_context that runs `executor`, also through a strand over an io_context's executor;
// nothing for an executor of anything else.
std::optional<boost::asio::io_context::executor_type> runningLoop(
    const boost::asio::any_io_executor& executor);

}  // namespace veltrimora
