/*
 * Checks the controller that switches the start at login on and off, and the rule for which
 * program locations count as installed. A fake backend records the calls and can refuse them,
 * while real settings in a temporary folder hold the key loginItemDefaultApplied. That key links
 * the two ways in: applyDefaultIfNeeded acts only while it is not true, and setEnabled sets it as
 * well. The controller writes the key before it calls the backend, and several tests depend on
 * that order.
 */
#include "kit/app/login_item.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app_test_support.hpp"

namespace veltrimora {
namespace {

using testing::TempFolder;

// The login-item service as the controller sees it, including the approval state that a desktop
// with an approval step would report.
class FakeBackend final : public LoginItemBackend {
  public:
    explicit FakeBackend(LoginItemStatus status) : status_(status) {}
    LoginItemStatus status() const override { return status_; }
    void registerItem() override {
        // Recorded before the failure, so a refused attempt still counts as a call. The status
        // changes only on success.
        calls.push_back("register");
        if (fail) throw std::runtime_error("refused");
        status_ = LoginItemStatus::enabled;
    }
    void unregisterItem() override {
        calls.push_back("unregister");
        if (fail) throw std::runtime_error("refused");
        status_ = LoginItemStatus::notRegistered;
    }
    std::vector<std::string> calls;
    bool fail = false;

  private:
    LoginItemStatus status_;
};

struct Fixture {
    TempFolder temp;
    // Declared after temp because its initialiser uses temp.path(), and members are initialised in
    // the order of declaration.
    std::shared_ptr<UserSettings> settings =
        std::make_shared<UserSettings>(temp.path() / "Veltrimora" / "settings.json");
    // Gives nullopt while the key was never written, which the cases tell apart from a stored
    // false.
    std::optional<bool> applied() const { return settings->boolValue("loginItemDefaultApplied"); }
};

struct DefaultCase {
    const char* name;
    bool allowed;
    std::optional<bool> appliedBefore;
    LoginItemStatus status;
    bool registerFails;
    // The expected return value: whether registering was attempted, not whether it worked.
    // FailureIsIgnoredAndNotRetried expects true here.
    bool tried;
    std::vector<std::string> calls;
    std::optional<bool> appliedAfter;
};

class ApplyDefault : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(ApplyDefault, RegistersOnceForAnInstalledCopy) {
    const DefaultCase& c = GetParam();
    Fixture f;
    // Written only when the case asks for it, so that nullopt really means an absent key.
    if (c.appliedBefore) f.settings->setValue("loginItemDefaultApplied", *c.appliedBefore);
    auto backend = std::make_shared<FakeBackend>(c.status);
    backend->fail = c.registerFails;
    LoginItemController controller(backend, f.settings, c.allowed);
    EXPECT_EQ(controller.applyDefaultIfNeeded(), c.tried);
    EXPECT_EQ(backend->calls, c.calls);
    EXPECT_EQ(f.applied(), c.appliedAfter);
    // Whatever happened, a second launch does nothing more.
    backend->calls.clear();
    // For most cases the key now stops it. In NotInstalledLeavesTheKeyUnset the key is still
    // absent, and it is the allowed flag that keeps the controller from acting.
    EXPECT_FALSE(controller.applyDefaultIfNeeded());
    EXPECT_TRUE(backend->calls.empty());
}

using S = LoginItemStatus;
const std::vector<std::string> kRegister{"register"};

// An uninstalled copy leaves the key unset, so an installed one can still apply the default later.
// An item that is already enabled needs no call, but the key is set all the same. A refused
// registration sets the key too, so it is not tried again at each launch.
INSTANTIATE_TEST_SUITE_P(
    Launches, ApplyDefault,
    ::testing::Values(
        DefaultCase{"NotInstalledLeavesTheKeyUnset",
                    false,
                    std::nullopt,
                    S::notRegistered,
                    false,
                    false,
                    {},
                    std::nullopt},
        DefaultCase{"FirstRunRegisters", true, std::nullopt, S::notRegistered, false, true,
                    kRegister, true},
        DefaultCase{
            "AlreadyAppliedDoesNothing", true, true, S::notRegistered, false, false, {}, true},
        DefaultCase{"FalseCountsAsNotApplied", true, false, S::notFound, false, true, kRegister,
                    true},
        DefaultCase{
            "AlreadyEnabledOnlySetsTheKey", true, std::nullopt, S::enabled, false, false, {}, true},
        DefaultCase{"AwaitingApprovalRegistersAgain", true, std::nullopt, S::requiresApproval,
                    false, true, kRegister, true},
        DefaultCase{"FailureIsIgnoredAndNotRetried", true, std::nullopt, S::notRegistered, true,
                    true, kRegister, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct SwitchCase {
    const char* name;
    LoginItemStatus status;
    bool on;
    std::vector<std::string> calls;
};

class SetEnabled : public ::testing::TestWithParam<SwitchCase> {};

// Just two combinations make no call: on while enabled, and off while notRegistered.
TEST_P(SetEnabled, CallsTheBackendOnlyWhenTheStateDiffers) {
    const SwitchCase& c = GetParam();
    Fixture f;
    auto backend = std::make_shared<FakeBackend>(c.status);
    // The last argument is false, as for a copy that is not installed. It holds back the default
    // only, not the user's own switch.
    LoginItemController controller(backend, f.settings, false);
    controller.setEnabled(c.on);
    EXPECT_EQ(backend->calls, c.calls);
    // The user's choice is recorded, so the default never undoes it.
    EXPECT_EQ(f.applied(), true);
}

const std::vector<std::string> kUnregister{"unregister"};

// Awaiting approval counts as different from both wishes: on registers again, off unregisters. Off
// while notFound also unregisters, since only notRegistered is taken as already off.
INSTANTIATE_TEST_SUITE_P(
    Switches, SetEnabled,
    ::testing::Values(SwitchCase{"OnWhileEnabled", S::enabled, true, {}},
                      SwitchCase{"OnWhileAwaitingApproval", S::requiresApproval, true, kRegister},
                      SwitchCase{"OnWhileNotRegistered", S::notRegistered, true, kRegister},
                      SwitchCase{"OnWhileNotFound", S::notFound, true, kRegister},
                      SwitchCase{"OffWhileEnabled", S::enabled, false, kUnregister},
                      SwitchCase{"OffWhileAwaitingApproval", S::requiresApproval, false,
                                 kUnregister},
                      SwitchCase{"OffWhileNotFound", S::notFound, false, kUnregister},
                      SwitchCase{"OffWhileNotRegistered", S::notRegistered, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoginItemController, SwitchPassesTheBackendErrorOn) {
    Fixture f;
    auto backend = std::make_shared<FakeBackend>(S::notRegistered);
    backend->fail = true;
    LoginItemController controller(backend, f.settings, true);
    EXPECT_THROW(controller.setEnabled(true), std::runtime_error);
    // The key is set although the backend refused, because it was written before the call.
    EXPECT_EQ(f.applied(), true);
    // The user switched: the default stays out of it.
    EXPECT_FALSE(controller.applyDefaultIfNeeded());
}

TEST(LoginItemController, UnwritableSettingsSwitchNothing) {
    TempFolder temp;
    testing::writeText(temp.path() / "plain", "");
    // The parent of the settings file is a plain file, so every write fails.
    auto settings = std::make_shared<UserSettings>(temp.path() / "plain" / "settings.json");
    auto backend = std::make_shared<FakeBackend>(S::notRegistered);
    LoginItemController controller(backend, settings, true);
    // The default gives up quietly with false, whereas the user's switch below passes the error
    // on. In both, the failed write comes first and the backend is not called.
    EXPECT_FALSE(controller.applyDefaultIfNeeded());
    EXPECT_THROW(controller.setEnabled(true), std::system_error);
    EXPECT_TRUE(backend->calls.empty());
}

TEST(LoginItemController, OnMeansEnabledOrAwaitingApproval) {
    Fixture f;
    // Awaiting approval reads as on, because the user has asked for it, even though status still
    // reports the exact state.
    for (auto [status, on] : {std::pair{S::enabled, true}, std::pair{S::requiresApproval, true},
                              std::pair{S::notRegistered, false}, std::pair{S::notFound, false}}) {
        LoginItemController controller(std::make_shared<FakeBackend>(status), f.settings, false);
        EXPECT_EQ(controller.isEnabled(), on);
        EXPECT_EQ(controller.status(), status);
    }
}

struct PlaceCase {
    const char* path;
    bool installed;
};

class InstalledCopy : public ::testing::TestWithParam<PlaceCase> {};

// The home folder is fixed at /home/u, so only .local below that one counts, not the same folder
// of another user.
TEST_P(InstalledCopy, OnlyInstalledLocationsCount) {
    EXPECT_EQ(LoginItemController::isInApplicationsFolder(GetParam().path, "/home/u"),
              GetParam().installed)
        << GetParam().path;
}

// Dot-dot parts are resolved first: /usr/../tmp/veltrimora-hub is judged as /tmp/veltrimora-hub
// and does not count. Folders match by whole names from the root, which rules out /usrlocal,
// /home/u2 and /tmp/usr/bin. A relative path does not count either.
INSTANTIATE_TEST_SUITE_P(
    Places, InstalledCopy,
    ::testing::Values(PlaceCase{"/usr/bin/veltrimora-hub", true},
                      PlaceCase{"/usr/local/bin/veltrimora-hub", true},
                      PlaceCase{"/opt/navelix/bin/veltrimora-hub", true},
                      PlaceCase{"/home/u/.local/bin/veltrimora-hub", true},
                      PlaceCase{"/home/u/src/veltrimora/build/VeltrimoraHub/veltrimora-hub", false},
                      PlaceCase{"/home/u/Desktop/veltrimora-hub", false},
                      PlaceCase{"/usr/../tmp/veltrimora-hub", false},
                      PlaceCase{"/home/u/.local/../src/veltrimora-hub", false},
                      PlaceCase{"/tmp/usr/bin/veltrimora-hub", false},
                      PlaceCase{"/usrlocal/veltrimora-hub", false},
                      PlaceCase{"/home/u2/.local/bin/veltrimora-hub", false},
                      PlaceCase{"/home/other/.local/bin/veltrimora-hub", false},
                      PlaceCase{"usr/bin/veltrimora-hub", false}));

TEST(InstalledCopyHome, TrailingSlashOfTheHomeFolderDoesNotMatter) {
    EXPECT_TRUE(LoginItemController::isInApplicationsFolder("/home/u/.local/bin/x", "/home/u/"));
    // A home folder that is not absolute matches nothing, so the same program path no longer
    // counts as installed.
    EXPECT_FALSE(LoginItemController::isInApplicationsFolder("/home/u/.local/bin/x", "relative"));
}

}  // namespace
}  // namespace veltrimora
