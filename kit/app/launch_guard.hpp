#pragma once

// The launch guard: run once on the main thread before the event loop and before any window.
// It returns when this copy may go on, and ends the process with status 0 when another running
// copy takes over.

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/app/desktop_names.hpp"
#include "kit/app/running_applications.hpp"
#include "kit/app/show_window_notifier.hpp"
#include "kit/app/single_instance.hpp"

namespace veltrimora {

struct LaunchGuardOptions {
    // Without one the guard does nothing at all.
    std::optional<std::string> applicationIdentifier =
        std::string(DesktopNames::applicationIdentifier);
    std::filesystem::path lockFile = SingleInstance::lockURL();
    SingleInstance::Seconds timeout{2.0};
    std::chrono::milliseconds retryInterval{100};
    std::shared_ptr<ApplicationLister> applications = std::make_shared<ProcApplicationLister>();
    // Passes on the activation token that the desktop gave this launch.
    std::shared_ptr<ShowWindowNotifier> notifier = std::make_shared<SessionBusShowWindowNotifier>(
        std::chrono::milliseconds(2000),
        SessionBusShowWindowNotifier::activationTokenFromEnvironment());
    std::function<void(int)> exit = [](int status) { std::exit(status); };
};

// With the defaults: the lock in $XDG_DATA_HOME/Veltrimora, the copies from /proc, the request
// on the session bus.
void enforceSingleInstance(const LaunchGuardOptions& options = LaunchGuardOptions());

}  // namespace veltrimora
