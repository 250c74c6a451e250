/*
 * Checks how a login item is written, read back and removed as an autostart desktop entry, and how
 * program paths are escaped in its Exec value. The fixture points XDG_CONFIG_HOME at a temporary
 * folder, so the tests built on it work apart from the user's own autostart folder. Parameterised
 * suites feed hand-written entries to the status check and send awkward paths through escaping and
 * back. One suite goes further and has GLib's gio launch the written entry, which tests the
 * escaping against a reader other than the project's own parser.
 */
#include "kit/app/autostart_login_item.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app_test_support.hpp"

namespace veltrimora {
namespace {

using testing::readText;
using testing::TempFolder;
using testing::writeText;
namespace fs = std::filesystem;

// Gives each test a fresh folder with two files to name in entries: a script that may be executed
// and a file that may not.
class Autostart : public ::testing::Test {
  protected:
    void SetUp() override {
        environment.set("XDG_CONFIG_HOME", (temp.path() / "config").string());
        // The space in the file name makes an Exec value without quotes split into two words, so
        // tests that use this program also cover quoting.
        program = temp.path() / "bin" / "veltrimora hub";
        fs::create_directories(program.parent_path());
        writeText(program, "#!/bin/sh\n");
        fs::permissions(program, fs::perms::owner_all);
        writeText(plain, "not a program\n");
        fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    }
    // The path is spelled out here instead of being taken from the code under test, so a change of
    // the entry's name or folder makes the tests fail.
    fs::path entry() const {
        return temp.path() / "config" / "autostart" / "jp.pildu.veltrimora.mac.desktop";
    }

    // The order of these members matters: temp must be built before plain, whose initialiser uses
    // it, and environment is destroyed before temp, so the variable is restored while the folder
    // still exists.
    TempFolder temp;
    testing::ScopedEnvironment environment;
    fs::path program;
    fs::path plain = temp.path() / "plain file";
};

TEST_F(Autostart, RegisterWritesOurEntryAndUnregisterRemovesIt) {
    AutostartLoginItem item(temp.path() / "config" / "autostart", program);
    EXPECT_EQ(item.entryFile(), entry());
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);

    item.registerItem();
    // The whole text is compared, so an added key, a changed order or a missing final line feed
    // fails here.
    EXPECT_EQ(readText(entry()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=NAVELIX Hub\n"
              "Exec=\"" +
                  program.string() +
                  "\"\n"
                  "Icon=jp.pildu.veltrimora.mac\n"
                  "X-GNOME-Autostart-enabled=true\n");
    struct stat info {};
    ASSERT_EQ(::stat(entry().c_str(), &info), 0);
    // The mask drops the file-type bits and leaves the permissions, which must be exactly read and
    // write for the owner.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    item.registerItem();  // again: still one entry, still on
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);

    item.unregisterItem();
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    // Removing an entry that is already gone counts as success, so callers need not check the
    // status first.
    EXPECT_NO_THROW(item.unregisterItem());
}

TEST_F(Autostart, DefaultsAreTheConfigFolderAndTheRunningExecutable) {
    AutostartLoginItem item;
    EXPECT_EQ(item.entryFile(), entry());
    item.registerItem();
    const std::string text = readText(entry());
    // The leading line feed keeps the search from matching inside a longer key such as TryExec.
    // The pattern is 6 characters long, so adding 6 lands on the first character of the value.
    const std::size_t at = text.find("\nExec=") + 6;
    EXPECT_EQ(AutostartLoginItem::execProgram(text.substr(at, text.find('\n', at) - at)),
              fs::canonical("/proc/self/exe").string());
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
}

TEST_F(Autostart, AnEntryThatCannotBeWrittenThrowsAndChangesNothing) {
    // An ordinary file stands where a parent folder is needed, so the autostart folder below it
    // can be neither created nor looked into.
    writeText(temp.path() / "plain", "");
    AutostartLoginItem item(temp.path() / "plain" / "autostart", program);
    EXPECT_THROW(item.registerItem(), std::system_error);
    EXPECT_EQ(item.status(), LoginItemStatus::notFound) << "the entry cannot even be looked at";

    // The folder is usable this time and the empty program path is what must be refused, before
    // any entry appears.
    AutostartLoginItem none(temp.path() / "config" / "autostart", "");
    EXPECT_THROW(none.registerItem(), std::system_error);
    EXPECT_FALSE(fs::exists(entry()));
}

// The name becomes part of the test's name, so it must be unique within the suite and hold only
// letters and digits.
struct EntryCase {
    const char* name;
    std::string text;  // "{program}": an executable that exists; "{plain}": a file that is not
    LoginItemStatus status;
};

// Autostart already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class AutostartStatus : public Autostart, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(AutostartStatus, ReadsTheEntryAsTheDesktopWould) {
    std::string text = GetParam().text;
    for (auto [mark, path] : {std::pair{"{program}", program}, std::pair{"{plain}", plain}}) {
        // Each mark is replaced by the quoted path, and the search then starts again from the
        // beginning. The loop ends because the inserted path does not contain the mark itself.
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, std::string_view(mark).size(), "\"" + path.string() + "\"");
    }
    fs::create_directories(entry().parent_path());
    writeText(entry(), text);
    EXPECT_EQ(AutostartLoginItem(entry().parent_path(), program).status(), GetParam().status);
}

using S = LoginItemStatus;
// Holds no Exec key, so a case that uses it alone tests an entry without a program.
const std::string kHead = "[Desktop Entry]\nType=Application\nName=NAVELIX Hub\n";

// An entry switched off by its keys reads as notRegistered even when its program is missing, while
// an entry that is on but has no usable program reads as notFound. The NotText bytes start with a
// null character, so their length of 3 is passed explicitly; without it the string would be empty
// and repeat the Empty case.
INSTANTIATE_TEST_SUITE_P(
    Entries, AutostartStatus,
    ::testing::Values(
        EntryCase{"Ours", kHead + "Exec={program}\n", S::enabled},
        EntryCase{"WithArgumentsAndSpacesAroundTheEquals", kHead + "Exec = {program} --tray %U\n",
                  S::enabled},
        EntryCase{"ProgramFoundInPath", kHead + "Exec=sh -c true\n", S::enabled},
        EntryCase{"HiddenFalse", kHead + "Hidden=false\nExec={program}\n", S::enabled},
        EntryCase{"Hidden", kHead + "Hidden=true\nExec={program}\n", S::notRegistered},
        EntryCase{"SwitchedOff", kHead + "X-GNOME-Autostart-enabled=false\nExec={program}\n",
                  S::notRegistered},
        EntryCase{"HiddenWinsOverAMissingProgram", kHead + "Hidden=true\nExec=/nonexistent/x\n",
                  S::notRegistered},
        EntryCase{"MissingProgram", kHead + "Exec=/nonexistent/veltrimora-hub\n", S::notFound},
        EntryCase{"ProgramNotInPath", kHead + "Exec=veltrimora-no-such-program\n", S::notFound},
        EntryCase{"RelativeProgram", kHead + "Exec=bin/veltrimora-hub\n", S::notFound},
        EntryCase{"NotExecutable", kHead + "Exec={plain}\n", S::notFound},
        EntryCase{"AFolder", kHead + "Exec=/usr/bin\n", S::notFound},
        EntryCase{"NoExec", kHead, S::notFound},
        EntryCase{"UnclosedQuote", kHead + "Exec=\"/usr/bin/sh\n", S::notFound},
        EntryCase{"KeysOfAnotherGroupDoNotCount",
                  "[Desktop Action quit]\nExec=/usr/bin/sh\n[Desktop Entry]\nHidden=true\n",
                  S::notRegistered},
        EntryCase{"NoMainGroup", "Exec=/usr/bin/sh\n", S::notFound},
        EntryCase{"Empty", "", S::notFound},
        EntryCase{"NotText", std::string("\0\xff\xfe", 3), S::notFound}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Autostart, AnUnreadableEntryIsNotFound) {
    fs::create_directories(entry());  // a folder where the entry should be
    EXPECT_EQ(AutostartLoginItem(entry().parent_path(), program).status(), S::notFound);
}

class ExecRoundTrip : public ::testing::TestWithParam<const char*> {};

// Reading back must undo writing for every path here, including ones with a tab or a line feed,
// which have to be escaped because a raw line feed would end the entry's line.
TEST_P(ExecRoundTrip, ThePathReadsBackUnchanged) {
    const std::string path = GetParam();
    const std::string value = AutostartLoginItem::execValue(path);
    EXPECT_EQ(value.find('\n'), std::string::npos) << "one line";
    EXPECT_EQ(AutostartLoginItem::execProgram(value), path) << value;
}

INSTANTIATE_TEST_SUITE_P(Paths, ExecRoundTrip,
                         ::testing::Values("/usr/bin/veltrimora-hub", "/opt/NAVELIX Hub/bin/hub",
                                           "/home/u/.local/bin/a\"b", "/home/u/$HOME/`x`",
                                           "/home/u/back\\slash", "/home/u/100%/hub", "/home/u/%f",
                                           "/home/ユーザー/.local/bin/ハブ", "/home/u/tab\there",
                                           "/home/u/new\nline", "/home/u/semi;colon&amp|pipe>'q'"));

TEST(ExecValue, WritesTheEscapesTheFormatAsksFor) {
    EXPECT_EQ(AutostartLoginItem::execValue("/usr/bin/hub"), "\"/usr/bin/hub\"");
    // A quote, dollar sign or backtick takes one backslash inside the quotes, and that backslash
    // is doubled for the value, so two stand before each of them in the file. The space needs
    // nothing more than the quotes.
    EXPECT_EQ(AutostartLoginItem::execValue("/a b/\"$`"), "\"/a b/\\\\\"\\\\$\\\\`\"");
    // One backslash in the path: escaped for the quotes, then for the value.
    EXPECT_EQ(AutostartLoginItem::execValue("/a\\b"), "\"/a\\\\\\\\b\"");
    // GLib finds no program "/a%%b" and would refuse the entry: env starts it instead.
    EXPECT_EQ(AutostartLoginItem::execValue("/a%b"), "/usr/bin/env \"/a%%b\"");
}

// What a desktop does with our entry: GLib (GNOME's and Xfce's autostart) loads it and starts the
// program it names, whatever the folder's name holds.
class EntryStartedByTheDesktop : public Autostart,
                                 public ::testing::WithParamInterface<const char*> {
  protected:
    // Returns the first executable gio in two fixed folders, without searching PATH; when there is
    // none the test is skipped, not failed.
    static std::optional<fs::path> gio() {
        for (const char* folder : {"/usr/bin", "/bin"}) {
            const fs::path candidate = fs::path(folder) / "gio";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return std::nullopt;
    }
};

TEST_P(EntryStartedByTheDesktop, StartsTheProgram) {
    const auto launcher = gio();
    if (!launcher) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
    const fs::path folder = temp.path() / GetParam();
    fs::create_directories(folder);
    // The marker lies outside the oddly named folder, so the script can name it in single quotes
    // and the folder's characters matter only to the entry.
    const fs::path marker = temp.path() / "started";
    const fs::path started = folder / "hub";
    // The redirection of an empty command creates the marker, which proves that the script itself
    // ran.
    writeText(started, "#!/bin/sh\n: > '" + marker.string() + "'\n");
    fs::permissions(started, fs::perms::owner_all);
    AutostartLoginItem item(temp.path() / "config" / "autostart", started);
    item.registerItem();
    ASSERT_EQ(item.status(), LoginItemStatus::enabled) << readText(entry());

    // posix_spawn takes pointers to writable characters, so the arguments are kept in named
    // strings that outlive the call.
    std::string launcherPath = launcher->string(), launch = "launch", entryPath = entry().string();
    char* arguments[] = {launcherPath.data(), launch.data(), entryPath.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, launcherPath.c_str(), nullptr, nullptr, arguments, environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Exit status 0 shows that gio accepted the entry, not yet that the program has run.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the desktop refused the entry:\n"
                                                               << readText(entry());
    // The launcher may return before the program has done its work, so the marker is awaited for
    // up to 30 seconds, with a look every 20 ms.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(marker)) << readText(entry());
}

INSTANTIATE_TEST_SUITE_P(Folders, EntryStartedByTheDesktop,
                         ::testing::Values("plain", "100%", "%f %u", "with space",
                                           "q\"uote$dollar`tick", "back\\slash",
                                           "semi;colon&amp|pipe>'q'~#*?()", "ユーザー"));

TEST(ExecValue, RefusesPathsNoEntryCanCarry) {
    // The cases are a control character, the delete character, a byte that is not UTF-8, and an
    // empty path. The first literal is split because a hex escape takes every hex digit that
    // follows, and the "b" would otherwise become part of it.
    for (const std::string& path : {std::string("/a\x01"
                                                "b"),
                                    std::string("/a\x7f"),
                                    std::string("/bad\xff"
                                                "utf8"),
                                    std::string()}) {
        EXPECT_THROW(AutostartLoginItem::execValue(path), std::system_error);
    }
}

}  // namespace
}  // namespace veltrimora
