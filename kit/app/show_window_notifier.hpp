#pragma once

// The request a second launch sends to the running copy: show your window. The running copy
// raises its own window when it hears it, since on Linux one process cannot bring another to
// the front.

#include <chrono>

namespace veltrimora {

class ShowWindowNotifier {
  public:
    virtual ~ShowWindowNotifier() = default;
    // Sends the request with no arguments and returns once it has left this process, so that the
    // caller may exit right after. True when it was sent.
    virtual bool post() = 0;
};

// A signal on the session bus: interface "jp.pildu.veltrimora.mac", member "showWindow", from
// the object path "/jp/pildu/veltrimora/mac" (DesktopNames). Without a session bus nothing is
// sent and nothing fails.
class SessionBusShowWindowNotifier final : public ShowWindowNotifier {
  public:
    // `busTimeout` limits each wait for the bus.
    explicit SessionBusShowWindowNotifier(
        std::chrono::milliseconds busTimeout = std::chrono::milliseconds(2000));
    bool post() override;

  private:
    const std::chrono::milliseconds busTimeout_;
};

}  // namespace veltrimora
