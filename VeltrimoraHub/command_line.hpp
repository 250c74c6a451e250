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
