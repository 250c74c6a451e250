#pragma once

// The hub supervisor's type. This header holds the pieces the supervisor needs before it can
// start the hub: the Python diagnosis and the developer-tools helpers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "kit/hub/spawned_process.hpp"

namespace veltrimora {

class HubProcess final {
public:
    // The verdict of the Python check.
    struct PythonStatus {
        enum class Case { ok, missingTools, licenseNotAccepted, broken };
        Case kind = Case::ok;
        std::int32_t status = 0;  // broken only: the exit status, -1 when it did not run or answer
        std::string detail;       // broken only: the first line of its error output, or empty

        static PythonStatus ok() { return {Case::ok, 0, {}}; }
        static PythonStatus missingTools() { return {Case::missingTools, 0, {}}; }
        static PythonStatus licenseNotAccepted() { return {Case::licenseNotAccepted, 0, {}}; }
        static PythonStatus broken(std::int32_t status, std::string detail) {
            return {Case::broken, status, std::move(detail)};
        }
        friend bool operator==(const PythonStatus&, const PythonStatus&) = default;
    };

    // Whether the developer tools that a platform's interpreter launcher needs are installed.
    // Linux has no such launcher: its probe is empty and never consulted.
    using ToolsProbe = std::function<bool()>;
    static ToolsProbe platformToolsProbe();

    static constexpr const char* systemPython = "/usr/bin/python3";
    static constexpr const char* notRunningDetail = "起こせない・答えない";
    static constexpr std::size_t detailCharacters = 200;

    // Runs the interpreter with an empty program in exactly the given environment and sorts
    // the outcome. The tools probe runs first, and only for the system interpreter. Blocks.
    static PythonStatus checkPython(const std::filesystem::path& python,
                                    const Environment& environment, Seconds timeout,
                                    const ToolsProbe& toolsProbe = platformToolsProbe());

    // The probe's answer; true where there is no probe, since nothing is then missing.
    static bool hasDeveloperTools();
    // Starts the platform's developer-tools installer without waiting; nothing on Linux.
    static void installDeveloperTools();

    // The detail of a broken interpreter: the first line of its error output that is not blank,
    // trimmed of horizontal space and cut to 200 characters.
    static std::string pythonDetail(const std::string& standardError);
};

}  // namespace veltrimora
