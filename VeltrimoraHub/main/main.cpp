// veltrimora-hub: the tray application. It keeps the hub program running and serves the paired
// phones until the user quits it (the panel's quit button, Ctrl+Q, SIGINT, SIGTERM, SIGHUP or
// SIGQUIT).
//
// Without a display it runs on Qt's offscreen platform: the hub side, the state files and
// "pairing_request" work the same.

#include <QApplication>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "VeltrimoraHub/application_info.hpp"
#include "VeltrimoraHub/command_line.hpp"
#include "VeltrimoraHub/display_platform.hpp"
#include "VeltrimoraHub/tray_host.hpp"
#include "VeltrimoraHub/veltrimora_hub_app.hpp"
#include "kit/app/desktop_names.hpp"
#include "kit/support/descriptor_limit.hpp"

using namespace veltrimora;

namespace {

// Where the application would live if it ran now, for --help: asked of the session bus and the X
// display without starting the toolkit, which would need the display.
CommandLine::Desktop helpDesktop(int argc, char** argv) {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (DisplayPlatform::needsOffscreen([](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        }) ||
        platform.startsWith("offscreen") || platform.startsWith("minimal"))
        return CommandLine::Desktop::noDisplay;
    // The session bus wants an application object; this one opens no display.
    QCoreApplication core(argc, argv);
    return TrayHost::presentWithoutToolkit() ? CommandLine::Desktop::tray
                                             : CommandLine::Desktop::noTray;
}

int refuse(const std::string& argument) {
    std::fprintf(stderr, "veltrimora-hub: unknown option: %s\n%s", argument.c_str(),
                 CommandLine::usageText);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before anything starts: no display, no lock, no hub.
    const CommandLine::Reading reading = CommandLine::read(argc, argv);
    switch (reading.request) {
        case CommandLine::Request::help:
            std::fputs(CommandLine::usage(helpDesktop(argc, argv)), stdout);
            return 0;
        case CommandLine::Request::version:
            std::printf("veltrimora-hub %s\n", ApplicationInfo::version);
            return 0;
        case CommandLine::Request::refuse:
            return refuse(reading.unknown);
        case CommandLine::Request::run:
            break;
    }

    // Every phone connection and every hub stream holds a descriptor; the session's usual soft
    // limit of 1024 is far below what the hard limit allows.
    DescriptorLimit::raiseToHard();
    DisplayPlatform::chooseOffscreenWithoutDisplay();

    // The toolkit first: the launch guard's show-window request and the platform need it, and it
    // makes no window.
    QApplication app(argc, argv);
    // The toolkit took its own options out of the arguments; anything left is not ours either.
    if (const auto unknown = CommandLine::unknownArgument(QCoreApplication::arguments()))
        return refuse(*unknown);
    QApplication::setApplicationName(QString::fromUtf8(ApplicationInfo::displayName));
    QApplication::setApplicationDisplayName(QString::fromUtf8(ApplicationInfo::displayName));
    QApplication::setApplicationVersion(QString::fromUtf8(ApplicationInfo::version));
    const std::string_view identifier = DesktopNames::applicationIdentifier;
    QGuiApplication::setDesktopFileName(
        QString::fromUtf8(identifier.data(), static_cast<qsizetype>(identifier.size())));
    // The application lives in the tray: closing its window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    try {
        VeltrimoraHubApp hubApp;
        return hubApp.exec();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "veltrimora-hub: %s\n", error.what());
        return 1;
    }
}
