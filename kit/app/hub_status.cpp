/*
 * Turns the phases of the relay and the hub into status texts and builds the status file's object.
 * Both comparisonText and file start from members, and only file adds the time, so a new time
 * alone does not change the comparison text. The hub's trouble has two sources, its own phase and
 * a port finding passed in beside it; the two-argument hubProblemText picks between them.
 */
#include "kit/app/hub_status.hpp"

#include "kit/app/state_files.hpp"

namespace veltrimora {

nlohmann::json HubStatus::members() const {
    return {
        {"version", version},
        {"hubId", hubId},
        {"listening", listening},
        {"relay", relay},
        {"hub", hub},
        {"hubProblem", hubProblem},
        {"pairedDevices", pairedDevices},
        {"pairing", pairing},
        {"notice", notice},
        {"error", error},
    };
}

std::string HubStatus::comparisonText() const {
    // The object keeps its keys sorted; text that is not UTF-8 still compares byte by byte.
    return members().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json HubStatus::file(std::chrono::system_clock::time_point updatedAt) const {
    nlohmann::json object = members();
    object["updatedAt"] = StateFiles::internetDateTime(updatedAt);
    return object;
}

std::string statusVersion(std::string_view buildVersion) {
    return buildVersion.empty() ? "?" : std::string(buildVersion);
}

std::string relayPhaseText(const RelayClient::Phase& phase) {
    using Kind = RelayClient::Phase::Kind;
    switch (phase.kind) {
        case Kind::stopped:
            return "stopped";
        case Kind::connecting:
            return "connecting";
        case Kind::connected:
            return "connected";
        case Kind::waiting:
            return "waiting(until: " + StateFiles::dateDescription(phase.until) +
                   ", replaced: " + (phase.replaced ? "true" : "false") + ")";
    }
    // Reached only when kind holds none of the values listed above.
    return "stopped";
}

std::optional<std::string> hubProblemText(const HubProcess::Phase& phase) {
    using Case = HubProcess::Phase::Case;
    switch (phase.kind) {
        case Case::gaveUp:
            // Without a recorded last exit the result is an empty text, which is still a present
            // value and not the nullopt of a phase without trouble.
            return phase.last ? phase.last->message() : std::string();
        case Case::failed:
            return phase.message;
        case Case::needsPython:
            return std::string(needsPythonText);
        case Case::needsLicense:
            return std::string(needsLicenseText);
        case Case::running:
        case Case::restarting:
        case Case::idle:
        case Case::starting:
        case Case::stopped:
            return std::nullopt;
    }
    return std::nullopt;
}

std::string otherUserPortText(int port) {
    using Reason = HubProcess::ExitInfo::Reason;
    // This record describes no real exit; it is built so that message() words the sentence.
    return HubProcess::ExitInfo{0, false, Reason::portInUseByOtherUser(port), {}}.message();
}

bool showsOtherUserPort(const HubProcess::Phase& phase, std::optional<int> otherUserPort) {
    using Case = HubProcess::Phase::Case;
    if (!otherUserPort) return false;
    switch (phase.kind) {
        case Case::running:
        case Case::idle:
        case Case::starting:
        case Case::stopped:
            return true;
        // While restarting, neither text is told: the finding is held back here, and
        // hubProblemText has none for this phase.
        case Case::restarting:
        case Case::gaveUp:
        case Case::failed:
        case Case::needsPython:
        case Case::needsLicense:
            return false;
    }
    return false;
}

std::optional<std::string> hubProblemText(const HubProcess::Phase& phase,
                                          std::optional<int> otherUserPort) {
    // A true answer implies that otherUserPort holds a value, which the dereference needs. With
    // port 8080 found, a running hub gives the port sentence, while a failed one keeps its phase's
    // own message.
    if (showsOtherUserPort(phase, otherUserPort)) return otherUserPortText(*otherUserPort);
    return hubProblemText(phase);
}

}  // namespace veltrimora
