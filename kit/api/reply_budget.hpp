#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltrimora {

// The memory that the replies to phones may hold in all, on every LAN connection and the relay
// together: from the hub's answer as it is read, through the sealed copy, until the bytes are
// written out. A phone (a holder) takes no more than its share, so that one phone asking for
// large replies and reading none of them leaves room for the others. A reply takes all it will
// hold in one grow, before it holds any of it: one that waits for room then holds nothing that
// another waiting reply needs, so the replies holding room always go on (written out, or their
// writer gives up) and free it. A reply that finds no room therefore waits for it however long
// that takes, unless its caller gives up. Room goes to the waiting replies in the order they
// asked, so that a large reply is never held back by a steady run of smaller ones that asked
// after it: a waiting reply that its phone's share could hold claims the free room of the whole
// as it comes, and the room its phone's replies give back claims its share, before any later
// reply may take either. A later reply takes only room that no older one claims: room of the
// whole that older ones leave, and room of its phone's share that was free before them, so that
// a phone whose large replies wait for its share still gets its small ones. Safe to use from any
// thread.
class ReplyBudget : public std::enable_shared_from_this<ReplyBudget> {
  public:
    ReplyBudget(std::size_t capacity, std::size_t share);

    // The bytes one reply holds; all of them go back when it is destroyed.
    class Lease {
      public:
        Lease(std::shared_ptr<ReplyBudget> budget, std::string holder);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        // Takes `bytes` more, waiting until there is room; false at once, holding no more, when
        // the phone's share or the whole could never hold them. Cancelling the awaiting
        // coroutine ends the wait with operation_aborted. One grow at a time.
        boost::asio::awaitable<bool> grow(std::size_t bytes);
        // The same without waiting: true when taken, false when never, nothing when there is
        // no room now.
        std::optional<bool> tryGrow(std::size_t bytes);
        // Gives back what it holds beyond `bytes`.
        void shrinkTo(std::size_t bytes);
        std::size_t bytes() const;

      private:
        const std::shared_ptr<ReplyBudget> budget_;
        const std::string holder_;
        mutable std::mutex lock_;
        std::size_t bytes_ = 0;
    };

    // A lease of nothing yet, for a reply to `holder`.
    std::shared_ptr<Lease> lease(std::string holder);

    std::size_t capacity() const { return capacity_; }
    std::size_t used() const;
    // The most that was ever used at once.
    std::size_t peak() const;

  private:
    struct Waiter;
    class QueuePlace;

    bool fitsEver(std::size_t bytes) const { return bytes <= share_; }
    // Takes the bytes when they fit in the room that no waiting reply claims; otherwise queues
    // `waiter` behind the waiting ones, when given.
    bool tryTake(const std::string& holder, std::size_t bytes,
                 const std::shared_ptr<Waiter>& waiter = nullptr);
    void give(const std::string& holder, std::size_t bytes);
    // Under the lock: the room of the whole, and of the holder's share, that nobody holds or
    // claims.
    std::size_t unclaimedLocked() const;
    std::size_t unclaimedShareLocked(const std::string& holder) const;
    void unclaimShareLocked(const std::string& holder, std::size_t bytes);
    // Under the lock: `freed` bytes of the holder's share go to its waiting replies in their
    // order; then every waiting reply claims what it can, and those whose claims are whole are
    // granted their room. Answers them, to be told outside the lock.
    std::vector<std::shared_ptr<Waiter>> settleLocked(const std::string& holder, std::size_t freed);
    static void tell(const std::vector<std::shared_ptr<Waiter>>& granted);

    const std::size_t capacity_;
    const std::size_t share_;
    mutable std::mutex lock_;
    std::size_t used_ = 0;
    std::size_t peak_ = 0;
    std::map<std::string, std::size_t> byHolder_;
    std::list<std::shared_ptr<Waiter>> queue_;            // the waiting replies, oldest first
    std::size_t claimed_ = 0;                             // of the whole, by waiting replies
    std::map<std::string, std::size_t> claimedByHolder_;  // of each share, by its waiting replies
};

}  // namespace veltrimora
