/*
 * Checks the static helpers that prepare a launch, without starting a hub: building its search
 * path, probing whether a port is free, and opening its output log. The path and log tests are
 * tables in which each case gives an input and the exact outcome. The log tests first put
 * something under the log's name in a temporary folder, then call openLog and write through the
 * descriptor it returns. They judge the result from the file system, by size, mode, file type and
 * link count, so they show where the bytes really went.
 */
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
    // nullopt stands for an environment that has no PATH at all.
    std::optional<std::string> inherited;
    std::string expected;
};

class HubPATHTest : public ::testing::TestWithParam<PATHCase> {};

TEST_P(HubPATHTest, PreferredFoldersFirstEachOnce) {
    // For "/usr/bin:/bin::/usr/local/bin" the four preferred folders come first. The inherited
    // /usr/local/bin is dropped because it is already among them, and so is the empty piece
    // between the two colons, which leaves /usr/bin and /bin at the end.
    EXPECT_EQ(HubProcess::hubPATH(GetParam().inherited, "/home/u"), GetParam().expected);
}

// "::" consists of empty pieces alone, so nothing inherited is left and the result is the same
// default tail as with no PATH.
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
    // Numbers just outside 1 to 65535 count as free, since no listener can hold them.
    EXPECT_TRUE(HubProcess::isPortFree(0));
    EXPECT_TRUE(HubProcess::isPortFree(65536));
}

struct LogCase {
    std::string name;
    std::optional<std::size_t> existing;  // bytes already in the log
    // The offset at which new output begins, which is also the size of what was kept: 100 for the
    // small log, 0 when the file starts over.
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
    // A kept log of 100 bytes grows to 104, while the one of two megabytes ends at 4 because its
    // old content is gone.
    EXPECT_EQ(std::filesystem::file_size(file), GetParam().expectedStart + 4);
    if (GetParam().expectedStart == 0) {
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

// The limit is inclusive: a log of exactly 1048576 bytes is still appended to.
INSTANTIATE_TEST_SUITE_P(Cases, OpenLogTest,
                         ::testing::Values(LogCase{"Missing", std::nullopt, 0},
                                           LogCase{"Small", 100, 100},
                                           LogCase{"AtTheLimit", 1048576, 1048576},
                                           LogCase{"TwoMegabytes", 2 * 1048576, 0}),
                         [](const auto& info) { return info.param.name; });

// Whatever else holds the log's name at launch is replaced by a fresh private file; nothing is
// written through it, and what a link points to stays as it was.
enum class Planted { linkToFile, danglingLink, fifo, hardLink };
struct PlantedLogCase {
    std::string name;
    Planted planted;
};

class OpenLogPlanted : public ::testing::TestWithParam<PlantedLogCase> {};

TEST_P(OpenLogPlanted, StartsAFreshFileWithoutWritingThrough) {
    testing::TempFolder temp;
    const auto file = temp.path() / HubProcess::logFileName;
    const auto victim = temp.path() / "victim";
    if (GetParam().planted != Planted::danglingLink) {
        testing::writeText(victim, "precious\n");
        // Set explicitly, so that the umask has no say, and different from 0600, so that a mode
        // change made through a link would show.
        ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    }
    switch (GetParam().planted) {
        case Planted::linkToFile:
        case Planted::danglingLink:
            ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);
            break;
        case Planted::fifo:
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
            break;
        case Planted::hardLink:
            ASSERT_EQ(::link(victim.c_str(), file.c_str()), 0);
            break;
    }
    std::optional<HubProcess::Log> log = HubProcess::openLog(file);
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->start, 0u);
    ASSERT_EQ(::write(log->descriptor, "new\n", 4), 4);
    ::close(log->descriptor);

    struct stat info {};
    // lstat looks at the name itself; stat would follow a link that was left in place and report
    // the victim.
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A count of 1 shows that the name no longer shares an inode with the hard-linked victim.
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_EQ(testing::readText(file), "new\n");
    if (GetParam().planted == Planted::danglingLink) {
        // Creating the log through the dangling link would have brought the victim into being.
        EXPECT_FALSE(std::filesystem::exists(victim));
    } else {
        EXPECT_EQ(testing::readText(victim), "precious\n");
        ASSERT_EQ(::stat(victim.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0644u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenLogPlanted,
                         ::testing::Values(PlantedLogCase{"LinkToAFile", Planted::linkToFile},
                                           PlantedLogCase{"DanglingLink", Planted::danglingLink},
                                           PlantedLogCase{"Fifo", Planted::fifo},
                                           PlantedLogCase{"HardLink", Planted::hardLink}),
                         [](const auto& info) { return info.param.name; });

TEST(OpenLogTest, NoFolderGivesNoLog) {
    testing::TempFolder temp;
    // openLog does not create the log's folder; it reports failure instead.
    EXPECT_FALSE(HubProcess::openLog(temp.path() / "missing" / "hub-stdio.log").has_value());
}

}  // namespace
}  // namespace veltrimora
