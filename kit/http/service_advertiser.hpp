#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace veltrimora {

// A DNS-SD service to announce on the local network while a listener runs.
struct BonjourService {
    std::optional<std::string> name;    // absent: the machine's own service name
    std::string type;                   // for example "_veltrimora._tcp"
    std::optional<std::string> domain;  // absent: the default domain
    friend bool operator==(const BonjourService&, const BonjourService&) = default;
};

// One running advertisement; destroying it withdraws the service.
class ServiceAdvertisement {
  public:
    virtual ~ServiceAdvertisement() = default;
};

// Announces services. Advertising is best effort: a missing daemon or bus never fails the call,
// the advertisement appears whenever the daemon does.
class ServiceAdvertiser {
  public:
    virtual ~ServiceAdvertiser() = default;
    virtual std::unique_ptr<ServiceAdvertisement> advertise(const BonjourService& service,
                                                            std::uint16_t port) = 0;
};

// The Linux advertiser: the Avahi daemon through its client library on the system D-Bus.
std::shared_ptr<ServiceAdvertiser> makeAvahiAdvertiser();

}  // namespace veltrimora
