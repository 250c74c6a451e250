/*
 * Judges whether a Python interpreter is usable by running it once on an empty program.
 * checkPython sorts the launch result, exit status and error output into a PythonStatus, and
 * pythonDetail condenses that error output for the broken verdict. The platform probe is empty
 * here, so by default missing tools are recognised only from the error text.
 */
#include <string_view>

#include "kit/hub/child_process.hpp"
#include "kit/hub/hub_process.hpp"
#include "kit/support/unicode_text.hpp"

namespace veltrimora {
namespace {

// The interpreter launcher's own messages when the developer tools are missing.
constexpr std::string_view missingToolsMessages[] = {"invalid active developer path",
                                                     "No developer tools were found"};

// EX_UNAVAILABLE: the launcher's answer while the tools' licence is not accepted.
constexpr std::int32_t licenseExitStatus = 69;

}  // namespace

HubProcess::ToolsProbe HubProcess::platformToolsProbe() {
    return {};
}

bool HubProcess::hasDeveloperTools() {
    ToolsProbe probe = platformToolsProbe();
    return !probe || probe();
}

void HubProcess::installDeveloperTools() {}

HubProcess::PythonStatus HubProcess::checkPython(const std::filesystem::path& python,
                                                 const Environment& environment, Seconds timeout,
                                                 const ToolsProbe& toolsProbe) {
    // An empty probe must be tested first, since calling an empty std::function throws.
    if (toolsProbe && python == systemPython && !toolsProbe()) return PythonStatus::missingTools();

    std::optional<ChildProcess::RunResult> run =
        ChildProcess::run(python, {"-c", ""}, environment, timeout);
    if (!run) return PythonStatus::broken(-1, notRunningDetail);
    if (!run->signaled && run->status == licenseExitStatus)
        return PythonStatus::licenseNotAccepted();
    if (!run->signaled && run->status == 0) return PythonStatus::ok();
    // Only unsuccessful runs get here, so one that exits 0 is ok even if it printed such a
    // message.
    for (std::string_view message : missingToolsMessages) {
        if (run->standardError.find(message) != std::string::npos) {
            return PythonStatus::missingTools();
        }
    }
    return PythonStatus::broken(run->status, pythonDetail(run->standardError));
}

std::string HubProcess::pythonDetail(const std::string& standardError) {
    std::string_view rest = standardError;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // Without a further newline the rest must become empty to end the loop: npos + 1 wraps to
        // 0 and would yield the same line again. For "\n  \nboom\nmore" two blank lines are
        // skipped and "boom" is returned.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        std::string trimmed = UnicodeText::trimHorizontalSpace(line);
        if (!trimmed.empty()) return UnicodeText::prefixCharacters(trimmed, detailCharacters);
    }
    return {};
}

}  // namespace veltrimora
