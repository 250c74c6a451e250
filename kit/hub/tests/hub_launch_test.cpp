#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kit/hub/hub_process.hpp"
#include "kit/hub/tests/hub_fixture.hpp"

namespace veltrimora {
namespace {

struct PATHCase {
    std::string name;
    std::optional<std::string> inherited;
    std::string expected;
};

class HubPATHTest : public ::testing::TestWithParam<PATHCase> {};

TEST_P(HubPATHTest, PreferredFoldersFirstEachOnce) {
    EXPECT_EQ(HubProcess::hubPATH(GetParam().inherited, "/home/u"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HubPATHTest,
    ::testing::Values(
        PATHCase{"Inherited", "/usr/bin:/bin::/usr/local/bin",
                 "/home/u/.local/bin:/opt/homebrew/bin:/usr/local/bin:/home/u/.kestrel/local:"
                 "/usr/bin:/bin"},
        PATHCase{"Missing", std::nullopt,
                 "/home/u/.local/bin:/opt/homebrew/bin:/usr/local/bin:/home/u/.kestrel/local:"
                 "/usr/bin:/bin:/usr/sbin:/sbin"},
        PATHCase{"OnlyEmptyPieces", "::",
                 "/home/u/.local/bin:/opt/homebrew/bin:/usr/local/bin:/home/u/.kestrel/local:"
                 "/usr/bin:/bin:/usr/sbin:/sbin"}),
    [](const auto& info) { return info.param.name; });

TEST(PortCheckTest, OnlyAPortInUseIsTaken) {
    int port = testing::freeLoopbackPort();
    EXPECT_TRUE(HubProcess::isPortFree(port));
    testing::PortHolder holder(port);
    ASSERT_TRUE(holder.bound());
    EXPECT_FALSE(HubProcess::isPortFree(port));
    EXPECT_TRUE(HubProcess::isPortFree(0));
    EXPECT_TRUE(HubProcess::isPortFree(65536));
}

struct LogCase {
    std::string name;
    std::optional<std::size_t> existing;  // bytes already in the log
    std::uint64_t expectedStart;
};

class OpenLogTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(OpenLogTest, AppendsUnlessMissingOrTooLarge) {
    testing::TempFolder temp;
    auto file = temp.path() / HubProcess::logFileName;
    if (GetParam().existing) testing::writeText(file, std::string(*GetParam().existing, 'x'));
    std::optional<HubProcess::Log> log = HubProcess::openLog(file);
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->start, GetParam().expectedStart);
    ASSERT_EQ(::write(log->descriptor, "new\n", 4), 4);
    ::close(log->descriptor);
    EXPECT_EQ(std::filesystem::file_size(file), GetParam().expectedStart + 4);
    if (GetParam().expectedStart == 0) {
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenLogTest,
                         ::testing::Values(LogCase{"Missing", std::nullopt, 0},
                                           LogCase{"Small", 100, 100},
                                           LogCase{"AtTheLimit", 1048576, 1048576},
                                           LogCase{"TwoMegabytes", 2 * 1048576, 0}),
                         [](const auto& info) { return info.param.name; });

TEST(OpenLogTest, NoFolderGivesNoLog) {
    testing::TempFolder temp;
    EXPECT_FALSE(HubProcess::openLog(temp.path() / "missing" / "hub-stdio.log").has_value());
}

}  // namespace
}  // namespace veltrimora
