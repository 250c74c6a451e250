#include "kit/support/xdg_paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrimora {
namespace {

// Sets the variables for one test and puts the old values back.
class EnvironmentTest : public ::testing::Test {
protected:
    void set(const char* name, const char* value) {
        const char* old = ::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(EnvironmentTest, AbsoluteVariablesWin) {
    set("HOME", "/home/someone");
    set("XDG_DATA_HOME", "/data");
    set("XDG_CONFIG_HOME", "/conf");
    EXPECT_EQ(xdgDataHome(), "/data");
    EXPECT_EQ(xdgConfigHome(), "/conf");
}

TEST_F(EnvironmentTest, MissingEmptyOrRelativeVariablesFallBackBelowHome) {
    set("HOME", "/home/someone");
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/share"}) {
        set("XDG_DATA_HOME", value);
        set("XDG_CONFIG_HOME", value);
        EXPECT_EQ(xdgDataHome(), "/home/someone/.local/share");
        EXPECT_EQ(xdgConfigHome(), "/home/someone/.config");
    }
}

TEST_F(EnvironmentTest, WithoutHomeTheUserEntryNamesTheFolder) {
    set("HOME", nullptr);
    set("XDG_DATA_HOME", nullptr);
    passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr) GTEST_SKIP() << "this user has no password entry";
    EXPECT_EQ(xdgDataHome(), std::filesystem::path(entry->pw_dir) / ".local/share");
}

}  // namespace
}  // namespace veltrimora
