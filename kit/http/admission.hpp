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
// Newcomers: with `rules.freshSlots`, a connection first holds one of those places until its
// first request head is read; no body and no answer may take them. When they are full, a
// newcomer takes the place of the oldest one from the address that holds the most of them
// (unproven ones first, and an unproven newcomer never takes a proven one's), so that no host,
// by opening connections without end, pushes a phone's fresh connection out. At its head, a
// request takes a slot; one that finds none is still answered from its place when it came whole
// with its head (or with a small body, `rules.freshBody`), and the connection then ends.
//
// Progress: a connection that is not being answered keeps its slot and its body's room by
// moving. A connection moves when it is accepted, when a request head of it is read, when its
// body brings another `rules.step` bytes, and when the socket takes a piece of its reply; bytes
// inside a head do not count, as a head trickled byte by byte must not look busy. When slots or
// room are short, the one that moved least lately gives way: its connection is cut. A body that
// moved within `rules.kept` arrives at a real rate and is kept; a body of the newcomer's own
// address (or device) is never cut for it unless silent for `rules.silent`; a request being
// handled is never cut, but a reply that the peer takes nothing of for `rules.kept` is not
// moving either.
//
// Proof: a client address that presented a valid sealed request within `rules.provenFor`, or
// whose device keeps a sealed stream open, is proven (a paired phone; over TCP a forged source
// address gets no reply). Proof is of the exact address and of a device: the addresses that one
// device proved share its slots and room, so a phone with several addresses takes no more than
// one. Proven devices have slots and room that unproven addresses cannot take, and an unproven
// newcomer never makes a proven connection give way. Withdrawing a device ends its standing.
//
// A body takes its whole announced length at its head, so that a refusal for room comes before
// any of it is read, never part-way. A cut connection is out of the counts at once; its owner
// must close it at once. Safe to use from any thread: the server's connections run on loops of
// their own.
class Admission : public std::enable_shared_from_this<Admission> {
  public:
    using Clock = std::chrono::steady_clock;

    struct Rules {
        std::size_t slots = 64;
        // Of an unproven address or a proven device: at most this many at once.
        std::size_t slotsPerGroup = 16;
        // Kept for proven devices: unproven addresses hold `slots` less this at most.
        std::size_t provenSlots = 16;
        // Whether a newcomer may take the slot of one that moved least lately; without, it is
        // turned away when the slots are taken.
        bool cutForSlots = true;
        // Places for connections whose first request head has not been read, beside `slots`;
        // none: a newcomer takes a slot at once or is turned away.
        std::size_t freshSlots = 0;
        // The largest body that a first request may bring from its fresh place.
        std::size_t freshBody = 65536;
        // The room of all bodies being received, in announced bytes.
        std::size_t room = 268435456;
        // What one unproven address may hold.
        std::size_t roomPerGroup = 134217728;
        // Kept for proven devices, and the most one of them may hold (never less than
        // `roomPerGroup`).
        std::size_t provenRoom = 134217728;
        Clock::duration provenFor = std::chrono::minutes(10);
        // A body moves with every `step` bytes (at least 1)...
        std::size_t step = 65536;
        // ...and arrives at a real rate while it moved within this time.
        Clock::duration kept = std::chrono::seconds(2);
        // A body with no byte for this long gives way also to its own address.
        Clock::duration silent = std::chrono::seconds(30);
    };

    // Why a connection is cut.
    enum class Cut {
        slot,  // its slot went to a newcomer
        room,  // its body's room went to another body
    };

    // What a whole request may do.
    enum class Answer {
        keepOpen,   // be answered, and the connection waits for the next
        thenClose,  // be answered from its fresh place, and the connection ends after
        cut,        // nothing: the connection was cut
    };

    // One connection as admission sees it; made by enter() and left in the destructor. The
    // connection calls it on its own strand only.
    class Entrant {
      public:
        ~Entrant();
        Entrant(const Entrant&) = delete;
        Entrant& operator=(const Entrant&) = delete;

        // A body of `length` announced bytes now follows the head just read: takes its room,
        // cutting bodies that moved least lately where that makes it fit. False: no room or no
        // slot (the connection refuses the request), or this connection was cut meanwhile.
        bool body(std::size_t length, Clock::time_point now);
        // Bytes of the body arrived: `received` of it in all.
        void received(std::size_t received, Clock::time_point now);
        // A whole request is being answered from here on: no longer cut while handled, and its
        // body's room is the handler's.
        Answer answering(Clock::time_point now);
        // The reply waits for the socket, which took a piece of it (or none yet) at `now`...
        void replying(Clock::time_point now);
        // ...and the wait is over.
        void replyTaken();
        // The reply is out: the connection waits for its next head.
        void waiting(Clock::time_point now);
        // The reply is a stream: while it is open, its address's device stays proven.
        void streaming(Clock::time_point now);
        // An error reply goes out and the connection then drains its peer's last bytes: the
        // first to give way.
        void refused();
        // Whether a cut has reached it.
        bool cut() const;

      private:
        friend class Admission;
        enum Stage : std::uint8_t { head, body_, answering_, replying_, refused_, cut_ };
        Entrant(std::shared_ptr<Admission> admission, std::string address,
                std::function<void(Cut)> onCut, Clock::time_point now);

        const std::shared_ptr<Admission> admission_;
        const std::string address_;
        const std::function<void(Cut)> onCut_;
        const Clock::time_point since_;
        std::atomic<std::uint8_t> stage_{head};
        std::atomic<Clock::rep> movedAt_;
        std::atomic<Clock::rep> byteAt_;  // the body's last byte
        std::size_t stepAt_ = 0;          // the body's bytes at its last move; strand only
        // Under the admission's lock.
        std::size_t room_ = 0;
        bool counted_ = true;
        bool fresh_ = false;                   // in a newcomer's place, not yet in a slot
        std::optional<std::string> streamOf_;  // the device whose standing its stream holds
        std::list<Entrant*>::iterator place_;
    };

    explicit Admission(Rules rules) : rules_(rules) {}

    // A newcomer from `address` (see peerGroup): its entrant, or none when it finds no place.
    // `onCut` is called, under no lock of the caller's, when the newcomer is cut later; it must
    // hand the cut over to the connection's strand.
    std::unique_ptr<Entrant> enter(const std::string& address, std::function<void(Cut)> onCut,
                                   Clock::time_point now);

    // Marks `address` proven by `device` from `now` on.
    void prove(const std::string& address, const std::string& device, Clock::time_point now);
    // Ends every standing that `device` gave.
    void withdraw(const std::string& device);
    bool proven(const std::string& address, Clock::time_point now) const;

    // The open slots and places, and what the bodies hold, as counted here.
    std::size_t slotsHeld() const;
    std::size_t roomHeld() const;

    const Rules& rules() const { return rules_; }

  private:
    struct Proof {
        std::string device;
        Clock::time_point at;
    };
    // Whom an entrant counts for: its proven device, or its address.
    struct Standing {
        bool proven = false;
        std::string key;
    };
    Standing standingLocked(const std::string& address, Clock::time_point now) const;
    bool keptLocked(const Entrant& entrant, Clock::time_point now) const;
    // Whether `other`, a body, may give way to a newcomer counted as `key`.
    bool bodyMayGoLocked(const Entrant& other, const std::string& key, Clock::time_point now) const;
    // What a newcomer must fit, as counts of the entrants it concerns and their limits: all,
    // its own key, the unproven ones.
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
                                                 const Standing& newcomer, MayGo mayGo,
                                                 Weight weight, Clock::time_point now);
    // A slot for `entrant` (new, or leaving its fresh place), cutting what gives way; its cut
    // calls are added to `calls`. False: none. Under the lock.
    bool slotLocked(Entrant& entrant, Clock::time_point now,
                    std::vector<std::function<void()>>& calls);
    // A fresh place for a newcomer from `address`, taking the one that gives way; false: none.
    bool freshLocked(const std::string& address, Clock::time_point now,
                     std::vector<std::function<void()>>& calls);
    // Cuts the victims (under the lock), with `evenAnswering` also one whose request is being
    // handled; answers their calls, to be made after it.
    std::vector<std::function<void()>> cutLocked(const std::vector<Entrant*>& victims, Cut why,
                                                 bool evenAnswering = false);
    // Takes the entrant out of the counts (under the lock).
    void uncount(Entrant& entrant);
    void releaseRoomLocked(Entrant& entrant);
    void leave(Entrant& entrant);

    const Rules rules_;
    mutable std::mutex lock_;
    // Every entrant until it leaves; the counts are taken over the counted ones (a few dozen).
    std::list<Entrant*> entrants_;
    std::unordered_map<std::string, Proof> proofs_;         // by address
    std::unordered_map<std::string, std::size_t> streams_;  // open streams by device
};

}  // namespace veltrimora
