#pragma once

// A phone's push registration, read again from its forwarded "POST /api/v1/devices" body once the
// hub accepted it, so that the application (which sends the pushes) keeps the token too.

#include <optional>
#include <string>
#include <string_view>

#include "e2e/bytes.hpp"

namespace veltrimora {

class PairedDeviceStore;

struct DeviceRegistration {
    std::string token;     // cleaned by the push-token rules
    std::string env;       // "development" or "production"
    std::string platform;  // "fcm" or "apns"
    bool off = false;      // the phone asked for no notifications
    friend bool operator==(const DeviceRegistration&, const DeviceRegistration&) = default;
};

inline constexpr std::string_view deviceRegistrationPath = "/api/v1/devices";

// True for the forwarded calls whose success updates the store: exactly "POST" to
// deviceRegistrationPath, answered 200 to 299.
bool isDeviceRegistration(std::string_view method, std::string_view path, int hubStatus);

// Nothing when the body is missing, not a JSON object, or has no usable token.
std::optional<DeviceRegistration> parseRegistration(const std::optional<Bytes>& body);

// Sets or clears the sender's push registration. Never fails and never throws: an unusable body,
// an unknown device or a failed save leave the store as its own rules leave it.
void applyDeviceRegistration(PairedDeviceStore& store, std::string_view devId,
                             const std::optional<Bytes>& body) noexcept;

}  // namespace veltrimora
