#pragma once

// The request a second launch sends to the running copy: show your window. The running copy
// raises its own window when it hears it, since on Linux one process cannot bring another to
// the front.

#include <chrono>
#include <string>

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
//
// On Wayland a window may take the focus only with an activation token from the desktop, which
// it gives the program it launches (XDG_ACTIVATION_TOKEN): the signal then carries that token as
// its one string argument, for the running copy to raise its window with. Without one the signal
// has no argument.
class SessionBusShowWindowNotifier final : public ShowWindowNotifier {
  public:
    // `busTimeout` limits each wait for the bus.
    explicit SessionBusShowWindowNotifier(
        std::chrono::milliseconds busTimeout = std::chrono::milliseconds(2000),
        std::string activationToken = std::string());
    bool post() override;

    // XDG_ACTIVATION_TOKEN of this process, empty when it is not set.
    static std::string activationTokenFromEnvironment();

  private:
    const std::chrono::milliseconds busTimeout_;
    const std::string activationToken_;
};

}  // namespace veltrimora
