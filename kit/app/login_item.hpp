#pragma once

// Opening the application at login: a one-time default for an installed copy, and the user's
// switch. The desktop's own mechanism sits behind LoginItemBackend.

#include <filesystem>
#include <memory>
#include <string_view>

#include "kit/support/user_settings.hpp"

namespace veltrimora {

enum class LoginItemStatus { enabled, requiresApproval, notRegistered, notFound };

class LoginItemBackend {
  public:
    virtual ~LoginItemBackend() = default;
    virtual LoginItemStatus status() const = 0;
    // (`register` is a keyword in C++.) Both throw the mechanism's error, a std::exception
    // whose what() is shown to the user.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

class LoginItemController final {
  public:
    // Set once the default has been applied or the user has switched the item; after that the
    // default never acts again for this user.
    static constexpr std::string_view defaultAppliedKey = "loginItemDefaultApplied";

    LoginItemController(std::shared_ptr<LoginItemBackend> backend,
                        std::shared_ptr<UserSettings> defaults, bool autoRegisterAllowed);

    // Whether the executable is an installed copy: below /usr/, /opt/ or the home folder's
    // .local/, after "." and ".." are resolved. A copy run from a build folder is not.
    static bool isInApplicationsFolder(const std::filesystem::path& executable,
                                       const std::filesystem::path& home);
    // The same for the running executable and the user's home folder, links resolved.
    static bool isInApplicationsFolder();

    // Registers the item once for an installed copy, unless it is already on. True when it
    // tried to register; a failure is ignored and not tried again.
    bool applyDefaultIfNeeded();

    // The user's switch. Throws the backend's error, or the settings file's when the choice
    // cannot be recorded (then nothing is switched).
    void setEnabled(bool on);

    LoginItemStatus status() const { return backend_->status(); }
    bool isEnabled() const;
    LoginItemBackend& backend() const { return *backend_; }

  private:
    const std::shared_ptr<LoginItemBackend> backend_;
    const std::shared_ptr<UserSettings> defaults_;
    const bool autoRegisterAllowed_;
};

}  // namespace veltrimora
