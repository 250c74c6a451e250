#pragma once

// The host name that the local mDNS responder publishes under ".local". A phone can only reach
// "<name>.local" while a responder answers for it, so with none running there is no name.

#include <optional>
#include <string>

namespace veltrimora {

class LocalHostNameSource {
  public:
    virtual ~LocalHostNameSource() = default;
    // The published name without ".local", or nothing when no responder publishes one.
    virtual std::optional<std::string> publishedHostName() = 0;
};

// Asks the Avahi daemon over the system bus; answers at once, with nothing, when the bus or the
// daemon is not there.
class AvahiLocalHostName final : public LocalHostNameSource {
  public:
    std::optional<std::string> publishedHostName() override;
};

}  // namespace veltrimora
