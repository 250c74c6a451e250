/*
 * Covers the two means by which one copy of the application yields to another: an exclusive flock
 * on app.lock and a ranking by launch date and pid. A successful lock() hands its caller a
 * descriptor, and the lock lasts until that is closed or the process ends. The lock tests compete
 * for it through a second open of the file in this process, through a spawned child and through
 * real copies of the helper program. The ranking tests are a table over olderInstance() and touch
 * neither files nor processes.
 */
#include "kit/app/single_instance.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <thread>

#include "app_test_support.hpp"

namespace veltrimora {
namespace {

using namespace std::chrono_literals;
using SingleInstance::Instance;
using SingleInstance::LockResult;
using testing::RunningCopy;
using testing::TempFolder;

// Holds the lock through an open file description of its own, as another process would.
class OutsideHolder {
  public:
    // An flock belongs to the open file description, so this separate open conflicts with a lock
    // held in the same process. Opening takes no lock yet; take() does.
    explicit OutsideHolder(const std::filesystem::path& file)
        : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
    // This is the sole descriptor of its description, so closing it also gives up a lock that was
    // taken.
    ~OutsideHolder() { ::close(fd_); }
    // LOCK_NB makes a busy lock fail at once instead of blocking the test.
    bool take() { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

  private:
    int fd_;
};

mode_t modeOf(const std::filesystem::path& path) {
    // Zeroed first, so a failed stat gives mode 0, which none of the expectations accept. The mask
    // drops the file type and keeps the permission and special bits.
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(SingleInstanceLock, LivesBesideTheStateFiles) {
    testing::ScopedEnvironment environment;
    environment.set("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(SingleInstance::lockURL(), "/data/home/Veltrimora/app.lock");
}

TEST(SingleInstanceLock, FirstLaunchCreatesPrivateFolderAndEmptyFileAndHoldsIt) {
    TempFolder temp;
    // Neither data nor Veltrimora exists yet, so lock() has to create two levels.
    const auto file = temp.path() / "data" / "Veltrimora" / "app.lock";
    LockResult result = SingleInstance::lock(file, 0s);
    ASSERT_EQ(result.kind, LockResult::Case::acquired);
    EXPECT_EQ(modeOf(file.parent_path()), 0700);
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_EQ(std::filesystem::file_size(file), 0u);

    OutsideHolder other(file);
    // Refused while result.fd is open and granted after it is closed: the same holder asks twice,
    // so the only difference is that descriptor.
    EXPECT_FALSE(other.take());
    ::close(result.fd);
    EXPECT_TRUE(other.take());
}

// A data folder left open to others (by hand, an older copy or a umask) is closed at launch; the
// folders above it are the user's and stay as they are.
class ExistingDataFolder : public ::testing::TestWithParam<mode_t> {};

TEST_P(ExistingDataFolder, IsClosedToOthersAtLaunch) {
    TempFolder temp;
    const auto folder = temp.path() / "data" / "Veltrimora";
    std::filesystem::create_directories(folder);
    // Both modes are set with chmod because the umask would alter the modes given at creation. The
    // upper folder gets a known 0755 so that a change to it would show.
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), GetParam()), 0);
    LockResult result = SingleInstance::lock(folder / "app.lock", 0s);
    ASSERT_EQ(result.kind, LockResult::Case::acquired);
    ::close(result.fd);
    // Only the owner's bits stay: 0755, 0777 and 0750 all become 0700, and 0700 is unchanged.
    EXPECT_EQ(modeOf(folder), GetParam() & 0700);
    EXPECT_EQ(modeOf(temp.path()), 0755);
}

INSTANTIATE_TEST_SUITE_P(Modes, ExistingDataFolder, ::testing::Values(0755, 0777, 0750, 0700),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores; octal
                             // output turns 0755 into Mode755.
                             char name[16];
                             std::snprintf(name, sizeof name, "Mode%o", info.param);
                             return std::string(name);
                         });

TEST(SingleInstanceLock, BusyLockIsHeldByAnotherAfterTheTimeout) {
    TempFolder temp;
    const auto file = temp.path() / "app.lock";
    OutsideHolder other(file);
    ASSERT_TRUE(other.take());
    // The other holder lives until the end of the test, so the whole quarter second passes in
    // vain.
    EXPECT_EQ(SingleInstance::lock(file, 0.25s, 10ms), LockResult::heldByAnother());
}

TEST(SingleInstanceLock, LockPathBelowAFileIsUnavailable) {
    TempFolder temp;
    testing::writeText(temp.path() / "plain", "");
    // A regular file stands where a folder is needed, so the path can't be created. That must be
    // told apart from a lock that another copy holds.
    EXPECT_EQ(SingleInstance::lock(temp.path() / "plain" / "Veltrimora" / "app.lock", 0.25s),
              LockResult::unavailable());
}

TEST(SingleInstanceLock, ChildProcessesDoNotInheritTheLock) {
    TempFolder temp;
    const auto file = temp.path() / "app.lock";
    LockResult result = SingleInstance::lock(file, 0s);
    ASSERT_EQ(result.kind, LockResult::Case::acquired);

    // A plain spawn that keeps every inheritable descriptor, as a careless launcher would.
    pid_t child = 0;
    const char* arguments[] = {"/bin/sleep", "30", nullptr};
    ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr,
                            const_cast<char* const*>(arguments), environ),
              0);
    ::close(result.fd);
    // The kernel lets a spawning parent run on before the child's close-on-exec descriptors are
    // closed, so the lock may still be shared for a moment. An inherited descriptor would keep it
    // for the child's whole 30 seconds.
    OutsideHolder other(file);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool freed = other.take();
    while (!freed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        freed = other.take();
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The result was settled before the kill, since ending the child would free an inherited lock
    // too. Checking it only now means a failure leaves no sleeping child behind.
    EXPECT_TRUE(freed) << "the child kept the lock after this process let it go";
}

TEST(SingleInstanceLock, TwoCopiesRacingGetOneLockAndItEndsWithItsHolder) {
    TempFolder temp;
    const std::string file = (temp.path() / "Veltrimora" / "app.lock").string();
    RunningCopy first({"lock", file, "0.3"});
    RunningCopy second({"lock", file, "0.3"});
    auto firstSays = first.readLine();
    auto secondSays = second.readLine();
    // Both lines are dereferenced below, so a copy that ended without a word has to stop the test
    // here.
    ASSERT_TRUE(firstSays && secondSays);
    std::vector<std::string> results{*firstSays, *secondSays};
    // Either copy may win the race, so the answers are sorted before they are compared.
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<std::string>{"acquired", "heldByAnother"}));

    // The roles follow from the first copy's answer, which is sound because exactly one answer was
    // acquired.
    RunningCopy& holder = *firstSays == "acquired" ? first : second;
    RunningCopy& loser = *firstSays == "acquired" ? second : first;
    EXPECT_EQ(loser.finish(), (Termination{0, false}));
    // Still held while its holder runs, free once it has ended.
    RunningCopy third({"lock", file, "0"});
    EXPECT_EQ(third.readLine(), "heldByAnother");
    EXPECT_EQ(holder.finish(), (Termination{0, false}));
    // The third copy asked before the holder ended and the fourth asks after. The lock file still
    // exists, so it is the end of the process that frees the lock.
    RunningCopy fourth({"lock", file, "0"});
    EXPECT_EQ(fourth.readLine(), "acquired");
}

// ---- Which copy ranks first ------------------------------------------------------------------

SingleInstance::LaunchDate at(int hour, int minute) {
    // Counts from the clock's epoch, so only the order matters: at(9, 59) is minute 599 and at(10,
    // 0) is minute 600.
    return SingleInstance::LaunchDate(std::chrono::hours(hour) + std::chrono::minutes(minute));
}

struct RankCase {
    const char* name;
    Instance me;
    std::vector<Instance> others;
    std::optional<std::int32_t> chosen;
};

class OlderInstance : public ::testing::TestWithParam<RankCase> {};

TEST_P(OlderInstance, ChoosesTheFirstRankedCopyBeforeMe) {
    const RankCase& c = GetParam();
    auto older = SingleInstance::olderInstance(c.me, c.others);
    // Presence is compared first and stops the test on a mismatch, so chosen can be dereferenced
    // whenever older is set.
    ASSERT_EQ(older.has_value(), c.chosen.has_value());
    if (older) {
        EXPECT_EQ(older->pid, *c.chosen);
    }
}

const Instance kMe{500, at(10, 0)};
const Instance kUndatedMe{500, std::nullopt};

// A dated copy ranks before an undated one, then the earlier date wins, then the lower pid; an
// entry with my own pid is ignored even with an earlier date. In EarliestOfSeveral, 300 (9:30) and
// 400 (9:10) precede my 10:00, while 200 (10:30) and the undated 100 do not. The earlier of the
// two is 400, although its pid is higher.
INSTANTIATE_TEST_SUITE_P(
    Ranking, OlderInstance,
    ::testing::Values(
        RankCase{"NoOthers", kMe, {}, std::nullopt},
        RankCase{"EarlierDate", kMe, {{900, at(9, 59)}}, 900},
        RankCase{"LaterDate", kMe, {{100, at(10, 1)}}, std::nullopt},
        RankCase{"EqualDateLowerPid", kMe, {{499, at(10, 0)}}, 499},
        RankCase{"EqualDateHigherPid", kMe, {{501, at(10, 0)}}, std::nullopt},
        RankCase{"UndatedNeverBeforeDated", kMe, {{1, std::nullopt}}, std::nullopt},
        RankCase{"DatedBeforeUndated", kUndatedMe, {{900, at(23, 0)}}, 900},
        RankCase{"BothUndatedLowerPid", kUndatedMe, {{499, std::nullopt}}, 499},
        RankCase{"BothUndatedHigherPid", kUndatedMe, {{501, std::nullopt}}, std::nullopt},
        RankCase{"MyOwnPidIsSkipped", kMe, {{500, at(9, 0)}}, std::nullopt},
        RankCase{"EarliestOfSeveral",
                 kMe,
                 {{300, at(9, 30)}, {200, at(10, 30)}, {400, at(9, 10)}, {100, std::nullopt}},
                 400},
        RankCase{"EqualEarliestDatesLowerPid", kMe, {{450, at(9, 0)}, {350, at(9, 0)}}, 350}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrimora
