/*
 * Recovers the concrete io_context executor from a type-erased one by asking for its exact target
 * type; on a miss loopExecutor throws, while runningLoop, which also looks inside a strand,
 * returns nothing.
 */
#include "kit/http/loop_executor.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

namespace veltrimora {
namespace asio = boost::asio;

namespace {

std::optional<asio::io_context::executor_type> plainLoop(const asio::any_io_executor& executor) {
    if (const auto* plain = executor.target<asio::io_context::executor_type>()) return *plain;
    using Tracked = decltype(asio::require(std::declval<asio::io_context::executor_type>(),
                                           asio::execution::outstanding_work.tracked));
    if (const auto* tracked = executor.target<Tracked>()) {
        // The work-tracking executor is a type of its own, so the first test misses it. Untracked,
        // the result does not by itself keep the io_context's run() going.
        return asio::require(*tracked, asio::execution::outstanding_work.untracked);
    }
    return std::nullopt;
}

}  // namespace

asio::io_context::executor_type loopExecutor(const asio::any_io_executor& executor) {
    if (const auto loop = plainLoop(executor)) return *loop;
    throw std::invalid_argument("this service runs on an io_context's executor");
}

std::optional<asio::io_context::executor_type> runningLoop(const asio::any_io_executor& executor) {
    // A strand over any other inner type, any_io_executor included, does not match and ends as
    // nothing.
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
        return strand->get_inner_executor();
    }
    return plainLoop(executor);
}

}  // namespace veltrimora
