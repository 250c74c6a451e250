#include "VeltrimoraHub/veltrimora_hub_app.hpp"

#include <string.h>

#include <QApplication>
#include <QSystemTrayIcon>
#include <QTimer>

#include "VeltrimoraHub/app_log.hpp"
#include "VeltrimoraHub/hub_tray.hpp"
#include "VeltrimoraHub/quit_signals.hpp"
#include "kit/app/launch_guard.hpp"

namespace veltrimora {

VeltrimoraHubApp::VeltrimoraHubApp() : VeltrimoraHubApp([] { enforceSingleInstance(); }) {}

VeltrimoraHubApp::VeltrimoraHubApp(LaunchGuard guard) {
    guard();
}

VeltrimoraHubApp::~VeltrimoraHubApp() = default;

int VeltrimoraHubApp::exec() {
    // Ctrl+C in a terminal, a closed terminal and the session's SIGTERM take the same way out as
    // the quit button.
    quitSignals_ = std::make_unique<QuitSignals>();
    QObject::connect(quitSignals_.get(), &QuitSignals::received, &delegate_, [this](int number) {
        if (!delegate_.terminating()) qCInfo(appLog, "stopping on SIG%s", sigabbrev_np(number));
        delegate_.requestQuit();
    });
    QObject::connect(&delegate_, &AppDelegate::mayTerminate, qApp, &QCoreApplication::quit,
                     Qt::QueuedConnection);

    buildScene();
    QTimer::singleShot(0, &delegate_, &AppDelegate::applicationDidFinishLaunching);
    QApplication::exec();
    return 0;
}

void VeltrimoraHubApp::buildScene() {
    // The scene reads the delegate's controller first, so the runtime starts here; the panel's
    // guide button opens the same window that the first launch shows.
    tray_ = std::make_unique<HubTray>(
        delegate_.hub(),
        HubTray::Actions{[this] { delegate_.showWelcome(); }, [this] { delegate_.requestQuit(); }});
    // Without a tray (a desktop without a StatusNotifier host, or no display at all) the same
    // panel opens in a window of its own, at launch and at every later launch.
    // A tray host that comes later (the panel started after the application, as at login) gets
    // the icon; a window that stood in stays open until its user closes it.
    QObject::connect(tray_.get(), &HubTray::trayAppeared, &delegate_, [this] {
        qCInfo(appLog, "a tray appeared: the icon is in it now");
        delegate_.setStandsInForTray(false);
    });
    if (!tray_->show()) {
        // Without a display no window is seen, so the line says how to stop instead.
        if (delegate_.showsOnDisplay())
            qCInfo(appLog, "this desktop shows no tray: the panel opens in a window of its own");
        else
            qCInfo(appLog, "no display: nothing is shown; stop it with Ctrl+C or SIGTERM");
        delegate_.setStandsInForTray(
            true, [this](const QString& activationToken) { tray_->showStandIn(activationToken); });
    }
}

}  // namespace veltrimora
