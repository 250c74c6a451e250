/*
 * Checks how the data and config folders follow from HOME and the two XDG variables. Each table
 * row becomes one test: it sets the environment through a scoped guard, asks both functions, and
 * the guard then restores what was there, so rows cannot affect each other.
 */
#include "kit/support/xdg_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace veltrimora {
namespace {

// Sets or clears environment variables for one test and puts them back afterwards.
class ScopedEnv {
  public:
    void set(const char* name, const char* value) {
        // Only the first change to a name is recorded; a second one would otherwise save the
        // test's own value as the original.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            // Copied at once, because a later setenv or unsetenv may invalidate the pointer from
            // getenv. An absent variable is kept apart from an empty one.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

struct XdgCase {
    const char* name;
    const char* dataHome;
    const char* configHome;
    const char* expectedData;
    const char* expectedConfig;
};
// GoogleTest finds this by argument lookup and prints the row's name in failures.
void PrintTo(const XdgCase& c, std::ostream* os) {
    *os << c.name;
}

class XdgPaths : public ::testing::TestWithParam<XdgCase> {};

TEST_P(XdgPaths, FollowTheBaseDirectoryRules) {
    ScopedEnv env;
    // A fixed HOME makes the fallback paths independent of the account running the test.
    env.set("HOME", "/home/someone");
    env.set("XDG_DATA_HOME", GetParam().dataHome);
    env.set("XDG_CONFIG_HOME", GetParam().configHome);
    EXPECT_EQ(xdgDataHome(), std::filesystem::path(GetParam().expectedData));
    EXPECT_EQ(xdgConfigHome(), std::filesystem::path(GetParam().expectedConfig));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XdgPaths,
    ::testing::Values(
        XdgCase{"Unset", nullptr, nullptr, "/home/someone/.local/share", "/home/someone/.config"},
        XdgCase{"Set", "/d", "/c", "/d", "/c"},
        XdgCase{"EmptyIsUnset", "", "", "/home/someone/.local/share", "/home/someone/.config"},
        XdgCase{"RelativeIsIgnored", "data", "conf", "/home/someone/.local/share",
                "/home/someone/.config"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrimora
