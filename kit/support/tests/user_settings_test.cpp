/*
 * Exercises the settings file through real files in a temporary folder, comparing the exact text
 * on disk as well as the values read back. Reading never changes the disk: a missing or unusable
 * file simply reads as empty. Writing is where folders are created and where an unusable file is
 * moved aside before a new one takes its place. The last tests change environment variables,
 * restoring them afterwards, to check where the file is placed.
 */
#include "kit/support/user_settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "e2e/e2e_json.hpp"
#include "e2e/tests/json_shapes.hpp"
#include "kit/support/private_file.hpp"
#include "kit/support/xdg_paths.hpp"

namespace veltrimora {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class UserSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp() replaces the X characters in place.
        char pattern[] = "/tmp/user-settings-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        // Only root exists at this point. The folders in between are left out so that tests can
        // see whether and how they are created.
        file = root / "config" / "Veltrimora" / "settings.json";
    }
    void TearDown() override {
        // The error_code form keeps a failed clean-up from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Goes around UserSettings, so a test can plant any content, including text that is not JSON.
    void writeRaw(const std::string& text) { PrivateFile::writeAtomically(file, toBytes(text)); }
    std::string readRaw() const { return toString(PrivateFile::read(file).bytes); }
    // Needs the settings folder to exist, since the iterator throws on a missing one; call it
    // after something has been written.
    std::vector<fs::path> brokenFiles() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(file.parent_path())) {
            if (entry.path().filename().string().starts_with("settings.broken-")) {
                found.push_back(entry.path());
            }
        }
        return found;
    }
    static mode_t modeOf(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        // Drops the file type and keeps the permission bits, including set-user-id, set-group-id
        // and sticky.
        return st.st_mode & 07777;
    }
    fs::path root;
    fs::path file;
};

TEST_F(UserSettingsTest, WritesSortedKeysPrivatelyAndReadsThemBack) {
    UserSettings settings(file);
    settings.setValue("welcomeShown", true);
    settings.setValue("loginItemDefaultApplied", false);
    settings.setValue("relayURL", "wss://example.org/hub");
    // The keys were set in another order, so this shows that they are sorted on writing.
    EXPECT_EQ(readRaw(), R"({"loginItemDefaultApplied":false,"relayURL":"wss://example.org/hub",)"
                         R"("welcomeShown":true})");
    EXPECT_EQ(modeOf(file), 0600u);
    // Both folder levels were created by the first write and must be closed to other users as
    // well.
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    EXPECT_EQ(modeOf(file.parent_path().parent_path()), 0700u);

    // A second object has nothing in memory from the first, so these values come from the file.
    UserSettings again(file);
    EXPECT_EQ(again.boolValue("welcomeShown"), true);
    EXPECT_EQ(again.boolValue("loginItemDefaultApplied"), false);
    EXPECT_EQ(again.stringValue("relayURL"), "wss://example.org/hub");
    EXPECT_EQ(again.value("missing"), std::nullopt);
}

TEST_F(UserSettingsTest, KeepsKeysItDoesNotKnow) {
    writeRaw(R"({"other":{"a":[1,2]},"welcomeShown":false})");
    UserSettings settings(file);
    settings.setValue("welcomeShown", true);
    EXPECT_EQ(readRaw(), R"({"other":{"a":[1,2]},"welcomeShown":true})");
}

// Nothing is converted: 42 does not become text, nor "yes" a boolean. The untyped value() still
// returns what is stored.
TEST_F(UserSettingsTest, ValueOfAnotherTypeReadsAsAbsent) {
    writeRaw(R"({"relayURL":42,"welcomeShown":"yes"})");
    UserSettings settings(file);
    EXPECT_EQ(settings.stringValue("relayURL"), std::nullopt);
    EXPECT_EQ(settings.boolValue("welcomeShown"), std::nullopt);
    EXPECT_EQ(settings.value("relayURL"), Json(42));
}

TEST_F(UserSettingsTest, MissingFileReadsAsEmpty) {
    UserSettings settings(file);
    EXPECT_EQ(settings.value("relayURL"), std::nullopt);
    // A mere read must not create the folder.
    EXPECT_FALSE(fs::exists(file.parent_path()));
}

struct BrokenCase {
    const char* name;
    std::string text;
};

void PrintTo(const BrokenCase& c, std::ostream* out) {
    *out << c.name;
}

// Joins the temporary folder of the fixture with a parameter, so every broken content starts in a
// fresh folder.
class BrokenSettingsFileTest : public UserSettingsTest,
                               public ::testing::WithParamInterface<BrokenCase> {};

// Covers both halves of the rule: reading leaves the broken file where it is, and the first write
// moves it aside and starts from an empty object. The old bytes must survive unchanged in the
// moved file, so nothing the user had is lost.
TEST_P(BrokenSettingsFileTest, ReadsAsEmptyAndIsMovedAsideBeforeTheNextWrite) {
    writeRaw(GetParam().text);
    UserSettings settings(file);
    EXPECT_EQ(settings.value("welcomeShown"), std::nullopt);
    EXPECT_EQ(settings.stringValue("relayURL"), std::nullopt);
    EXPECT_TRUE(brokenFiles().empty()) << "reading alone moves nothing";

    settings.setValue("welcomeShown", true);
    EXPECT_EQ(readRaw(), R"({"welcomeShown":true})");
    auto broken = brokenFiles();
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(toString(PrivateFile::read(broken[0]).bytes), GetParam().text);
}

// Array, Text and Null are valid JSON but not an object, so they count as broken too. The last two
// are well-formed objects refused for their size alone: 100000 levels of nesting and 20000 values.
INSTANTIATE_TEST_SUITE_P(
    Contents, BrokenSettingsFileTest,
    ::testing::Values(
        BrokenCase{"Empty", ""}, BrokenCase{"Truncated", "{"}, BrokenCase{"NotJSON", "not json"},
        BrokenCase{"Array", "[1,2]"}, BrokenCase{"Text", "\"text\""}, BrokenCase{"Null", "null"},
        BrokenCase{"InvalidUTF8", "{\"a\":\"\xff\"}"},
        // Reading the first one's value overflowed the stack at every launch.
        BrokenCase{"NestedTooDeep", R"({"relayURL":)" + testing::nestedArrays(100000) + "}"},
        BrokenCase{"TooManyValues", R"({"relayURL":)" + testing::arrayOfZeros(20000) + "}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserSettingsTest, FolderInPlaceOfTheFileIsMovedAsideNotLost) {
    // Creates a folder with the settings file's own name, with something in it that must still be
    // there after the move.
    fs::create_directories(file / "inside");
    UserSettings settings(file);
    EXPECT_EQ(settings.value("welcomeShown"), std::nullopt);
    settings.setValue("welcomeShown", true);
    EXPECT_EQ(readRaw(), R"({"welcomeShown":true})");
    auto broken = brokenFiles();
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_TRUE(fs::is_directory(broken[0] / "inside"));
}

TEST_F(UserSettingsTest, ValueThatCannotBeEncodedChangesNothing) {
    writeRaw(R"({"welcomeShown":false})");
    UserSettings settings(file);
    // The byte ff cannot occur in UTF-8, so the value has no JSON form. The error must come before
    // the file is touched.
    EXPECT_THROW(settings.setValue("relayURL", "\xff"), E2EJSON::Error);
    EXPECT_EQ(readRaw(), R"({"welcomeShown":false})");
}

TEST_F(UserSettingsTest, UnwritableLocationThrows) {
    // A regular file stands where the settings folder would have to be, so the write cannot
    // succeed. It must throw, and must not move or replace that file.
    PrivateFile::writeAtomically(root / "plain", toBytes("x"));
    UserSettings settings(root / "plain" / "settings.json");
    EXPECT_THROW(settings.setValue("welcomeShown", true), std::system_error);
    EXPECT_EQ(toString(PrivateFile::read(root / "plain").bytes), "x");
}

// Environment variables are process-wide: each case restores what it changed.
class ScopedEnvironment {
  public:
    // A null value unsets the variable for the lifetime of the object.
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        // Copied at once, because the pointer from getenv() may not stay valid after setenv() or
        // unsetenv().
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* name_;
    // Empty means the variable was unset, which is restored differently from one set to an empty
    // string.
    std::optional<std::string> old_;
};

struct XdgCase {
    const char* xdgValue;  // nullptr: unset
    const char* expectedData;
    const char* expectedConfig;
};

void PrintTo(const XdgCase& c, std::ostream* out) {
    *out << (c.xdgValue ? '"' + std::string(c.xdgValue) + '"' : std::string("unset"));
}

class XdgPathsTest : public ::testing::TestWithParam<XdgCase> {};

// HOME is fixed too, so the fallback paths do not depend on who runs the test.
TEST_P(XdgPathsTest, UsesAbsoluteVariablesElseHome) {
    ScopedEnvironment home("HOME", "/home/someone");
    ScopedEnvironment data("XDG_DATA_HOME", GetParam().xdgValue);
    ScopedEnvironment config("XDG_CONFIG_HOME", GetParam().xdgValue);
    EXPECT_EQ(xdgDataHome(), fs::path(GetParam().expectedData));
    EXPECT_EQ(xdgConfigHome(), fs::path(GetParam().expectedConfig));
}

// An empty or relative value is treated like an unset one; only an absolute path such as /srv/xdg
// replaces the folder under HOME.
INSTANTIATE_TEST_SUITE_P(
    Cases, XdgPathsTest,
    ::testing::Values(XdgCase{nullptr, "/home/someone/.local/share", "/home/someone/.config"},
                      XdgCase{"", "/home/someone/.local/share", "/home/someone/.config"},
                      XdgCase{"relative/dir", "/home/someone/.local/share",
                              "/home/someone/.config"},
                      XdgCase{"/srv/xdg", "/srv/xdg", "/srv/xdg"}));

TEST(UserSettingsDefaultFile, LivesInTheConfigHome) {
    ScopedEnvironment config("XDG_CONFIG_HOME", "/srv/config");
    EXPECT_EQ(UserSettings::defaultFile(), fs::path("/srv/config/Veltrimora/settings.json"));
}

}  // namespace
}  // namespace veltrimora
