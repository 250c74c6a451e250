/*
 * Exercises PrivateFile on the real file system: atomic writes, reads that report a status, and
 * the renaming of a broken file. Each test works below a fresh folder held in `root`, which is
 * removed afterwards. Besides contents and modes, the write tests count directory entries, so a
 * temporary left behind shows as one entry too many.
 */
#include "kit/support/private_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace veltrimora {
namespace {

namespace fs = std::filesystem;

class PrivateFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and `root`
        // can be set only after the call.
        char pattern[] = "/tmp/private-file-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // remove_all cannot empty a folder its owner may not write to, so full rights come back
        // first; `ec` keeps cleanup from throwing.
        fs::permissions(root, fs::perms::owner_all, ec);
        fs::remove_all(root, ec);
    }
    static mode_t modeOf(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        // Drops the file type and keeps the permission bits: 0100600 for a regular file gives
        // 0600.
        return st.st_mode & 07777;
    }
    fs::path root;
};

TEST_F(PrivateFileTest, WritesPrivateFileInPrivateFoldersAndLeavesNoTemporary) {
    fs::path target = root / "a" / "b" / "devices.json";
    PrivateFile::writeAtomically(target, toBytes("{\"x\":1}"));
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(modeOf(root / "a"), 0700u);
    EXPECT_EQ(modeOf(root / "a" / "b"), 0700u);
    auto read = PrivateFile::read(target);
    ASSERT_EQ(read.status, PrivateFile::ReadStatus::ok);
    EXPECT_EQ(toString(read.bytes), "{\"x\":1}");
    PrivateFile::writeAtomically(target, toBytes("{}"));
    EXPECT_EQ(toString(PrivateFile::read(target).bytes), "{}");
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "a" / "b"), fs::directory_iterator()), 1);
}

TEST_F(PrivateFileTest, FailedReplaceLeavesTargetAndNoTemporary) {
    // A non-empty folder in the target's place makes the final rename fail, even for root.
    fs::path target = root / "config.json";
    fs::create_directories(target / "inside");
    EXPECT_THROW(PrivateFile::writeAtomically(target, toBytes("new")), std::system_error);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    // The one entry is the folder config.json itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

TEST_F(PrivateFileTest, WriteIntoAFileInsteadOfAFolderFails) {
    PrivateFile::writeAtomically(root / "plain", toBytes("x"));
    EXPECT_THROW(PrivateFile::writeAtomically(root / "plain" / "config.json", toBytes("y")),
                 std::system_error);
}

TEST_F(PrivateFileTest, ReadTellsMissingFromUnreadable) {
    EXPECT_EQ(PrivateFile::read(root / "none.json").status, PrivateFile::ReadStatus::missing);
    // A folder cannot be read as a file even by root, whom a mode of 000 would not stop.
    fs::create_directory(root / "folder.json");
    EXPECT_EQ(PrivateFile::read(root / "folder.json").status, PrivateFile::ReadStatus::unreadable);
}

TEST_F(PrivateFileTest, MoveAsideUsesTheTimeInTheName) {
    fs::path target = root / "config.json";
    PrivateFile::writeAtomically(target, toBytes("broken"));
    auto aside = PrivateFile::moveAside(target, 1700000000);
    ASSERT_TRUE(aside.has_value());
    EXPECT_EQ(aside->filename(), "config.broken-1700000000.json");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(toString(PrivateFile::read(*aside).bytes), "broken");
    // The target has already moved, and time 1 gives an unused name, so only the missing source
    // can make this fail.
    EXPECT_FALSE(PrivateFile::moveAside(target, 1).has_value());
}

TEST_F(PrivateFileTest, MoveAsideNeverReplacesAnEarlierBrokenFile) {
    fs::path target = root / "config.json";
    PrivateFile::writeAtomically(target, toBytes("second"));
    // Takes the very name that moveAside would pick for time 5.
    PrivateFile::writeAtomically(PrivateFile::brokenName(target, 5), toBytes("first"));
    std::error_code error;
    EXPECT_FALSE(PrivateFile::moveAside(target, 5, error).has_value());
    EXPECT_EQ(error, std::errc::file_exists);
    EXPECT_EQ(toString(PrivateFile::read(target).bytes), "second");
    EXPECT_EQ(toString(PrivateFile::read(PrivateFile::brokenName(target, 5)).bytes), "first");
}

}  // namespace
}  // namespace veltrimora
