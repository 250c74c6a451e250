/*
 * Decides when the login item is registered, leaving the desktop's mechanism to the backend and
 * the memory of past decisions to the user settings. The one-time default and the user's switch
 * share one settings key, and both record it before they touch the backend. That order lets the
 * default act at most once, even when registering fails.
 */
#include "kit/app/login_item.hpp"

#include "kit/app/autostart_login_item.hpp"
#include "kit/app/desktop_names.hpp"
#include "kit/support/xdg_paths.hpp"

namespace veltrimora {

namespace fs = std::filesystem;

LoginItemController::LoginItemController(std::shared_ptr<LoginItemBackend> backend,
                                         std::shared_ptr<UserSettings> defaults,
                                         bool autoRegisterAllowed)
    : backend_(std::move(backend)),
      defaults_(std::move(defaults)),
      autoRegisterAllowed_(autoRegisterAllowed) {}

bool LoginItemController::isInApplicationsFolder(const fs::path& executable, const fs::path& home) {
    // Resolving the dots first keeps /usr/../tmp/app from passing as a path below /usr/.
    const std::string path = executable.lexically_normal().string();
    if (!executable.is_absolute()) return false;
    for (std::string_view prefix : DesktopNames::installedPrefixes) {
        if (path.starts_with(prefix)) return true;
    }
    if (!home.is_absolute()) return false;
    std::string homePrefix = home.lexically_normal().string();
    // Without the slash, home /home/me and the prefix .local/ would join to /home/me.local/.
    if (!homePrefix.ends_with('/')) homePrefix += '/';
    return path.starts_with(homePrefix + std::string(DesktopNames::installedHomePrefix));
}

bool LoginItemController::isInApplicationsFolder() {
    std::error_code error;
    fs::path home = fs::weakly_canonical(homeFolder(), error);
    if (error) home = homeFolder();
    return isInApplicationsFolder(runningExecutable(), home);
}

bool LoginItemController::applyDefaultIfNeeded() {
    // Tested before the key is written, so a copy that may not register does not use up the
    // default.
    if (!autoRegisterAllowed_) return false;
    if (defaults_->boolValue(defaultAppliedKey).value_or(false)) return false;
    try {
        defaults_->setValue(defaultAppliedKey, true);
    } catch (const std::exception&) {
        // Unrecorded, the default would act again at every launch.
        return false;
    }
    // The key is recorded by now, so an item found enabled uses up the default too, and switching
    // it off later is not undone at the next launch.
    if (backend_->status() == LoginItemStatus::enabled) return false;
    try {
        backend_->registerItem();
    } catch (const std::exception&) {
        // The key stays set: no second attempt.
    }
    return true;
}

void LoginItemController::setEnabled(bool on) {
    // Recorded first, so that a later default does not undo the user's choice.
    defaults_->setValue(defaultAppliedKey, true);
    const LoginItemStatus current = backend_->status();
    // Only the state already reached is skipped. With requiresApproval or notFound the backend is
    // called in both directions, to register for on and to unregister for off.
    if (on && current != LoginItemStatus::enabled) {
        backend_->registerItem();
    } else if (!on && current != LoginItemStatus::notRegistered) {
        backend_->unregisterItem();
    }
}

bool LoginItemController::isEnabled() const {
    const LoginItemStatus current = status();
    return current == LoginItemStatus::enabled || current == LoginItemStatus::requiresApproval;
}

}  // namespace veltrimora
