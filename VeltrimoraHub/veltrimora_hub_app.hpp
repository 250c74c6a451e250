#pragma once

// The application itself: its delegate, the launch guard that runs before anything else, and its
// one scene, the tray icon whose panel shows the controller. Made after the QApplication, on the
// GUI thread.

#include <QObject>

#include <functional>
#include <memory>

#include "VeltrimoraHub/app_delegate.hpp"

class QTimer;

namespace veltrimora {

class HubTray;
class QuitSignals;

class VeltrimoraHubApp final {
  public:
    using LaunchGuard = std::function<void()>;

    // Creates the delegate, then runs the launch guard: a second copy hands over to the running
    // one and ends inside this constructor, before any window or controller exists.
    explicit VeltrimoraHubApp(LaunchGuard guard);
    VeltrimoraHubApp();
    ~VeltrimoraHubApp();
    VeltrimoraHubApp(const VeltrimoraHubApp&) = delete;
    VeltrimoraHubApp& operator=(const VeltrimoraHubApp&) = delete;

    AppDelegate& delegate() { return delegate_; }
    // The tray icon and its panel, once the scene is built.
    HubTray* tray() { return tray_.get(); }

    // Builds the scene, finishes the launch on the event loop's first turn and runs the loop
    // until the orderly quit lets the application end. The exit status: 0.
    int exec();

  private:
    void buildScene();

    AppDelegate delegate_;
    // Shows the delegate's controller, so it is declared after the delegate and goes first.
    std::unique_ptr<HubTray> tray_;
    std::unique_ptr<QuitSignals> quitSignals_;
};

}  // namespace veltrimora
