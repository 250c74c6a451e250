/*
 * Recovers the concrete io_context executor from a type-erased one, whether it was stored plain or
 * work-tracking, and throws for other kinds.
 */
#include "kit/api/loop_executor.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/require.hpp>

namespace veltrimora {
namespace asio = boost::asio;

asio::io_context::executor_type loopExecutor(const asio::any_io_executor& executor) {
    if (const auto* plain = executor.target<asio::io_context::executor_type>()) return *plain;
    using Tracked = decltype(asio::require(std::declval<asio::io_context::executor_type>(),
                                           asio::execution::outstanding_work.tracked));
    // target() matches the exact type, so the tracked form needs its own test.
    if (const auto* tracked = executor.target<Tracked>()) {
        return asio::require(*tracked, asio::execution::outstanding_work.untracked);
    }
    throw std::invalid_argument("this service runs on an io_context's executor");
}

}  // namespace veltrimora
