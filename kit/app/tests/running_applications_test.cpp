/*
 * Checks how running copies of a program are found and told apart, mostly against real child
 * processes. The lister tests start copies of a helper executable, wait until each reports its
 * lock, and then look for their pids in the listing. Entries are also held past the listing,
 * because isTerminated() has to answer for the moment of the call and not for the moment of the
 * listing. The last test replaces the system with a fixed list to check the filtering alone.
 */
#include "kit/app/running_applications.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app_test_support.hpp"
#include "kit/support/proc_stat.hpp"

namespace veltrimora {
namespace {

using testing::RunningCopy;
using testing::TempFolder;

// The pointer leads into the given vector, so keep that vector alive and unchanged while the entry
// is used. A listing passed as a temporary is good only for a comparison with nullptr.
const RunningApplication* find(const std::vector<RunningApplication>& listed, pid_t pid) {
    auto found = std::find_if(listed.begin(), listed.end(),
                              [&](const RunningApplication& a) { return a.pid == pid; });
    return found == listed.end() ? nullptr : &*found;
}

// Copies that wait in the guard's "lock" mode, each on a lock of its own.
struct Copies {
    // The folder with the lock files. Tests declare Copies before the copies they start, so the
    // folder is destroyed after them.
    TempFolder temp;
    std::unique_ptr<RunningCopy> start(const std::string& name) {
        auto copy = std::make_unique<RunningCopy>(
            std::vector<std::string>{"lock", (temp.path() / name).string(), "0"});
        // Waiting for this line proves that the child already runs the helper program. Listing it
        // earlier could meet a process that has not yet got that far.
        EXPECT_EQ(copy->readLine(), "acquired");
        return copy;
    }
};

TEST(ProcApplicationLister, ThisProcessIsTheCurrentCopyWithItsStartDate) {
    ProcApplicationLister lister;
    RunningApplication me = lister.current();
    EXPECT_EQ(me.pid, ::getpid());
    EXPECT_EQ(me.launchDate, ProcStat::startDate(::getpid()));
    EXPECT_TRUE(me.launchDate.has_value());
    EXPECT_FALSE(me.isTerminated());
    // Listed with its own executable too, in the system's list of copies.
    EXPECT_NE(find(lister.running("any"), ::getpid()), nullptr);
}

TEST(ProcApplicationLister, ListsCopiesOfTheSameExecutableInPidOrder) {
    Copies copies;
    auto first = copies.start("a.lock");
    auto second = copies.start("b.lock");
    ProcApplicationLister lister(VELTRIMORA_APPKIT_COPY);
    auto listed = lister.running("jp.pildu.veltrimora.mac");

    ASSERT_NE(find(listed, first->pid()), nullptr);
    ASSERT_NE(find(listed, second->pid()), nullptr);
    // This lister was given the helper's path, so the test program itself must be missing, unlike
    // in the test above, where the lister got no path.
    EXPECT_EQ(find(listed, ::getpid()), nullptr) << "another executable";
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(),
                               [](const auto& a, const auto& b) { return a.pid < b.pid; }));
    // Started after this test program, each dated as the kernel records it.
    const auto mine = ProcStat::startDate(::getpid());
    for (const auto* copy : {find(listed, first->pid()), find(listed, second->pid())}) {
        ASSERT_TRUE(copy->launchDate.has_value());
        // Equal is allowed: the kernel records start times in clock ticks, so two processes
        // started close together can share one.
        EXPECT_GE(*copy->launchDate, *mine);
        EXPECT_EQ(copy->launchDate, ProcStat::startDate(copy->pid));
        EXPECT_FALSE(copy->isTerminated());
    }
}

// A build copy and an installed one are the same application: they would share the user's ports
// and files. A program of another name is not.
TEST(ProcApplicationLister, ListsCopiesStartedFromAnyFolder) {
    TempFolder temp;
    // The pid in the name keeps copies from a test run at the same time out of this listing.
    const std::string name = "veltrimora-folders-" + std::to_string(::getpid());
    std::vector<std::filesystem::path> programs;
    for (const char* folder : {"build", "installed", "other"}) {
        std::filesystem::create_directories(temp.path() / folder);
        // The std::string makes this a comparison of text; two plain character pointers would be
        // compared by address.
        const auto program =
            temp.path() / folder / (folder == std::string("other") ? name + "-other" : name);
        std::filesystem::copy_file(VELTRIMORA_APPKIT_COPY, program);
        programs.push_back(program);
    }
    std::vector<std::unique_ptr<RunningCopy>> copies;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        copies.push_back(std::make_unique<RunningCopy>(
            std::vector<std::string>{"lock", (temp.path() / ("lock" + std::to_string(i))).string(),
                                     "0"},
            programs[i]));
        ASSERT_EQ(copies.back()->readLine(), "acquired");
    }

    // As the installed copy sees it: the build copy is a copy of it, the other program is not.
    auto listed = ProcApplicationLister(programs[1]).running("jp.pildu.veltrimora.mac");
    EXPECT_NE(find(listed, copies[0]->pid()), nullptr);
    EXPECT_NE(find(listed, copies[1]->pid()), nullptr);
    EXPECT_EQ(find(listed, copies[2]->pid()), nullptr);
}

TEST(ProcApplicationLister, ACopyThatEndsAfterTheListingReportsItselfTerminated) {
    Copies copies;
    auto copy = copies.start("a.lock");
    ProcApplicationLister lister(VELTRIMORA_APPKIT_COPY);
    auto listed = lister.running("jp.pildu.veltrimora.mac");
    const RunningApplication* entry = find(listed, copy->pid());
    ASSERT_NE(entry, nullptr);
    // Checked before the kill, so that the change seen below comes from the copy's end.
    EXPECT_FALSE(entry->isTerminated());

    copy->process().kill();
    // Not yet reaped: a zombie has ended too.
    ASSERT_TRUE(testing::eventually([&] { return entry->isTerminated(); }));
    // finish() collects the exit status, after which the pid no longer exists. The old entry must
    // go on saying terminated, both for the zombie above and for the vanished process here.
    copy->finish();
    EXPECT_TRUE(entry->isTerminated());
    EXPECT_EQ(find(lister.running("jp.pildu.veltrimora.mac"), copy->pid()), nullptr);
}

TEST(OtherRunningInstances, LeavesOutThisProcessAndEndedCopies) {
    // A fixed list with one entry for each rule: 20 is the current process, 10 carries a check
    // that says it has ended, and 30 and 5 carry no check and count as running.
    struct Lister final : ApplicationLister {
        RunningApplication current() override { return {20, std::nullopt}; }
        std::vector<RunningApplication> running(std::string_view) override {
            return {{30, std::nullopt},
                    {20, std::nullopt},
                    {10, std::nullopt, [] { return true; }},
                    {5, std::nullopt}};
        }
    } lister;
    auto others = otherRunningInstances(lister, "jp.pildu.veltrimora.mac", lister.current());
    std::vector<std::int32_t> pids;
    for (const auto& other : others)
        pids.push_back(other.pid);
    // 30 stays before 5, so the function filters without sorting, although the real lister
    // delivers pids in ascending order.
    EXPECT_EQ(pids, (std::vector<std::int32_t>{30, 5})) << "in the system's order";
}

}  // namespace
}  // namespace veltrimora
