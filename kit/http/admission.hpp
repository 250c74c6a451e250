#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace veltrimora {

// Who may hold the LAN server's connection slots and the room of the bodies still being
// received, decided by progress and by proof.
//
// Progress: a connection that is not being answered keeps its slot and its body's room by
// moving. A connection moves when it is accepted, when a request head of it is read, when its
// body brings another `rules.step` bytes, and when its reply is out; bytes inside a head do not
// count, as a head trickled byte by byte must not look busy. When slots or room are short, the one
// that moved least lately gives way: its connection is cut. A body that moved within
// `rules.kept` arrives at a real rate and is kept; a request being answered is never cut.
//
// Proof: a client address that presented a valid sealed request within `rules.provenFor` is
// proven (a paired phone; over TCP a forged source address gets no reply, so it cannot borrow
// another's proof). Proven addresses have slots and room that unproven ones cannot take, and an
// unproven newcomer never makes a proven connection give way. Addresses are counted by group:
// an IPv4 address, or the /64 of an IPv6 address, where one host may have as many addresses as it
// likes.
//
// A body takes its whole announced length at its head, so that a refusal for room comes before
// any of it is read, never part-way. Safe to use from any thread: the server's connections run on
// loops of their own.
class Admission : public std::enable_shared_from_this<Admission> {
  public:
    using Clock = std::chrono::steady_clock;

    struct Rules {
        std::size_t slots = 64;
        // Of a group: at most this many at once.
        std::size_t slotsPerGroup = 16;
        // Kept for proven groups: unproven ones hold `slots` less this at most.
        std::size_t provenSlots = 16;
        // Whether a newcomer may take the slot of one that moved least lately; without, it is
        // turned away when the slots are taken.
        bool cutForSlots = true;
        // The room of all bodies being received, in announced bytes.
        std::size_t room = 268435456;
        // What one unproven group may hold.
        std::size_t roomPerGroup = 134217728;
        // Kept for proven groups, and the most one of them may hold (never less than
        // `roomPerGroup`).
        std::size_t provenRoom = 134217728;
        Clock::duration provenFor = std::chrono::minutes(10);
        // A body moves with every `step` bytes (at least 1)...
        std::size_t step = 65536;
        // ...and arrives at a real rate while it moved within this time.
        Clock::duration kept = std::chrono::seconds(2);
    };

    // Why a connection is cut.
    enum class Cut {
        slot,  // its slot went to a newcomer
        room,  // its body's room went to another body
    };

    // One connection as admission sees it; made by enter() and left in the destructor. The
    // connection calls it on its own strand only.
    class Entrant {
      public:
        ~Entrant();
        Entrant(const Entrant&) = delete;
        Entrant& operator=(const Entrant&) = delete;

        // A body of `length` announced bytes now follows the head just read: takes its room,
        // cutting bodies that moved least lately where that makes it fit. False: no room (the
        // connection refuses the request), or this connection was cut meanwhile.
        bool body(std::size_t length, Clock::time_point now);
        // Bytes of the body arrived: `received` of it in all.
        void received(std::size_t received, Clock::time_point now);
        // A whole request is being answered from here on: no longer cut, and its body's room is
        // the handler's. False when it was cut meanwhile.
        bool answering();
        // The reply is out: the connection waits for its next head.
        void waiting(Clock::time_point now);
        // An error reply is out and the connection drains its peer's last bytes: the first to
        // give way.
        void lingering();
        // Whether a cut has reached it.
        bool cut() const;

      private:
        friend class Admission;
        enum Stage : std::uint8_t { head, body_, answering_, cut_ };
        Entrant(std::shared_ptr<Admission> admission, std::string group,
                std::function<void(Cut)> onCut, Clock::time_point now);

        const std::shared_ptr<Admission> admission_;
        const std::string group_;
        const std::function<void(Cut)> onCut_;
        std::atomic<std::uint8_t> stage_{head};
        std::atomic<Clock::rep> movedAt_;
        std::size_t stepAt_ = 0;  // the body's bytes at its last move; strand only
        // Under the admission's lock.
        std::size_t room_ = 0;
        bool counted_ = true;
        std::list<Entrant*>::iterator place_;
    };

    explicit Admission(Rules rules) : rules_(rules) {}

    // A newcomer from `group` (see groupOf): its entrant, or none when it finds no slot.
    // `onCut` is called, under no lock of the caller's, when the newcomer is cut later; it must
    // hand the cut over to the connection's strand.
    std::unique_ptr<Entrant> enter(const std::string& group, std::function<void(Cut)> onCut,
                                   Clock::time_point now);

    // Marks `group` proven from `now` on.
    void prove(const std::string& group, Clock::time_point now);
    bool proven(const std::string& group, Clock::time_point now) const;

    // The open slots and what the bodies hold, as counted here.
    std::size_t slotsHeld() const;
    std::size_t roomHeld() const;

    const Rules& rules() const { return rules_; }

  private:
    struct Group {
        std::size_t slots = 0;
        std::size_t room = 0;
    };
    bool provenLocked(const std::string& group, Clock::time_point now) const;
    bool keptLocked(const Entrant& entrant, Clock::time_point now) const;
    // What a newcomer must fit, as counts of the entrants it concerns and their limits: all,
    // its own group, the unproven ones. `have` is what the newcomer would add to each.
    struct Tally {
        std::size_t all = 0, group = 0, unproven = 0;
    };
    struct Limits {
        std::size_t all = 0, group = 0, unproven = 0;
        bool countUnproven = false;  // an unproven newcomer
    };
    // The entrants whose cut makes `tally` plus `add` fit `limits`, least moved first among the
    // ones `mayGo` allows, `weight` being what each gives back; none when even all of them would
    // not make it fit. Under the lock.
    template <typename MayGo, typename Weight>
    std::optional<std::vector<Entrant*>> victims(Tally tally, std::size_t add, Limits limits,
                                                 const std::string& group, bool newcomerProven,
                                                 MayGo mayGo, Weight weight, Clock::time_point now);
    // Cuts the victims (under the lock); answers their calls, to be made after it.
    std::vector<std::function<void()>> cutLocked(const std::vector<Entrant*>& victims, Cut why);
    // Takes the entrant out of the counts (under the lock).
    void uncount(Entrant& entrant);
    void releaseRoomLocked(Entrant& entrant);
    void leave(Entrant& entrant);

    const Rules rules_;
    mutable std::mutex lock_;
    std::list<Entrant*> entrants_;
    std::unordered_map<std::string, Group> groups_;
    std::unordered_map<std::string, Clock::time_point> proofs_;
    std::size_t slots_ = 0;
    std::size_t room_ = 0;
};

}  // namespace veltrimora
