#include "kit/hub/hub_log_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kit/hub/tests/temp_folder.hpp"

namespace veltrimora {
namespace {

struct CutCase {
    const char* name;
    std::string before;               // already in the file
    std::vector<std::string> writes;  // appended in turn, with a limit of 16 bytes
    std::string after;                // the file then
    std::uint64_t cut;                // bytes taken from the front by the last write
};

class HubLogFileCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(HubLogFileCut, KeepsTheNewestHalfFromALineStart) {
    testing::TempFolder temp;
    const auto file = temp.path() / "hub-stdio.log";
    testing::writeText(file, GetParam().before);
    const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    HubLogFile log(file, fd, GetParam().before.size(), 16);
    std::uint64_t cut = 0;
    for (const std::string& bytes : GetParam().writes)
        cut = log.append(bytes);
    EXPECT_EQ(testing::readText(file), GetParam().after);
    EXPECT_EQ(log.size(), GetParam().after.size());
    EXPECT_EQ(cut, GetParam().cut);
    if (cut > 0) {
        // The cut log is a fresh file, private as the first one.
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    // Writing goes on into the cut file.
    if (GetParam().after.size() + 2 <= 16) {
        log.append("z\n");
        EXPECT_EQ(testing::readText(file), GetParam().after + "z\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HubLogFileCut,
    ::testing::Values(
        CutCase{"UpToTheLimit", "", {"0123456789\n", "abcd\n"}, "0123456789\nabcd\n", 0},
        CutCase{"PastItFromALine", "", {"aaaa\nbbbb\n", "cccc\ndd\n"}, "cccc\ndd\n", 10},
        CutCase{"EarlierOutputCounts", "0123456789abcdef", {"x\n"}, "abcdefx\n", 10},
        CutCase{"OneLongLineKeepsItsEnd", "", {"0123456789abcdefghij"}, "cdefghij", 12},
        CutCase{"AHalfEndingInALineFeed", "", {"0123456789abcdefghi\n"}, "cdefghi\n", 12}),
    [](const auto& info) { return std::string(info.param.name); });

// Names planted beside the log before a cut: the cut writes only a file it made itself, reads
// only the log it was writing, and what a link points to stays as it was.
struct PlantedCutCase {
    const char* name;
    bool linkAsTemporary;  // "hub-stdio.log.cut" is a link to the victim
    bool linkAsLog;        // the log's own name now is a link to the victim
};

class HubLogFilePlanted : public ::testing::TestWithParam<PlantedCutCase> {};

TEST_P(HubLogFilePlanted, CutNeverFollowsALink) {
    testing::TempFolder temp;
    const auto file = temp.path() / "hub-stdio.log";
    const auto victim = temp.path() / "victim";
    testing::writeText(file, "");
    testing::writeText(victim, "precious\n");
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    HubLogFile log(file, fd, 0, 16);
    EXPECT_EQ(log.append("aaaa\nbbbb\n"), 0u);
    if (GetParam().linkAsTemporary) {
        ASSERT_EQ(::symlink(victim.c_str(), (file.string() + ".cut").c_str()), 0);
    }
    if (GetParam().linkAsLog) {
        ASSERT_EQ(::unlink(file.c_str()), 0);
        ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);
    }
    EXPECT_EQ(log.append("cccc\ndd\n"), 10u);

    // The kept half is the log's own output, in a fresh private file under the log's name.
    struct stat info {};
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(testing::readText(file), "cccc\ndd\n");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file.string() + ".cut")));
    EXPECT_EQ(testing::readText(victim), "precious\n");
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    // Later output goes into the cut log, not through any name.
    log.append("e\n");
    EXPECT_EQ(testing::readText(file), "cccc\ndd\ne\n");
    EXPECT_EQ(testing::readText(victim), "precious\n");
}

INSTANTIATE_TEST_SUITE_P(Table, HubLogFilePlanted,
                         ::testing::Values(PlantedCutCase{"LinkAsTheTemporary", true, false},
                                           PlantedCutCase{"LinkAsTheLog", false, true},
                                           PlantedCutCase{"Both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrimora
