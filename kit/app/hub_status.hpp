#pragma once

// What "status.json" tells other programs of the user: a summary of what the menu shows, in
// ten members, plus the time of the last change. The file is rewritten only when one of the ten
// changed, which the comparison text tells.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/hub/hub_process.hpp"
#include "kit/reach/relay_client.hpp"

namespace veltrimora {

struct HubStatus {
    std::string version;  // the application's version, "?" when the build names none
    std::string hubId;    // empty before a successful start
    bool listening = false;
    std::string relay;       // relayPhaseText of the relay's phase
    std::string hub;         // the hub phase's case name
    std::string hubProblem;  // "" when none
    std::int64_t pairedDevices = 0;
    bool pairing = false;  // a pairing is on offer
    std::string notice;    // "" when none
    std::string error;     // the error board's summary, "" when none

    // The ten members under their keys.
    nlohmann::json members() const;
    // The members sorted by key as one line of compact JSON: equal exactly when the members are.
    std::string comparisonText() const;
    // The file's object: the ten members and "updatedAt".
    nlohmann::json file(std::chrono::system_clock::time_point updatedAt) const;

    friend bool operator==(const HubStatus&, const HubStatus&) = default;
};

// The version as the file names it: the text, or "?" when it is empty.
std::string statusVersion(std::string_view buildVersion);

// "stopped", "connecting", "connected", or for a wait
// "waiting(until: 2025-03-01 09:30:00 +0000, replaced: false)".
std::string relayPhaseText(const RelayClient::Phase& phase);

// The user text of the hub's trouble in that phase; none while it runs, starts or rests.
std::optional<std::string> hubProblemText(const HubProcess::Phase& phase);

// The hub client may find another user's program on the hub's port while the supervisor sees
// nothing wrong (a hub that runs by itself, a port changed under a running hub). Its finding
// is told in the supervisor's own sentence for that case, wherever the phase has no trouble of
// its own to tell: while the hub runs, starts, has not been started or was stopped.
std::string otherUserPortText(int port);
bool showsOtherUserPort(const HubProcess::Phase& phase, std::optional<int> otherUserPort);
// hubProblemText, or the finding where it is shown.
std::optional<std::string> hubProblemText(const HubProcess::Phase& phase,
                                          std::optional<int> otherUserPort);

// The developer-tools texts, shown only in states that a Linux machine never reaches.
inline constexpr std::string_view needsPythonText =
    "Python（Xcode のコマンドラインツール）が要ります";
inline constexpr std::string_view needsLicenseText =
    "Xcode の使用許諾への同意が要ります（ターミナルで sudo xcodebuild -license accept）";

}  // namespace veltrimora
