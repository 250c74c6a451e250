#include "kit/api/reply_budget.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace veltrimora {
namespace asio = boost::asio;

ReplyBudget::ReplyBudget(std::size_t capacity, std::size_t share)
    : capacity_(capacity), share_(std::min(share, capacity)) {}

std::shared_ptr<ReplyBudget::Lease> ReplyBudget::lease(std::string holder) {
    return std::make_shared<Lease>(shared_from_this(), std::move(holder));
}

std::size_t ReplyBudget::used() const {
    std::lock_guard guard(lock_);
    return used_;
}

std::size_t ReplyBudget::peak() const {
    std::lock_guard guard(lock_);
    return peak_;
}

bool ReplyBudget::tryTake(const std::string& holder, std::size_t bytes) {
    std::lock_guard guard(lock_);
    const auto found = byHolder_.find(holder);
    const std::size_t held = found == byHolder_.end() ? 0 : found->second;
    if (bytes > capacity_ - used_ || bytes > share_ - held) return false;
    used_ += bytes;
    peak_ = std::max(peak_, used_);
    if (bytes > 0) byHolder_[holder] = held + bytes;
    return true;
}

void ReplyBudget::give(const std::string& holder, std::size_t bytes) {
    if (bytes == 0) return;
    {
        std::lock_guard guard(lock_);
        used_ -= std::min(bytes, used_);
        const auto found = byHolder_.find(holder);
        if (found != byHolder_.end()) {
            found->second -= std::min(bytes, found->second);
            if (found->second == 0) byHolder_.erase(found);
        }
    }
    wakes_.wakeAll();
}

ReplyBudget::Lease::Lease(std::shared_ptr<ReplyBudget> budget, std::string holder)
    : budget_(std::move(budget)), holder_(std::move(holder)) {}

ReplyBudget::Lease::~Lease() {
    budget_->give(holder_, bytes_);
}

std::optional<bool> ReplyBudget::Lease::tryGrow(std::size_t bytes) {
    if (!budget_->fitsEver(bytes)) return false;
    if (!budget_->tryTake(holder_, bytes)) return std::nullopt;
    std::lock_guard guard(lock_);
    bytes_ += bytes;
    return true;
}

asio::awaitable<bool> ReplyBudget::Lease::grow(std::size_t bytes) {
    if (const auto taken = tryGrow(bytes)) co_return *taken;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const auto entry = budget_->wakes_.enter(executor);
    for (;;) {
        // Looked at again after entering, so that room freed just before is not missed.
        if (tryGrow(bytes) == true) co_return true;
        co_await entry->wait(std::nullopt);
        // A cancelled wait reads as a wake: the caller that gave up leaves here.
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
}

void ReplyBudget::Lease::shrinkTo(std::size_t bytes) {
    std::size_t freed = 0;
    {
        std::lock_guard guard(lock_);
        if (bytes_ <= bytes) return;
        freed = bytes_ - bytes;
        bytes_ = bytes;
    }
    budget_->give(holder_, freed);
}

std::size_t ReplyBudget::Lease::bytes() const {
    std::lock_guard guard(lock_);
    return bytes_;
}

}  // namespace veltrimora
