#include <sys/resource.h>

#include <gtest/gtest.h>

#include "kit/support/descriptor_limit.hpp"

namespace veltrimora {
namespace {

// A program started with a soft limit below its hard one ends with the hard one.
TEST(DescriptorLimit, RaisesTheSoftLimitToTheHardOne) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    rlimit lowered = saved;
    lowered.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

    EXPECT_EQ(DescriptorLimit::raiseToHard(), static_cast<std::uint64_t>(saved.rlim_max));
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    // Already at the hard limit: nothing changes.
    EXPECT_EQ(DescriptorLimit::raiseToHard(), static_cast<std::uint64_t>(saved.rlim_max));
    setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace veltrimora
