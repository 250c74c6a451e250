/*
 * Tracks the requests of phones while a hub works on them. open() creates an exchange under a new
 * id, deliver() and hubEnded() change its state and then notify it, and the coroutine serving the
 * phone sleeps in wait(). After wait() the caller has to look at the queue and flags itself, since
 * no reason is returned.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tools/relay-standin/standin.hpp"

namespace veltrimora::standin {
namespace asio = boost::asio;

// "/h/abc/e2e" gives hub "abc" without streaming. An empty hub id, a further path segment or a
// query string gives nothing, as the rest is compared exactly.
std::optional<PhoneTarget> PhoneTarget::parse(std::string_view target) {
    constexpr std::string_view prefix = "/h/";
    if (target.substr(0, prefix.size()) != prefix) return std::nullopt;
    target.remove_prefix(prefix.size());
    const auto slash = target.find('/');
    if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
    PhoneTarget result;
    result.hubId = std::string(target.substr(0, slash));
    const std::string_view path = target.substr(slash);
    if (path == "/e2e") return result;
    if (path != "/e2e/stream") return std::nullopt;
    result.stream = true;
    return result;
}

asio::awaitable<void> PhoneExchange::wait(std::chrono::steady_clock::time_point deadline) {
    // Without this check a change made before the call would go unnoticed until the deadline.
    if (!frames.empty() || hubGone || phoneGone) co_return;
    wake.expires_at(deadline);
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::shared_ptr<PhoneExchange> PhoneExchanges::open(asio::any_io_executor executor, int hubConn) {
    auto exchange =
        std::make_shared<PhoneExchange>(executor, "p" + std::to_string(next_++), hubConn);
    open_[exchange->id] = exchange;
    return exchange;
}

bool PhoneExchanges::deliver(int conn, const Json& frame) {
    if (!frame.contains("id") || !frame["id"].is_string()) return false;
    const auto found = open_.find(frame["id"].get<std::string>());
    // Only the hub connection that was given the request may answer it.
    if (found == open_.end() || found->second->hubConn != conn) return false;
    found->second->frames.push_back(frame);
    found->second->notify();
    return true;
}

void PhoneExchanges::hubEnded(int conn) {
    for (const auto& [id, exchange] : open_) {
        if (exchange->hubConn != conn) continue;
        exchange->hubGone = true;
        exchange->notify();
    }
}

std::string phoneBody(const Json& body) {
    if (body.is_null()) return {};
    if (body.is_string()) return body.get<std::string>();
    return body.dump();
}

}  // namespace veltrimora::standin
