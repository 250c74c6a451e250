/*
 * Checks when a launch goes on and when it hands over to a copy that is already running. Each case
 * sets up a lock file that is free, held or impossible to create, plus a fake list of running
 * copies, and then runs the guard once. A notifier and an exit function that only record give the
 * order of its actions. The guard leaves its lock in the process-wide
 * SingleInstance::heldDescriptor, so the fixture has to reset that after each case.
 */
#include "kit/app/launch_guard.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>

#include "app_test_support.hpp"

namespace veltrimora {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

// A time counted from the clock's epoch, not from today. Only the order of these dates matters to
// the cases.
SingleInstance::LaunchDate at(int hour, int minute) {
    return SingleInstance::LaunchDate(std::chrono::hours(hour) + std::chrono::minutes(minute));
}

// A running copy as the fake system lists it.
struct Copy {
    std::int32_t pid;
    std::optional<SingleInstance::LaunchDate> launchDate;
    enum class End { never, beforeListing, afterListing } end = End::never;
};

// Lists this process together with the given copies, and remembers which identifiers were asked
// for.
class FakeLister final : public ApplicationLister {
  public:
    FakeLister(RunningApplication me, std::vector<Copy> copies)
        : me_(std::move(me)), copies_(std::move(copies)) {}

    RunningApplication current() override { return me_; }
    std::vector<RunningApplication> running(std::string_view identifier) override {
        identifiers.emplace_back(identifier);
        // This process is in its own list, so the guard has to leave itself out.
        // BusyWithoutOtherCopiesGoesOn would hand over otherwise.
        std::vector<RunningApplication> listed{me_};
        for (const Copy& copy : copies_) {
            // The count lives behind a shared pointer, so copies of the callback go on counting
            // together instead of each starting at zero.
            auto asked = std::make_shared<int>(0);
            listed.push_back({copy.pid, copy.launchDate, [end = copy.end, asked] {
                                  // The first question comes at the listing.
                                  const bool first = (*asked)++ == 0;
                                  // A copy with afterListing answers false to the first question
                                  // and true from the second on, so it is listed as running but
                                  // gone when the guard asks again. With beforeListing it is true
                                  // from the start.
                                  return end == Copy::End::beforeListing ||
                                         (end == Copy::End::afterListing && !first);
                              }});
        }
        return listed;
    }
    std::vector<std::string> identifiers;

  private:
    RunningApplication me_;
    std::vector<Copy> copies_;
};

// What the guard did, in order.
struct Recorder final : public ShowWindowNotifier {
    bool post() override {
        events.push_back("post");
        return true;
    }
    std::vector<std::string> events;
};

enum class LockState { free, busy, unavailable };

struct GuardCase {
    const char* name;
    LockState lock;
    std::optional<SingleInstance::LaunchDate> myDate;
    std::vector<Copy> copies;
    // True when the guard is expected to post the request and exit, false when it goes on.
    bool handsOver;
};

class LaunchGuard : public ::testing::TestWithParam<GuardCase> {
  protected:
    void TearDown() override {
        // The descriptor is static and outlives the test. Left open, it would make the next case
        // look as if it had taken the lock.
        if (SingleInstance::heldDescriptor >= 0) ::close(SingleInstance::heldDescriptor);
        SingleInstance::heldDescriptor = -1;
        if (holder_ >= 0) ::close(holder_);
    }
    // Prepares the wanted state and returns the path to lock. For unavailable, the parent of the
    // lock file is a plain file, so neither the folder nor the lock file can be created.
    std::filesystem::path lockFile(LockState state) {
        if (state == LockState::unavailable) {
            testing::writeText(temp_.path() / "plain", "");
            return temp_.path() / "plain" / "app.lock";
        }
        auto file = temp_.path() / "Veltrimora" / "app.lock";
        if (state == LockState::busy) {
            std::filesystem::create_directories(file.parent_path());
            holder_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            // flock locks belong to the open file description, so a second open of the same file
            // conflicts even within this process. That is why no second process is needed to play
            // the holder.
            EXPECT_EQ(::flock(holder_, LOCK_EX | LOCK_NB), 0);
        }
        return file;
    }

    TempFolder temp_;
    int holder_ = -1;
};

TEST_P(LaunchGuard, HandsOverOnlyToTheRightCopy) {
    const GuardCase& c = GetParam();
    // This process has pid 500, which the cases with pids 499 and 501 rely on when the dates are
    // equal.
    auto lister = std::make_shared<FakeLister>(RunningApplication{500, c.myDate}, c.copies);
    auto recorder = std::make_shared<Recorder>();
    LaunchGuardOptions options;
    options.lockFile = lockFile(c.lock);
    // No waiting: a busy lock has to be reported at once.
    options.timeout = 0s;
    options.applications = lister;
    options.notifier = recorder;
    // Returns instead of ending the process, so the test can look at what happened, and a second
    // post or exit would show up in the events.
    options.exit = [&](int status) {
        recorder->events.push_back("exit " + std::to_string(status));
    };

    enforceSingleInstance(options);

    const std::vector<std::string> handOver{"post", "exit 0"};
    EXPECT_EQ(recorder->events, c.handsOver ? handOver : std::vector<std::string>());
    // Only a launch that took the lock holds it; the others go on without.
    EXPECT_EQ(SingleInstance::heldDescriptor >= 0, c.lock == LockState::free);
    if (c.lock == LockState::free) {
        EXPECT_TRUE(lister->identifiers.empty()) << "the lock alone decides";
    } else {
        // Exactly one listing, made with the default identifier.
        EXPECT_EQ(lister->identifiers, std::vector<std::string>{"jp.pildu.veltrimora.mac"});
    }
}

using End = Copy::End;
const auto kTen = at(10, 0);

// A handover needs the chosen copy to be still running, so a case marks one copy as ending to show
// which was chosen. In BusyEarliestDateBeatsLowerPid pid 100 ends but the handover happens, so pid
// 900 with 9:00 was chosen over 9:30. In UnavailableChosenCopyEndsMeanwhile pid 900 is chosen and
// ends, and the guard goes on rather than turn to pid 800. With the lock unavailable, the earlier
// date ranks first, then the lower pid, and a dated copy ranks before an undated one.
INSTANTIATE_TEST_SUITE_P(
    Launches, LaunchGuard,
    ::testing::Values(
        GuardCase{"FreeLockGoesOnHoldingIt", LockState::free, kTen, {{900, at(9, 0)}}, false},
        // Busy: the other copy with the earliest date, whoever ranks where.
        GuardCase{"BusyWithoutOtherCopiesGoesOn", LockState::busy, kTen, {}, false},
        GuardCase{"BusyHandsOverEvenToALaterCopy", LockState::busy, kTen, {{900, at(11, 0)}}, true},
        GuardCase{"BusyChoosesFirstListedUndatedCopy",
                  LockState::busy,
                  kTen,
                  {{700, std::nullopt, End::afterListing}, {300, std::nullopt}},
                  false},
        GuardCase{"BusySecondListedUndatedCopyIsNotChosen",
                  LockState::busy,
                  kTen,
                  {{700, std::nullopt}, {300, std::nullopt, End::afterListing}},
                  true},
        GuardCase{"BusyEarliestDateBeatsLowerPid",
                  LockState::busy,
                  kTen,
                  {{100, at(9, 30), End::afterListing}, {900, at(9, 0)}},
                  true},
        GuardCase{"BusyDatedBeatsUndated",
                  LockState::busy,
                  kTen,
                  {{100, std::nullopt}, {900, at(12, 0), End::afterListing}},
                  false},
        GuardCase{"BusyCopyEndedBeforeListingIsLeftOut",
                  LockState::busy,
                  kTen,
                  {{900, at(9, 0), End::beforeListing}},
                  false},
        // Unavailable: only a copy that ranks before this one.
        GuardCase{"UnavailableOlderCopy", LockState::unavailable, kTen, {{900, at(9, 59)}}, true},
        GuardCase{
            "UnavailableYoungerCopy", LockState::unavailable, kTen, {{100, at(10, 1)}}, false},
        GuardCase{"UnavailableSameDateLowerPid", LockState::unavailable, kTen, {{499, kTen}}, true},
        GuardCase{
            "UnavailableSameDateHigherPid", LockState::unavailable, kTen, {{501, kTen}}, false},
        GuardCase{
            "UnavailableUndatedCopy", LockState::unavailable, kTen, {{1, std::nullopt}}, false},
        GuardCase{"UnavailableWhenUndatedMyself",
                  LockState::unavailable,
                  std::nullopt,
                  {{900, at(23, 0)}},
                  true},
        GuardCase{"UnavailableChosenCopyEndsMeanwhile",
                  LockState::unavailable,
                  kTen,
                  {{900, at(9, 0), End::afterListing}, {800, at(9, 30)}},
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LaunchGuardWithoutIdentifier, TakesNoLockAndSeeksNoCopy) {
    TempFolder temp;
    auto lister = std::make_shared<FakeLister>(RunningApplication{500, std::nullopt},
                                               std::vector<Copy>{{900, at(9, 0)}});
    auto recorder = std::make_shared<Recorder>();
    LaunchGuardOptions options;
    // Without an identifier the guard has to return before it touches the disk or the list,
    // although an older copy is listed.
    options.applicationIdentifier.reset();
    options.lockFile = temp.path() / "Veltrimora" / "app.lock";
    options.applications = lister;
    options.notifier = recorder;
    options.exit = [&](int) { recorder->events.push_back("exit"); };
    enforceSingleInstance(options);
    // Not even the folder for the lock file may have been made.
    EXPECT_FALSE(std::filesystem::exists(options.lockFile.parent_path()));
    EXPECT_TRUE(recorder->events.empty());
    EXPECT_TRUE(lister->identifiers.empty());
    EXPECT_EQ(SingleInstance::heldDescriptor, -1);
}

}  // namespace
}  // namespace veltrimora
