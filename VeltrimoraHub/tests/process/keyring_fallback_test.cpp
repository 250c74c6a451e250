// The application on a session whose bus has no Secret Service at all (a tiling window manager or
// a minimal session): the hub key goes into a private file, and the hub id stays the same from
// one launch to the next.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "VeltrimoraHub/tests/process/app_harness.hpp"

namespace veltrimora::app_test {
namespace {

using namespace std::chrono_literals;

constexpr auto stopTime = 10s;

// A session bus of the test's own that knows no services: nothing owns the Secret Service's name
// and nothing can be started for it (no service folders), as on a desktop without a keyring.
class BareSessionBus {
  public:
    std::optional<std::string> start(const fs::path& folder) {
        const fs::path program = "/usr/bin/dbus-daemon";
        std::error_code error;
        if (!fs::exists(program, error)) return "dbus-daemon is missing (Debian package dbus)";
        const fs::path config = folder / "bare-session.conf";
        writeSessionBusConfig(config, folder / "bus");
        daemon_ = std::make_unique<Process>(
            program, std::vector<std::string>{"--config-file=" + config.string(), "--nofork",
                                              "--print-address=1"});
        const auto line = daemon_->nextLine();
        if (!line || line->empty()) return "dbus-daemon did not start: " + daemon_->errors();
        address_ = *line;
        return std::nullopt;
    }
    const std::string& address() const { return address_; }

  private:
    std::unique_ptr<Process> daemon_;
    std::string address_;
};

class WithoutKeyring : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = fixedPortsUnavailable()) GTEST_SKIP() << *why;
        if (auto why = bus_.start(user_.home())) GTEST_SKIP() << *why;
    }

    void TearDown() override {
        for (pid_t hub : processesWorkingIn(user_.hubFolder())) {
            ADD_FAILURE() << "a hub process (" << hub << ") outlived the application";
            ::kill(hub, SIGKILL);
        }
    }

    // One run of the application on the bare bus until it shows its hub id; the id, or nothing.
    std::optional<std::string> runOnce(std::string& log) {
        const fs::path status = user_.dataFolder() / "status.json";
        // A status file from an earlier run must not answer for this one.
        std::error_code ignored;
        fs::remove(status, ignored);
        auto app = user_.launch({{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}});
        const auto shown = waitForJSON(
            status,
            [](const Json& s) {
                return !s.value("hubId", std::string()).empty() || !s.value("error", "").empty();
            },
            guardDeadline());
        app->signal(SIGTERM);
        const auto exit = app->wait(Clock::now() + stopTime);
        log += app->errors();
        EXPECT_EQ(exit, 0) << log;
        if (!shown) return std::nullopt;
        EXPECT_EQ(shown->value("error", ""), "") << log;
        const std::string id = shown->value("hubId", std::string());
        if (id.empty()) return std::nullopt;
        return id;
    }

    AppUser user_;
    BareSessionBus bus_;
};

TEST_F(WithoutKeyring, TheHubKeyLivesInAPrivateFileAndKeepsTheHubId) {
    std::string log;
    const auto first = runOnce(log);
    ASSERT_TRUE(first) << log;

    const fs::path keyFile = user_.home() / "data" / "jp.pildu.veltrimora.mac" / "hub_identity_key";
    struct stat info {};
    ASSERT_EQ(::stat(keyFile.c_str(), &info), 0) << log;
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_size, 32);

    const auto second = runOnce(log);
    ASSERT_TRUE(second) << log;
    EXPECT_EQ(*second, *first);
}

}  // namespace
}  // namespace veltrimora::app_test
