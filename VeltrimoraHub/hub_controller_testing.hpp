#pragma once

// For tests and screenshots only: puts a controller into a chosen published state without a
// runtime behind it (devices, a waiting relay, a hub given up with its output, an offer...).
// The application never calls it.

#include "VeltrimoraHub/hub_controller.hpp"

namespace veltrimora {

struct HubControllerTesting {
    // Replaces every published field by the given one, each announcing itself only when it
    // changed, as the controller's own writes do.
    static void apply(HubController& hub, const HubController::Published& state);
    // The runtime's reports, applied as the controller applies them on the GUI thread.
    static void setDevices(HubController& hub, const HubController::DeviceList& devices);
    static void setRelayPhase(HubController& hub, const RelayClient::Phase& phase);
    static void setHubPhase(HubController& hub, const HubProcess::Phase& phase);
};

}  // namespace veltrimora
