// The application installed as a user installs it: `cmake --install` into ~/.local. The desktop
// entry names an icon that the icon theme finds, and both the menu's entry and the autostart
// entry that the installed copy writes at its first run are valid desktop entries.

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "VeltrimoraHub/tests/process/app_harness.hpp"

namespace veltrimora::app_test {
namespace {

constexpr const char* validator = "/usr/bin/desktop-file-validate";
constexpr const char* entryName = "jp.pildu.veltrimora.mac.desktop";

std::string fileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of `key` in the entry's text, or nothing.
std::optional<std::string> entryValue(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    }
    return std::nullopt;
}

class Installed : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(validator))
            GTEST_SKIP() << "desktop-file-validate is missing (scripts/install-deps installs it)";
        const RunResult installed =
            system_test::run(VELTRIMORA_CMAKE_COMMAND,
                             {"--install", VELTRIMORA_BINARY_DIR, "--prefix", prefix().string()});
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    }

    fs::path prefix() const { return user_.home() / ".local"; }

    // desktop-file-validate's complaints, errors, warnings and hints alike; empty for a clean
    // entry.
    static std::string complaints(const fs::path& entry) {
        const RunResult checked = system_test::run(validator, {entry.string()});
        std::string said = checked.out + checked.err;
        if (checked.status != 0 && said.empty()) said = "status " + std::to_string(checked.status);
        return said;
    }

    AppUser user_;
};

TEST_F(Installed, TheMenusEntryIsValidAndItsIconIsInTheHicolorTheme) {
    const fs::path entry = prefix() / "share" / "applications" / entryName;
    EXPECT_EQ(complaints(entry), "");
    const std::string text = fileText(entry);
    EXPECT_EQ(entryValue(text, "TryExec"), (prefix() / "bin" / "veltrimora-hub").string());

    // An icon named without a path or an extension is looked up in the icon theme, hicolor
    // being every theme's fallback, under the data folder's icons, as SVG in its scalable folder.
    const auto icon = entryValue(text, "Icon");
    ASSERT_TRUE(icon) << text;
    const fs::path svg =
        prefix() / "share" / "icons" / "hicolor" / "scalable" / "apps" / (*icon + ".svg");
    ASSERT_TRUE(fs::is_regular_file(svg)) << svg;
    EXPECT_NE(fileText(svg).find("<svg"), std::string::npos);
    const fs::path theme = "/usr/share/icons/hicolor/index.theme";
    if (fs::exists(theme)) {
        const std::string index = fileText(theme);
        const auto section = index.find("[scalable/apps]");
        ASSERT_NE(section, std::string::npos) << "hicolor has no scalable/apps folder";
        EXPECT_EQ(entryValue(index.substr(section), "Type"), "Scalable");
    }
}

// The installed copy registers itself to start at login the first time it runs.
TEST_F(Installed, TheAutostartEntryOfTheInstalledCopyIsValid) {
    if (auto why = sessionUnavailable()) GTEST_SKIP() << *why;
    if (auto why = fixedPortsUnavailable()) GTEST_SKIP() << *why;
    auto app = user_.launch(prefix() / "bin" / "veltrimora-hub", {});
    const fs::path entry = user_.home() / "config" / "autostart" / entryName;
    const bool written = waitForFile(entry, true, guardDeadline());
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(guardDeadline()), 0) << app->errors();
    ASSERT_TRUE(written) << app->errors();
    EXPECT_EQ(complaints(entry), "");
    const std::string text = fileText(entry);
    EXPECT_EQ(entryValue(text, "Exec"),
              "\"" + (prefix() / "bin" / "veltrimora-hub").string() + "\"");
    EXPECT_EQ(entryValue(text, "Icon"),
              entryValue(fileText(prefix() / "share" / "applications" / entryName), "Icon"));
}

}  // namespace
}  // namespace veltrimora::app_test
