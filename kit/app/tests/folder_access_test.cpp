/*
 * Checks where the desktop, documents and downloads folders are looked for, and how the access to
 * one folder is judged. The first suite writes a user-dirs file, or none, into a temporary folder
 * and compares the three resulting paths. One more test lets the file be found through the
 * environment. The access tests build real folders, files and links, and tell missing, readable
 * and denied apart, both with a replaced listing function and with a real folder mode that forbids
 * listing.
 */
#include "kit/app/folder_access.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_test_support.hpp"

namespace veltrimora {
namespace {

using FolderAccess::Folder;
using FolderAccess::Result;
using testing::TempFolder;
using testing::writeText;
namespace fs = std::filesystem;

struct DirsCase {
    const char* name;
    std::optional<std::string> userDirs;  // none: no file
    std::vector<std::string> paths;       // desktop, documents, downloads
};

class UserFolders : public ::testing::TestWithParam<DirsCase> {};

TEST_P(UserFolders, FollowTheUserDirsFile) {
    TempFolder temp;
    const fs::path file = temp.path() / "user-dirs.dirs";
    // With nullopt the file is not created at all, which is a different input from an empty file.
    if (GetParam().userDirs) writeText(file, *GetParam().userDirs);
    auto folders = FolderAccess::folders("/home/u", file);
    // Stops the test here on a wrong count, since the lines below index three entries.
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(folders[0], (Folder{"デスクトップ", GetParam().paths[0]}));
    EXPECT_EQ(folders[1], (Folder{"ドキュメント", GetParam().paths[1]}));
    EXPECT_EQ(folders[2], (Folder{"ダウンロード", GetParam().paths[2]}));
}

// The paths expected for a folder that the file does not name, or names only with invalid values.
const std::vector<std::string> kEnglish = {"/home/u/Desktop", "/home/u/Documents",
                                           "/home/u/Downloads"};

// A leading $HOME becomes /home/u and a trailing slash is dropped, so "$HOME/" gives /home/u. A
// value is ignored if it is relative, unquoted or written with ${HOME}, and so is a commented line
// or a longer key such as XDG_DESKTOPX_DIR. In LastValidLineWins the second line replaces /first
// by /second, and the invalid third line leaves /second in place.
INSTANTIATE_TEST_SUITE_P(
    Files, UserFolders,
    ::testing::Values(DirsCase{"NoFile", std::nullopt, kEnglish},
                      DirsCase{
                          "Japanese",
                          "# This file is written by xdg-user-dirs-update\n"
                          "XDG_DESKTOP_DIR=\"$HOME/デスクトップ\"\n"
                          "XDG_DOWNLOAD_DIR=\"$HOME/ダウンロード\"\n"
                          "XDG_TEMPLATES_DIR=\"$HOME/テンプレート\"\n"
                          "XDG_DOCUMENTS_DIR=\"$HOME/ドキュメント\"\n",
                          {"/home/u/デスクトップ", "/home/u/ドキュメント", "/home/u/ダウンロード"}},
                      DirsCase{"AbsoluteAndBlanksAndEscapes",
                               "  XDG_DESKTOP_DIR = \"/srv/desk\"\n"
                               "\tXDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n"
                               "XDG_DOWNLOAD_DIR=\"$HOME/Downloads/\"\n",
                               {"/srv/desk", "/home/u/My \"Docs\"", "/home/u/Downloads"}},
                      DirsCase{"HomeItselfMeansTheHomeFolder",
                               "XDG_DESKTOP_DIR=\"$HOME/\"\n",
                               {"/home/u", kEnglish[1], kEnglish[2]}},
                      DirsCase{"InvalidValuesFallBack",
                               "XDG_DESKTOP_DIR=\"relative/desk\"\n"
                               "XDG_DOCUMENTS_DIR=$HOME/Unquoted\n"
                               "XDG_DOWNLOAD_DIR=\"${HOME}/dl\"\n"
                               "# XDG_DESKTOP_DIR=\"/commented\"\n"
                               "XDG_DESKTOPX_DIR=\"/other\"\n",
                               kEnglish},
                      DirsCase{"LastValidLineWins",
                               "XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n"
                               "XDG_DOWNLOAD_DIR=\"bad\"\n",
                               {kEnglish[0], kEnglish[1], "/second"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UserFoldersDefault, ReadTheFileOfTheConfigFolder) {
    TempFolder temp;
    testing::ScopedEnvironment environment;
    environment.set("XDG_CONFIG_HOME", temp.path().string());
    writeText(temp.path() / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/書類\"\n");
    // No file argument here, so the lookup has to go through XDG_CONFIG_HOME as set above.
    auto folders = FolderAccess::folders("/home/u");
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(folders[1].path, "/home/u/書類");
    EXPECT_EQ(folders[0].path, "/home/u/Desktop");
}

struct CheckFixture {
    TempFolder temp;
    CheckFixture() {
        fs::create_directory(temp.path() / "empty");
        fs::create_directory(temp.path() / "full");
        writeText(temp.path() / "full" / "a.txt", "a");
        writeText(temp.path() / "file", "not a folder");
        fs::create_directory_symlink(temp.path() / "full", temp.path() / "link");
        // The target "gone" is never created, so this link leads nowhere.
        fs::create_symlink(temp.path() / "gone", temp.path() / "dangling");
    }
};

TEST(FolderAccessCheck, TellsMissingReadableAndDenied) {
    CheckFixture f;
    const auto& root = f.temp.path();
    EXPECT_EQ(FolderAccess::check(root / "Documents"), Result::missing);
    EXPECT_EQ(FolderAccess::check(root / "file"), Result::missing);
    // Links are followed: a dangling one counts as missing, while "link" below is judged by the
    // folder it points to.
    EXPECT_EQ(FolderAccess::check(root / "dangling"), Result::missing);
    EXPECT_EQ(FolderAccess::check(root / "empty"), Result::readable);
    EXPECT_EQ(FolderAccess::check(root / "full"), Result::readable);
    EXPECT_EQ(FolderAccess::check(root / "link"), Result::readable);
    // A listing that fails, whatever the reason.
    auto refuse = [](const fs::path&) { return false; };
    EXPECT_EQ(FolderAccess::check(root / "full", refuse), Result::denied);
    // What is not a folder stays missing even though the listing would fail too, so the kind of
    // the path decides before the listing does.
    EXPECT_EQ(FolderAccess::check(root / "file", refuse), Result::missing);
}

// The real listing refused by the folder's mode. Root reads any folder, so as root the check
// runs in a child process that has given up its privileges first.
TEST(FolderAccessCheck, AFolderThatRefusesListingIsDenied) {
    TempFolder temp;
    ::chmod(temp.path().c_str(), 0711);  // others may pass through, not list
    const fs::path locked = temp.path() / "Desktop";
    fs::create_directory(locked);
    ::chmod(locked.c_str(), 0311);  // may be entered, not listed
    // The result travels as an int because the child process below can hand it back only as its
    // exit status.
    auto checkAsUser = [&]() -> int { return static_cast<int>(FolderAccess::check(locked)); };
    int result = -1;
    if (::geteuid() != 0) {
        result = checkAsUser();
    } else {
        pid_t child = ::fork();
        if (child == 0) {
            // The group goes first, because after setuid the process would no longer have the
            // right to change it. Status 100 marks a failure to drop privileges, and _exit ends
            // the child without running the exit handlers or flushing the buffers it copied from
            // the test process.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
            ::_exit(checkAsUser());
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // WEXITSTATUS means something only for a child that exited normally, not for one ended by
        // a signal.
        ASSERT_TRUE(WIFEXITED(status));
        result = WEXITSTATUS(status);
        ASSERT_NE(result, 100) << "could not give up root";
    }
    EXPECT_EQ(result, static_cast<int>(Result::denied));
    ::chmod(locked.c_str(), 0700);
}

}  // namespace
}  // namespace veltrimora
