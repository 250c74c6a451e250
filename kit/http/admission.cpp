#include "kit/http/admission.hpp"

#include <algorithm>
#include <utility>

namespace veltrimora {
namespace {

Admission::Clock::rep ticks(Admission::Clock::time_point at) {
    return at.time_since_epoch().count();
}

}  // namespace

Admission::Entrant::Entrant(std::shared_ptr<Admission> admission, std::string group,
                            std::function<void(Cut)> onCut, Clock::time_point now)
    : admission_(std::move(admission)),
      group_(std::move(group)),
      onCut_(std::move(onCut)),
      movedAt_(ticks(now)) {}

Admission::Entrant::~Entrant() {
    admission_->leave(*this);
}

std::unique_ptr<Admission::Entrant> Admission::enter(const std::string& group,
                                                     std::function<void(Cut)> onCut,
                                                     Clock::time_point now) {
    std::unique_ptr<Entrant> entrant;
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard guard(lock_);
        const bool isProven = provenLocked(group, now);
        Tally tally{slots_, 0, 0};
        if (const auto held = groups_.find(group); held != groups_.end())
            tally.group = held->second.slots;
        if (!isProven) {
            for (const Entrant* other : entrants_)
                if (other->counted_ && !provenLocked(other->group_, now)) ++tally.unproven;
        }
        const Limits limits{rules_.slots, rules_.slotsPerGroup,
                            rules_.slots - std::min(rules_.provenSlots, rules_.slots), !isProven};
        // Heads, and bodies that do not arrive at a real rate; never a request being answered.
        const auto mayGo = [&](const Entrant& other) {
            if (!rules_.cutForSlots) return false;
            const auto stage = other.stage_.load();
            return stage == Entrant::head || (stage == Entrant::body_ && !keptLocked(other, now));
        };
        const auto victimsFound = victims(
            tally, 1, limits, group, isProven, mayGo, [](const Entrant&) { return std::size_t{1}; },
            now);
        if (!victimsFound) return nullptr;
        calls = cutLocked(*victimsFound, Cut::slot);
        entrant.reset(new Entrant(shared_from_this(), group, std::move(onCut), now));
        entrant->place_ = entrants_.insert(entrants_.end(), entrant.get());
        ++slots_;
        ++groups_[group].slots;
    }
    for (const auto& call : calls)
        call();
    return entrant;
}

bool Admission::Entrant::body(std::size_t length, Clock::time_point now) {
    Admission& admission = *admission_;
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard guard(admission.lock_);
        if (stage_.load() != head) return false;
        const bool isProven = admission.provenLocked(group_, now);
        Tally tally{admission.room_, admission.groups_[group_].room, 0};
        if (!isProven) {
            for (const auto& [name, group] : admission.groups_)
                if (!admission.provenLocked(name, now)) tally.unproven += group.room;
        }
        const Rules& rules = admission.rules_;
        // A proven group may hold at least what an unproven one may: a server that keeps no
        // room for proven groups (its clients are all this machine) still takes their bodies.
        const std::size_t groupRoom =
            isProven ? std::max(rules.provenRoom, rules.roomPerGroup) : rules.roomPerGroup;
        const Limits limits{rules.room, groupRoom,
                            rules.room - std::min(rules.provenRoom, rules.room), !isProven};
        const auto mayGo = [&](const Entrant& other) {
            return &other != this && other.stage_.load() == body_ && other.room_ > 0 &&
                   !admission.keptLocked(other, now);
        };
        const auto victimsFound = admission.victims(
            tally, length, limits, group_, isProven, mayGo,
            [](const Entrant& other) { return other.room_; }, now);
        if (!victimsFound) return false;
        calls = admission.cutLocked(*victimsFound, Cut::room);
        room_ = length;
        admission.room_ += length;
        admission.groups_[group_].room += length;
        stage_.store(body_);
        movedAt_.store(ticks(now));
        stepAt_ = 0;
    }
    for (const auto& call : calls)
        call();
    return true;
}

void Admission::Entrant::received(std::size_t received, Clock::time_point now) {
    if (received < stepAt_ + admission_->rules_.step) return;
    stepAt_ = received;
    movedAt_.store(ticks(now));
}

bool Admission::Entrant::answering() {
    auto stage = stage_.load();
    for (;;) {
        if (stage != head && stage != body_) return stage == answering_;
        if (stage_.compare_exchange_weak(stage, answering_)) break;
    }
    if (stage == body_) {
        std::lock_guard guard(admission_->lock_);
        admission_->releaseRoomLocked(*this);
    }
    return true;
}

void Admission::Entrant::waiting(Clock::time_point now) {
    movedAt_.store(ticks(now));
    auto stage = stage_.load();
    while (stage == answering_ && !stage_.compare_exchange_weak(stage, head)) {
    }
}

void Admission::Entrant::lingering() {
    std::lock_guard guard(admission_->lock_);
    admission_->releaseRoomLocked(*this);
    movedAt_.store(ticks(Clock::time_point::min()));
    auto stage = stage_.load();
    while (stage != cut_ && stage != head && !stage_.compare_exchange_weak(stage, head)) {
    }
}

bool Admission::Entrant::cut() const {
    return stage_.load() == cut_;
}

template <typename MayGo, typename Weight>
std::optional<std::vector<Admission::Entrant*>> Admission::victims(
    Tally tally, std::size_t add, Limits limits, const std::string& group, bool newcomerProven,
    MayGo mayGo, Weight weight, Clock::time_point now) {
    const auto over = [add](std::size_t held, std::size_t limit) {
        return add > limit || held > limit - add;
    };
    const auto fits = [&] {
        return !over(tally.all, limits.all) && !over(tally.group, limits.group) &&
               (!limits.countUnproven || !over(tally.unproven, limits.unproven));
    };
    std::vector<Entrant*> chosen;
    if (fits()) return chosen;

    struct Candidate {
        Entrant* entrant;
        bool proven;
        Clock::rep movedAt;
    };
    std::vector<Candidate> candidates;
    for (Entrant* other : entrants_) {
        if (!other->counted_ || !mayGo(*other)) continue;
        const bool otherProven = provenLocked(other->group_, now);
        // An unproven newcomer never makes a proven connection give way.
        if (otherProven && !newcomerProven) continue;
        candidates.push_back({other, otherProven, other->movedAt_.load()});
    }
    // Unproven ones first, then the one that moved least lately.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::pair(a.proven, a.movedAt) < std::pair(b.proven, b.movedAt);
    });
    for (const Candidate& candidate : candidates) {
        const bool sameGroup = candidate.entrant->group_ == group;
        // Only a cut that helps every limit still exceeded is worth making.
        if (over(tally.group, limits.group) && !sameGroup) continue;
        if (limits.countUnproven && over(tally.unproven, limits.unproven) && candidate.proven)
            continue;
        const std::size_t gives = weight(*candidate.entrant);
        tally.all -= gives;
        if (sameGroup) tally.group -= gives;
        if (!candidate.proven) tally.unproven -= std::min(tally.unproven, gives);
        chosen.push_back(candidate.entrant);
        if (fits()) return chosen;
    }
    return std::nullopt;
}

std::vector<std::function<void()>> Admission::cutLocked(const std::vector<Entrant*>& victims,
                                                        Cut why) {
    std::vector<std::function<void()>> calls;
    for (Entrant* victim : victims) {
        auto stage = victim->stage_.load();
        // A request that became whole meanwhile on its own strand is answered, not cut: the
        // newcomer then holds one place more than the limit until that connection ends.
        bool cut = false;
        while ((stage == Entrant::head || stage == Entrant::body_) &&
               !(cut = victim->stage_.compare_exchange_weak(stage, Entrant::cut_))) {
        }
        if (!cut) continue;
        uncount(*victim);
        if (victim->onCut_) calls.push_back([onCut = victim->onCut_, why] { onCut(why); });
    }
    return calls;
}

void Admission::releaseRoomLocked(Entrant& entrant) {
    if (entrant.room_ == 0) return;
    room_ -= entrant.room_;
    if (const auto group = groups_.find(entrant.group_); group != groups_.end())
        group->second.room -= entrant.room_;
    entrant.room_ = 0;
}

void Admission::uncount(Entrant& entrant) {
    if (!entrant.counted_) return;
    releaseRoomLocked(entrant);
    entrant.counted_ = false;
    --slots_;
    const auto group = groups_.find(entrant.group_);
    if (group != groups_.end() && --group->second.slots == 0 && group->second.room == 0)
        groups_.erase(group);
}

void Admission::leave(Entrant& entrant) {
    std::lock_guard guard(lock_);
    uncount(entrant);
    entrants_.erase(entrant.place_);
}

void Admission::prove(const std::string& group, Clock::time_point now) {
    std::lock_guard guard(lock_);
    proofs_[group] = now;
    // Only addresses that proved themselves are here; the ones long gone are forgotten.
    if (proofs_.size() > 64) {
        std::erase_if(proofs_,
                      [&](const auto& proof) { return proof.second + rules_.provenFor <= now; });
    }
}

bool Admission::proven(const std::string& group, Clock::time_point now) const {
    std::lock_guard guard(lock_);
    return provenLocked(group, now);
}

bool Admission::provenLocked(const std::string& group, Clock::time_point now) const {
    const auto proof = proofs_.find(group);
    return proof != proofs_.end() && now < proof->second + rules_.provenFor;
}

bool Admission::keptLocked(const Entrant& entrant, Clock::time_point now) const {
    return entrant.stage_.load() == Entrant::body_ &&
           now - Clock::time_point(Clock::duration(entrant.movedAt_.load())) < rules_.kept;
}

std::size_t Admission::slotsHeld() const {
    std::lock_guard guard(lock_);
    return slots_;
}

std::size_t Admission::roomHeld() const {
    std::lock_guard guard(lock_);
    return room_;
}

}  // namespace veltrimora
