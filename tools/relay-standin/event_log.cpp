/*
 * Keeps events in order of arrival and lets a reader wait for the next one: add() wakes waiting
 * read() calls by cancelling their timers.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "tools/relay-standin/standin.hpp"

namespace veltrimora::standin {
namespace asio = boost::asio;

void EventLog::add(Json event) {
    // The number equals the index, so the "next" of one read is the right "from" for the following
    // one.
    event["seq"] = events_.size();
    events_.push_back(std::move(event));
    for (const auto& waiter : waiters_)
        waiter->cancel();
}

asio::awaitable<Json> EventLog::read(std::size_t from, std::chrono::milliseconds wait) {
    if (events_.size() <= from && wait.count() > 0) {
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, wait);
        waiters_.push_back(timer);
        // As a tuple, a cancelled wait does not throw, so the erase below runs either way.
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), timer));
    }
    Json events = Json::array();
    for (std::size_t i = from; i < events_.size(); ++i)
        events.push_back(events_[i]);
    co_return Json{{"events", std::move(events)}, {"next", events_.size()}};
}

}  // namespace veltrimora::standin
