#include "VeltrimoraHub/command_line.hpp"

#include <string_view>

namespace veltrimora::CommandLine {

Request request(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") return Request::help;
        if (argument == "--version") return Request::version;
    }
    return Request::run;
}

std::optional<std::string> unknownArgument(const QStringList& arguments) {
    // The program takes no arguments of its own beyond those answered before the toolkit.
    if (arguments.size() < 2) return std::nullopt;
    return arguments.at(1).toStdString();
}

}  // namespace veltrimora::CommandLine
