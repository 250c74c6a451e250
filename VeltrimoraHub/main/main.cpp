// veltrimora-hub: the tray application. It keeps the hub program running and serves the paired
// phones until the user quits it (the panel's quit button, Ctrl+Q, SIGINT or SIGTERM).
//
// Without a display it runs on Qt's offscreen platform: the hub side, the state files and
// "pairing_request" work the same.

#include <string.h>

#include <QApplication>
#include <QObject>
#include <QString>

#include "VeltrimoraHub/app_log.hpp"
#include "VeltrimoraHub/application_info.hpp"
#include "VeltrimoraHub/display_platform.hpp"
#include "VeltrimoraHub/orderly_quit.hpp"
#include "VeltrimoraHub/quit_signals.hpp"
#include "VeltrimoraHub/show_window_listener.hpp"
#include "kit/app/desktop_names.hpp"
#include "kit/app/launch_guard.hpp"

using namespace veltrimora;

int main(int argc, char** argv) {
    DisplayPlatform::chooseOffscreenWithoutDisplay();

    // The toolkit first: the show-window request of the launch guard and the platform need it,
    // and it makes no window.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(ApplicationInfo::displayName));
    QApplication::setApplicationDisplayName(QString::fromUtf8(ApplicationInfo::displayName));
    QApplication::setApplicationVersion(QString::fromUtf8(ApplicationInfo::version));
    const std::string_view identifier = DesktopNames::applicationIdentifier;
    QGuiApplication::setDesktopFileName(
        QString::fromUtf8(identifier.data(), static_cast<qsizetype>(identifier.size())));
    // The application lives in the tray: closing its window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    // Before any window or controller: a second copy hands over to the running one and ends here.
    enforceSingleInstance();

    OrderlyQuit quit([] { return OrderlyQuit::StopOperation(); });
    QObject::connect(&quit, &OrderlyQuit::mayTerminate, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    QuitSignals quitSignals;
    QObject::connect(&quitSignals, &QuitSignals::received, &quit, [&quit](int number) {
        qCInfo(appLog, "stopping on SIG%s", sigabbrev_np(number));
        quit.requestQuit();
    });
    ShowWindowListener showWindow;
    QObject::connect(&showWindow, &ShowWindowListener::showWindowRequested, &app,
                     [] { qCInfo(appLog, "another launch asked for the window"); });

    return QApplication::exec();
}
