#include "VeltrimoraHub/command_line.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace veltrimora::CommandLine {
namespace {

// The toolkit's own options, as its application classes and its X11 platform take them; the
// toolkit also takes each of them with two dashes.
constexpr std::array<std::string_view, 16> toolkitOptionsWithValue = {"-platform",
                                                                      "-platformpluginpath",
                                                                      "-platformtheme",
                                                                      "-plugin",
                                                                      "-qwindowgeometry",
                                                                      "-qwindowicon",
                                                                      "-qwindowtitle",
                                                                      "-geometry",
                                                                      "-title",
                                                                      "-icon",
                                                                      "-session",
                                                                      "-style",
                                                                      "-stylesheet",
                                                                      "-display",
                                                                      "-name",
                                                                      "-visual"};
constexpr std::array<std::string_view, 5> toolkitFlags = {"-reverse", "-testability",
                                                          "-widgetcount", "-nograb", "-dograb"};
// Taken with their value after "=".
constexpr std::array<std::string_view, 3> toolkitJoined = {
    "-style=", "-stylesheet=", "-qmljsdebugger="};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& options, std::string_view argument) {
    return std::find(options.begin(), options.end(), argument) != options.end();
}

}  // namespace

const char* usage(Desktop desktop) {
    switch (desktop) {
        case Desktop::tray:
            break;
        case Desktop::noTray:
            return usageWithoutTray;
        case Desktop::noDisplay:
            return usageWithoutDisplay;
    }
    return usageText;
}

Reading read(int argc, const char* const* argv) {
    Reading reading;
    std::optional<std::string> unknown;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            if (reading.request == Request::run) reading.request = Request::help;
            continue;
        }
        if (argument == "--version") {
            if (reading.request == Request::run) reading.request = Request::version;
            continue;
        }
        std::string_view option = argument;
        if (option.starts_with("--")) option.remove_prefix(1);
        if (among(toolkitOptionsWithValue, option) && i + 1 < argc) {
            ++i;
            continue;
        }
        if (among(toolkitFlags, option)) continue;
        if (std::any_of(toolkitJoined.begin(), toolkitJoined.end(),
                        [&](std::string_view joined) { return option.starts_with(joined); }))
            continue;
        if (!unknown) unknown = std::string(argument);
    }
    // A run leaves the rest to the toolkit, which knows its own options best: what it does not
    // take is refused once it has started (unknownArgument).
    if (reading.request != Request::run && unknown) return Reading{Request::refuse, *unknown};
    return reading;
}

std::optional<std::string> unknownArgument(const QStringList& arguments) {
    // The program takes no arguments of its own beyond those answered before the toolkit.
    if (arguments.size() < 2) return std::nullopt;
    return arguments.at(1).toStdString();
}

}  // namespace veltrimora::CommandLine
