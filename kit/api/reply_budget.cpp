#include "kit/api/reply_budget.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <utility>

namespace veltrimora {
namespace asio = boost::asio;

// A reply waiting for room, with what it claimed so far of the room of the whole and of its
// phone's share. Under the budget's lock; the budget tells it through its channel once granted.
struct ReplyBudget::Waiter {
    Waiter(const asio::any_io_executor& executor, std::string holder, std::size_t bytes)
        : holder(std::move(holder)), bytes(bytes), told(executor, 1) {}
    const std::string holder;
    const std::size_t bytes;
    std::size_t claimed = 0;
    std::size_t claimedShare = 0;
    bool granted = false;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> told;
};

// A waiter's place in the queue, for as long as its coroutine waits: one that leaves without its
// room (its caller gave up, or its loop ended) leaves the queue and what it claimed, or gives
// back the room granted meanwhile, so that the replies behind it go on.
class ReplyBudget::QueuePlace {
  public:
    QueuePlace(ReplyBudget& budget, std::shared_ptr<Waiter> waiter)
        : budget_(budget), waiter_(std::move(waiter)) {}
    QueuePlace(const QueuePlace&) = delete;
    QueuePlace& operator=(const QueuePlace&) = delete;
    ~QueuePlace() {
        if (!waiter_) return;
        std::vector<std::shared_ptr<Waiter>> granted;
        bool wasGranted = false;
        {
            std::lock_guard guard(budget_.lock_);
            wasGranted = waiter_->granted;
            if (!wasGranted) {
                budget_.queue_.remove(waiter_);
                budget_.claimed_ -= waiter_->claimed;
                budget_.unclaimShareLocked(waiter_->holder, waiter_->claimedShare);
                granted = budget_.settleLocked(waiter_->holder, waiter_->claimedShare);
            }
        }
        tell(granted);
        if (wasGranted) budget_.give(waiter_->holder, waiter_->bytes);
    }
    // The room was granted and is the lease's now.
    void keep() { waiter_.reset(); }

  private:
    ReplyBudget& budget_;
    std::shared_ptr<Waiter> waiter_;
};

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

std::size_t ReplyBudget::unclaimedLocked() const {
    return capacity_ - used_ - claimed_;
}

std::size_t ReplyBudget::unclaimedShareLocked(const std::string& holder) const {
    const auto held = byHolder_.find(holder);
    const auto claimed = claimedByHolder_.find(holder);
    return share_ - (held == byHolder_.end() ? 0 : held->second) -
           (claimed == claimedByHolder_.end() ? 0 : claimed->second);
}

bool ReplyBudget::tryTake(const std::string& holder, std::size_t bytes,
                          const std::shared_ptr<Waiter>& waiter) {
    std::vector<std::shared_ptr<Waiter>> granted;
    {
        std::lock_guard guard(lock_);
        if (bytes <= unclaimedLocked() && bytes <= unclaimedShareLocked(holder)) {
            used_ += bytes;
            peak_ = std::max(peak_, used_);
            if (bytes > 0) byHolder_[holder] += bytes;
            return true;
        }
        if (!waiter) return false;
        queue_.push_back(waiter);
        // It may claim room at once: its share may hold it while the whole does not yet.
        granted = settleLocked(holder, 0);
    }
    tell(granted);
    return false;
}

std::vector<std::shared_ptr<ReplyBudget::Waiter>> ReplyBudget::settleLocked(
    const std::string& holder, std::size_t freed) {
    for (const auto& w : queue_) {
        if (freed == 0) break;
        if (w->holder != holder) continue;
        const std::size_t take = std::min(freed, w->bytes - w->claimedShare);
        if (take == 0) continue;
        w->claimedShare += take;
        claimedByHolder_[holder] += take;
        freed -= take;
    }
    std::vector<std::shared_ptr<Waiter>> granted;
    for (auto it = queue_.begin(); it != queue_.end();) {
        const auto& w = *it;
        if (w->claimedShare < w->bytes) {
            // Room of the share that was free before it asked becomes its own only once it
            // holds the whole reply, so that it keeps none from the phone's small replies.
            if (w->bytes - w->claimedShare > unclaimedShareLocked(w->holder)) {
                ++it;
                continue;
            }
            claimedByHolder_[w->holder] += w->bytes - w->claimedShare;
            w->claimedShare = w->bytes;
        }
        const std::size_t take = std::min(w->bytes - w->claimed, unclaimedLocked());
        w->claimed += take;
        claimed_ += take;
        if (w->claimed < w->bytes) {
            ++it;
            continue;
        }
        claimed_ -= w->bytes;
        unclaimShareLocked(w->holder, w->bytes);
        used_ += w->bytes;
        peak_ = std::max(peak_, used_);
        if (w->bytes > 0) byHolder_[w->holder] += w->bytes;
        w->granted = true;
        granted.push_back(w);
        it = queue_.erase(it);
    }
    return granted;
}

void ReplyBudget::unclaimShareLocked(const std::string& holder, std::size_t bytes) {
    const auto found = claimedByHolder_.find(holder);
    if (found == claimedByHolder_.end()) return;
    found->second -= std::min(bytes, found->second);
    if (found->second == 0) claimedByHolder_.erase(found);
}

void ReplyBudget::tell(const std::vector<std::shared_ptr<Waiter>>& granted) {
    for (const auto& w : granted)
        w->told.try_send(boost::system::error_code{});
}

void ReplyBudget::give(const std::string& holder, std::size_t bytes) {
    if (bytes == 0) return;
    std::vector<std::shared_ptr<Waiter>> granted;
    {
        std::lock_guard guard(lock_);
        used_ -= std::min(bytes, used_);
        const auto found = byHolder_.find(holder);
        if (found != byHolder_.end()) {
            found->second -= std::min(bytes, found->second);
            if (found->second == 0) byHolder_.erase(found);
        }
        granted = settleLocked(holder, bytes);
    }
    tell(granted);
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
    if (!budget_->fitsEver(bytes)) co_return false;
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, holder_, bytes);
    if (!budget_->tryTake(holder_, bytes, waiter)) {
        QueuePlace place(*budget_, waiter);
        auto [error] = co_await waiter->told.async_receive(asio::as_tuple(asio::use_awaitable));
        // A cancelled wait: the caller that gave up leaves here, and its place goes.
        if (error) throw boost::system::system_error(asio::error::operation_aborted);
        place.keep();
    }
    std::lock_guard guard(lock_);
    bytes_ += bytes;
    co_return true;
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
