/*
 * Decides which connections may hold fresh places, slots and room for bodies, and picks those that
 * are cut to make way. A connection comes in through enter() and reports its progress on its
 * Entrant, from body() or answering() to replying() and back to waiting(). Slots and room are not
 * kept as running totals: a decision tallies the entrant list under the lock, with
 * standingLocked() telling whom an entrant counts for. victims() then selects, cutLocked() marks,
 * and the callbacks run after the lock is released. Stages are atomic because connections also
 * change them without the lock; their compare-exchange loops make sure that a cut is not
 * overwritten.
 */
#include "kit/http/admission.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

namespace veltrimora {
namespace {

// Times are stored as bare counts so that they fit the integer atomics; at() below turns them
// back.
Admission::Clock::rep ticks(Admission::Clock::time_point at) {
    return at.time_since_epoch().count();
}

Admission::Clock::time_point at(Admission::Clock::rep ticks) {
    return Admission::Clock::time_point(Admission::Clock::duration(ticks));
}

// A device's key can never be an address's.
std::string deviceKey(const std::string& device) {
    return "device " + device;
}

}  // namespace

Admission::Entrant::Entrant(std::shared_ptr<Admission> admission, std::string address,
                            std::function<void(Cut)> onCut, Clock::time_point now)
    : admission_(std::move(admission)),
      address_(std::move(address)),
      onCut_(std::move(onCut)),
      since_(now),
      movedAt_(ticks(now)),
      byteAt_(ticks(now)) {}

// An entrant that enter() turned away passes here too. The shared pointer it holds keeps the
// admission alive until leave() has returned.
Admission::Entrant::~Entrant() {
    admission_->leave(*this);
}

std::unique_ptr<Admission::Entrant> Admission::enter(const std::string& address,
                                                     std::function<void(Cut)> onCut,
                                                     Clock::time_point now) {
    // The admission must itself be owned by a shared_ptr, or shared_from_this() throws. Plain new
    // is used because make_unique cannot reach the private constructor.
    std::unique_ptr<Entrant> entrant(
        new Entrant(shared_from_this(), address, std::move(onCut), now));
    // Cut callbacks are gathered under the lock and called after it: one that came back into the
    // admission would otherwise deadlock on the non-recursive mutex.
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard guard(lock_);
        const bool placed = rules_.freshSlots > 0 ? freshLocked(address, now, calls)
                                                  : slotLocked(*entrant, now, calls);
        if (!placed) {
            entrant->counted_ = false;
            entrant->stage_.store(Entrant::cut_);
        } else {
            entrant->fresh_ = rules_.freshSlots > 0;
        }
        // A newcomer without a place is listed as well, uncounted, since its destructor erases
        // place_ and needs a valid iterator.
        entrant->place_ = entrants_.insert(entrants_.end(), entrant.get());
    }
    for (const auto& call : calls)
        call();
    // True for a newcomer turned away above, and also for one that another thread cut since the
    // lock was released. The entrant is destroyed on this return, which must happen outside the
    // lock because leave() takes it.
    if (entrant->cut()) return nullptr;
    return entrant;
}

bool Admission::freshLocked(const std::string& address, Clock::time_point now,
                            std::vector<std::function<void()>>& calls) {
    std::vector<Entrant*> fresh;
    // Counted by plain address, not by standing: two addresses of one device are two entries here.
    std::unordered_map<std::string, std::size_t> held;
    for (Entrant* other : entrants_) {
        if (!other->counted_ || !other->fresh_) continue;
        fresh.push_back(other);
        ++held[other->address_];
    }
    if (fresh.size() < rules_.freshSlots) return true;
    const bool newcomerProven = standingLocked(address, now).proven;
    // Unproven first, then the address that holds the most, then the oldest of its places.
    Entrant* chosen = nullptr;
    std::tuple<bool, std::size_t, Clock::rep> best{};
    for (Entrant* other : fresh) {
        const bool otherProven = standingLocked(other->address_, now).proven;
        if (otherProven && !newcomerProven) continue;
        // The greatest rank loses its place. With all unproven, an address holding 3 places
        // outranks one holding 1; between two of its entrants since 100 and 200, -100 is greater
        // than -200, so the older goes.
        const std::tuple<bool, std::size_t, Clock::rep> rank{!otherProven, held[other->address_],
                                                             -ticks(other->since_)};
        if (!chosen || rank > best) {
            chosen = other;
            best = rank;
        }
    }
    // Every place is held by a proven address and the newcomer is not proven.
    if (!chosen) return false;
    // Also one being answered: a first request answered from its place ends its connection
    // anyway, and a host must not hold the places by asking for what it never reads.
    const auto cut = cutLocked({chosen}, Cut::slot, true);
    calls.insert(calls.end(), cut.begin(), cut.end());
    return true;
}

// Tallies the slots without the entrant itself, so it works both for a newcomer not yet listed and
// for one leaving its fresh place. It does not clear fresh_; the caller does that on success.
bool Admission::slotLocked(Entrant& entrant, Clock::time_point now,
                           std::vector<std::function<void()>>& calls) {
    const Standing standing = standingLocked(entrant.address_, now);
    Tally tally;
    for (const Entrant* other : entrants_) {
        if (!other->counted_ || other->fresh_ || other == &entrant) continue;
        const Standing otherStanding = standingLocked(other->address_, now);
        ++tally.all;
        if (otherStanding.key == standing.key) ++tally.group;
        if (!otherStanding.proven) ++tally.unproven;
    }
    // With 64 slots of which 16 are for proven devices, unproven addresses hold 48 at most. The
    // min keeps the unsigned subtraction from wrapping: 100 proven slots out of 64 leave 0 for the
    // unproven.
    const Limits limits{rules_.slots, rules_.slotsPerGroup,
                        rules_.slots - std::min(rules_.provenSlots, rules_.slots),
                        !standing.proven};
    // Heads, refusals, bodies that do not arrive at a real rate and replies that the peer takes
    // nothing of; never a request being handled.
    const auto mayGo = [&](const Entrant& other) {
        // An entrant in a fresh place holds no slot, so cutting it would free none. With
        // cutForSlots off there are no candidates, and the newcomer gets in only where it fits as
        // things are.
        if (!rules_.cutForSlots || &other == &entrant || other.fresh_) return false;
        switch (other.stage_.load()) {
            case Entrant::head:
            case Entrant::refused_:
                return true;
            case Entrant::body_:
                return bodyMayGoLocked(other, standing.key, now);
            case Entrant::replying_:
                return now - at(other.movedAt_.load()) >= rules_.kept;
            default:
                return false;
        }
    };
    const auto found = victims(
        tally, 1, limits, standing, mayGo, [](const Entrant&) { return std::size_t{1}; }, now);
    // No value means that no permitted cuts would be enough; an empty list means that the newcomer
    // fits without any.
    if (!found) return false;
    const auto cut = cutLocked(*found, Cut::slot);
    calls.insert(calls.end(), cut.begin(), cut.end());
    return true;
}

bool Admission::Entrant::body(std::size_t length, Clock::time_point now) {
    Admission& admission = *admission_;
    std::vector<std::function<void()>> calls;
    bool taken = false;
    {
        std::lock_guard guard(admission.lock_);
        // Anything but head here, such as a cut that came in since the head was read, takes
        // nothing.
        if (stage_.load() != head) return false;
        // A body beyond a first request's small one needs a slot of its own.
        const bool staysFresh = fresh_ && length <= admission.rules_.freshBody;
        if (fresh_ && !admission.slotLocked(*this, now, calls)) {
            if (!staysFresh) {
                // Cuts made for the slot count only when the slot is taken: none were made.
                return false;
            }
        } else if (fresh_) {
            // The slot is kept even if the body finds no room below.
            fresh_ = false;
        }
        const Standing standing = admission.standingLocked(address_, now);
        Tally tally;
        for (const Entrant* other : admission.entrants_) {
            // This entrant adds nothing itself: an entrant at its head holds no room.
            if (!other->counted_ || other->room_ == 0) continue;
            const Standing otherStanding = admission.standingLocked(other->address_, now);
            tally.all += other->room_;
            if (otherStanding.key == standing.key) tally.group += other->room_;
            if (!otherStanding.proven) tally.unproven += other->room_;
        }
        const Rules& rules = admission.rules_;
        // A proven device may hold at least what an unproven address may: a server that keeps
        // no room for proven devices (its clients are all this machine) still takes their bodies.
        const std::size_t groupRoom =
            standing.proven ? std::max(rules.provenRoom, rules.roomPerGroup) : rules.roomPerGroup;
        const Limits limits{rules.room, groupRoom,
                            rules.room - std::min(rules.provenRoom, rules.room), !standing.proven};
        // Only bodies still arriving are candidates. One whose request has just become whole may
        // still show its room until answering() gets the lock, but its stage already protects it.
        const auto mayGo = [&](const Entrant& other) {
            return &other != this && other.stage_.load() == body_ && other.room_ > 0 &&
                   admission.bodyMayGoLocked(other, standing.key, now);
        };
        const auto found = admission.victims(
            tally, length, limits, standing, mayGo,
            [](const Entrant& other) { return other.room_; }, now);
        if (found) {
            const auto cut = admission.cutLocked(*found, Cut::room);
            calls.insert(calls.end(), cut.begin(), cut.end());
            room_ = length;
            // A plain store is enough: cuts are made under this same lock, so none can come
            // between the check for head and here.
            stage_.store(body_);
            // The body starts as just moved, which gives it the whole `kept` time to bring its
            // first step.
            movedAt_.store(ticks(now));
            byteAt_.store(ticks(now));
            // The count starts again for each body; a total left from an earlier one on this
            // connection would hide the first moves of this one.
            stepAt_ = 0;
            taken = true;
        }
    }
    // Also run when the room was refused, since a slot may have been taken from others before
    // that.
    for (const auto& call : calls)
        call();
    return taken;
}

// `received` is the running total, not an increment. With a step of 65536, a total of 40000 renews
// only byteAt_, 70000 is a move, and the next move comes at 135536.
void Admission::Entrant::received(std::size_t received, Clock::time_point now) {
    byteAt_.store(ticks(now));
    if (received < stepAt_ + admission_->rules_.step) return;
    stepAt_ = received;
    movedAt_.store(ticks(now));
}

Admission::Answer Admission::Entrant::answering(Clock::time_point now) {
    auto stage = stage_.load();
    for (;;) {
        if (stage != head && stage != body_)
            return stage == answering_ ? Answer::keepOpen : Answer::cut;
        // A failed exchange reloads `stage`, so a cut that got in first is seen on the next round.
        // After success `stage` still holds the stage before, which the test below relies on.
        if (stage_.compare_exchange_weak(stage, answering_)) break;
    }
    if (stage == head && !fresh_) return Answer::keepOpen;  // the usual case takes no lock
    std::vector<std::function<void()>> calls;
    bool fresh = false;
    {
        std::lock_guard guard(admission_->lock_);
        admission_->releaseRoomLocked(*this);
        // freshLocked() may cut even an answering entrant, so it can have happened between the
        // exchange and the lock; counted_ keeps a dead connection from taking a slot from a live
        // one.
        if (fresh_ && counted_ && admission_->slotLocked(*this, now, calls)) fresh_ = false;
        fresh = fresh_;
    }
    for (const auto& call : calls)
        call();
    return fresh ? Answer::thenClose : Answer::keepOpen;
}

void Admission::Entrant::replying(Clock::time_point now) {
    auto stage = stage_.load();
    // A refusal on its way stays the first to give way, however its bytes go.
    if (stage != answering_ && stage != replying_) return;
    // Stored before the stage changes: otherwise slotLocked() could see a reply with an old time
    // and cut it as stalled. Later calls while already replying renew the time in the same way.
    movedAt_.store(ticks(now));
    while (stage == answering_ && !stage_.compare_exchange_weak(stage, replying_)) {
    }
}

// Back to answering_, a stage that slotLocked() does not cut. If a cut came first, the loop ends
// and leaves it in place.
void Admission::Entrant::replyTaken() {
    auto stage = stage_.load();
    while (stage == replying_ && !stage_.compare_exchange_weak(stage, answering_)) {
    }
}

void Admission::Entrant::waiting(Clock::time_point now) {
    movedAt_.store(ticks(now));
    auto stage = stage_.load();
    while ((stage == answering_ || stage == replying_) &&
           !stage_.compare_exchange_weak(stage, head)) {
    }
}

void Admission::Entrant::streaming(Clock::time_point now) {
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard guard(admission_->lock_);
        // One entrant holds one stream at most. An uncounted one must not add to streams_, as
        // uncount() returns early for it and the device would stay proven without end.
        if (streamOf_ || !counted_) return;
        const auto proof = admission_->proofs_.find(address_);
        if (proof == admission_->proofs_.end()) return;
        streamOf_ = proof->second.device;
        // Counted before the slot is sought, so that standingLocked() already sees the open
        // stream. Two streams of a device make 2, and it stays proven until both have ended.
        ++admission_->streams_[*streamOf_];
        // A stream lasts: one answered from a newcomer's place, now proven, moves to a slot
        // where it finds one, and leaves the place to the next newcomer.
        if (fresh_ && admission_->slotLocked(*this, now, calls)) fresh_ = false;
    }
    for (const auto& call : calls)
        call();
}

void Admission::Entrant::refused() {
    std::lock_guard guard(admission_->lock_);
    admission_->releaseRoomLocked(*this);
    // The lowest time there is sorts this entrant first among those of equal proof. Subtracting it
    // from now would overflow, so it is set under the lock together with the stage, which
    // slotLocked() accepts without looking at the time.
    movedAt_.store(ticks(Clock::time_point::min()));
    auto stage = stage_.load();
    while (stage != cut_ && !stage_.compare_exchange_weak(stage, refused_)) {
    }
}

bool Admission::Entrant::cut() const {
    return stage_.load() == cut_;
}

// Works on its own copy of the tally, taking off what each cut would give until the newcomer fits.
// Nothing is cut here, so a failed search leaves the connections as they were.
template <typename MayGo, typename Weight>
std::optional<std::vector<Admission::Entrant*>> Admission::victims(Tally tally, std::size_t add,
                                                                   Limits limits,
                                                                   const Standing& newcomer,
                                                                   MayGo mayGo, Weight weight,
                                                                   Clock::time_point now) {
    // Written without held + add, which could wrap for a huge announced length. With a limit of
    // 100 and 30 to add, 70 held still fits and 71 does not; adding 101 is over whatever is held.
    const auto over = [add](std::size_t held, std::size_t limit) {
        return add > limit || held > limit - add;
    };
    const auto fits = [&] {
        return !over(tally.all, limits.all) && !over(tally.group, limits.group) &&
               (!limits.countUnproven || !over(tally.unproven, limits.unproven));
    };
    std::vector<Entrant*> chosen;
    if (fits()) return chosen;

    // The time is copied once because connections change movedAt_ without the lock, and a value
    // changing during the sort would break its ordering.
    struct Candidate {
        Entrant* entrant;
        Standing standing;
        Clock::rep movedAt;
    };
    std::vector<Candidate> candidates;
    for (Entrant* other : entrants_) {
        if (!other->counted_ || !mayGo(*other)) continue;
        Standing standing = standingLocked(other->address_, now);
        // An unproven newcomer never makes a proven connection give way.
        if (standing.proven && !newcomer.proven) continue;
        candidates.push_back({other, std::move(standing), other->movedAt_.load()});
    }
    // Unproven ones first, then the one that moved least lately.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::pair(a.standing.proven, a.movedAt) < std::pair(b.standing.proven, b.movedAt);
    });
    for (const Candidate& candidate : candidates) {
        const bool sameGroup = candidate.standing.key == newcomer.key;
        // Only a cut that helps every limit still exceeded is worth making.
        if (over(tally.group, limits.group) && !sameGroup) continue;
        if (limits.countUnproven && over(tally.unproven, limits.unproven) &&
            candidate.standing.proven)
            continue;
        const std::size_t gives = weight(*candidate.entrant);
        // With 100 allowed, 90 held and 30 to add, at most 70 may remain: a cut giving 15 leaves
        // 75, a second giving 10 leaves 65, and the two are returned.
        tally.all -= gives;
        if (sameGroup) tally.group -= gives;
        if (!candidate.standing.proven) tally.unproven -= std::min(tally.unproven, gives);
        chosen.push_back(candidate.entrant);
        if (fits()) return chosen;
    }
    return std::nullopt;
}

std::vector<std::function<void()>> Admission::cutLocked(const std::vector<Entrant*>& victims,
                                                        Cut why, bool evenAnswering) {
    std::vector<std::function<void()>> calls;
    for (Entrant* victim : victims) {
        auto stage = victim->stage_.load();
        // A request that became whole meanwhile on its own strand is answered, not cut: the
        // newcomer then holds one place more than the limit until that connection ends.
        bool cut = false;
        while (stage != Entrant::cut_ && (evenAnswering || stage != Entrant::answering_) &&
               !(cut = victim->stage_.compare_exchange_weak(stage, Entrant::cut_))) {
        }
        if (!cut) continue;
        // Uncounted at once, so the newcomer's share is free before the victim's connection has
        // closed.
        uncount(*victim);
        // The callback is copied because the entrant may be destroyed between the release of the
        // lock and the call.
        if (victim->onCut_) calls.push_back([onCut = victim->onCut_, why] { onCut(why); });
    }
    return calls;
}

void Admission::releaseRoomLocked(Entrant& entrant) {
    entrant.room_ = 0;
}

// Does nothing the second time: a cut entrant is uncounted by cutLocked() and comes here again
// through leave().
void Admission::uncount(Entrant& entrant) {
    if (!entrant.counted_) return;
    releaseRoomLocked(entrant);
    entrant.counted_ = false;
    if (entrant.streamOf_) {
        // The entry is erased at 0 since standingLocked() takes its mere presence as proof.
        if (const auto held = streams_.find(*entrant.streamOf_);
            held != streams_.end() && --held->second == 0)
            streams_.erase(held);
        entrant.streamOf_.reset();
    }
}

void Admission::leave(Entrant& entrant) {
    std::lock_guard guard(lock_);
    uncount(entrant);
    // Cut entrants stay listed until here. List iterators survive the erasing of other elements,
    // so place_ stays valid meanwhile.
    entrants_.erase(entrant.place_);
}

void Admission::prove(const std::string& address, const std::string& device,
                      Clock::time_point now) {
    std::lock_guard guard(lock_);
    // Replaces an earlier proof of this address, including one by another device, and starts its
    // time again.
    proofs_[address] = Proof{device, now};
    // Only addresses that proved themselves are here; the ones long gone are forgotten.
    if (proofs_.size() > 64) {
        std::erase_if(proofs_, [&](const auto& proof) {
            return proof.second.at + rules_.provenFor <= now &&
                   !streams_.contains(proof.second.device);
        });
    }
}

void Admission::withdraw(const std::string& device) {
    std::lock_guard guard(lock_);
    std::erase_if(proofs_, [&](const auto& proof) { return proof.second.device == device; });
    streams_.erase(device);
    // Without this reset, the end of an old stream would later lower the count of a new one by the
    // same device. The connections stay open and count for their addresses, as unproven.
    for (Entrant* entrant : entrants_)
        if (entrant->streamOf_ == device) entrant->streamOf_.reset();
}

bool Admission::proven(const std::string& address, Clock::time_point now) const {
    std::lock_guard guard(lock_);
    return standingLocked(address, now).proven;
}

Admission::Standing Admission::standingLocked(const std::string& address,
                                              Clock::time_point now) const {
    const auto proof = proofs_.find(address);
    if (proof == proofs_.end()) return {false, address};
    const Proof& held = proof->second;
    // The end is exclusive: with ten minutes, a proof is over exactly ten minutes later unless a
    // stream of its device is open.
    if (now < held.at + rules_.provenFor || streams_.contains(held.device))
        return {true, deviceKey(held.device)};
    return {false, address};
}

bool Admission::keptLocked(const Entrant& entrant, Clock::time_point now) const {
    return entrant.stage_.load() == Entrant::body_ &&
           now - at(entrant.movedAt_.load()) < rules_.kept;
}

bool Admission::bodyMayGoLocked(const Entrant& other, const std::string& key,
                                Clock::time_point now) const {
    if (keptLocked(other, now)) return false;
    // A body of the newcomer's own address or device gives way only once silent: cutting its
    // own slow uploads for the next would leave none of them ever whole.
    return standingLocked(other.address_, now).key != key ||
           now - at(other.byteAt_.load()) >= rules_.silent;
}

// Fresh places are included, so this can exceed rules_.slots.
std::size_t Admission::slotsHeld() const {
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(
        std::count_if(entrants_.begin(), entrants_.end(),
                      [](const Entrant* entrant) { return entrant->counted_; }));
}

std::size_t Admission::roomHeld() const {
    std::lock_guard guard(lock_);
    std::size_t room = 0;
    for (const Entrant* entrant : entrants_)
        if (entrant->counted_) room += entrant->room_;
    return room;
}

}  // namespace veltrimora
