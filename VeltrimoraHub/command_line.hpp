#pragma once

// The program's own options. --help, -h and --version answer before the toolkit starts, so they
// need no display and start nothing; anything else the toolkit does not take (its -platform,
// -style, -display and the like) is refused with the usage, wherever it stands: an answer never
// hides an argument the program does not understand.

#include <QStringList>

#include <optional>
#include <string>

namespace veltrimora::CommandLine {

inline constexpr const char* usageText =
    "usage: veltrimora-hub [Qt options such as -platform NAME]\n"
    "       veltrimora-hub --help | --version\n"
    "NAVELIX Hub keeps the local hub program running and lets the paired phones reach it, on\n"
    "the local network or through the relay. It lives in the panel's tray and runs until it is\n"
    "quit from its panel, with Ctrl+C or SIGTERM; starting it again shows the running copy's\n"
    "guide window.\n"
    "  --help, -h   this text\n"
    "  --version    the version\n"
    "Qt's own options (-platform, -style, -display, ...) go to Qt.\n";

// What --help says of where the application lives depends on the desktop it is asked on.
enum class Desktop {
    tray,       // the icon goes into the panel's tray
    noTray,     // a display without a tray: the panel opens in a window of its own
    noDisplay,  // nothing is shown at all
};

inline constexpr const char* usageWithoutTray =
    "usage: veltrimora-hub [Qt options such as -platform NAME]\n"
    "       veltrimora-hub --help | --version\n"
    "NAVELIX Hub keeps the local hub program running and lets the paired phones reach it, on\n"
    "the local network or through the relay. This desktop has no tray: its panel opens in a\n"
    "window of its own, and closing the window leaves it running until it is quit from that\n"
    "window, with Ctrl+C or SIGTERM; starting it again shows the running copy's panel window.\n"
    "  --help, -h   this text\n"
    "  --version    the version\n"
    "Qt's own options (-platform, -style, -display, ...) go to Qt.\n";

inline constexpr const char* usageWithoutDisplay =
    "usage: veltrimora-hub [Qt options such as -platform NAME]\n"
    "       veltrimora-hub --help | --version\n"
    "NAVELIX Hub keeps the local hub program running and lets the paired phones reach it, on\n"
    "the local network or through the relay. Without a display it shows no window and runs\n"
    "until it is stopped with Ctrl+C or SIGTERM.\n"
    "  --help, -h   this text\n"
    "  --version    the version\n"
    "Qt's own options (-platform, -style, -display, ...) go to Qt.\n";

// The usage for the desktop: `usageText` where there is a tray.
const char* usage(Desktop desktop);

enum class Request { run, help, version, refuse };

struct Reading {
    Request request = Request::run;
    // With refuse: the first argument that is neither the program's nor the toolkit's.
    std::string unknown;
};

// What the arguments ask for (argv[0] is the program): the first of --help, -h and --version,
// unless an argument is neither one of the program's options nor one of the toolkit's (with its
// value), which refuses; run otherwise.
Reading read(int argc, const char* const* argv);

// The arguments left once the toolkit took its own (the program first): the first one the
// program does not know, or nothing.
std::optional<std::string> unknownArgument(const QStringList& arguments);

}  // namespace veltrimora::CommandLine
