/*
 * Reads a push token out of a request body that was forwarded to the hub, and stores or clears it
 * for the sending device. E2EService asks isDeviceRegistration() twice: with 200 before
 * forwarding, to learn whether the body must be kept, and with the hub's real status afterwards.
 * Only then does applyDeviceRegistration() parse the body and change the store.
 */
#include "kit/api/device_registration.hpp"

#include "e2e/e2e_json.hpp"
#include "kit/api/paired_device_store.hpp"
#include "kit/api/push_tokens.hpp"

namespace veltrimora {
namespace {

using Json = E2EJSON::Json;

// The view points into the string held by object, so it must not outlive that object.
std::optional<std::string_view> stringField(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace

bool isDeviceRegistration(std::string_view method, std::string_view path, int hubStatus) {
    return method == "POST" && path == deviceRegistrationPath && hubStatus >= 200 &&
           hubStatus <= 299;
}

std::optional<DeviceRegistration> parseRegistration(const std::optional<Bytes>& body) {
    if (!body) return std::nullopt;
    Json root;
    try {
        root = E2EJSON::decode(*body);
    } catch (const E2EJSON::Error&) {
        return std::nullopt;
    }
    if (!root.is_object()) return std::nullopt;
    auto token = stringField(root, "token");
    if (!token) return std::nullopt;

    DeviceRegistration registration;
    // The platform is settled first because normalizeToken() needs it to clean the token.
    registration.platform = PushTokens::normalizePlatform(stringField(root, "platform"));
    auto cleaned = PushTokens::normalizeToken(*token, registration.platform);
    if (!cleaned) return std::nullopt;
    registration.token = std::move(*cleaned);
    registration.env = PushTokens::normalizeEnv(stringField(root, "env"));

    auto prefs = root.find("prefs");
    if (prefs != root.end() && prefs->is_object()) {
        // A missing or non-string "notify" compares unequal to "off", so the flag stays false.
        registration.off = stringField(*prefs, "notify") == "off";
    }
    return registration;
}

void applyDeviceRegistration(PairedDeviceStore& store, std::string_view devId,
                             const std::optional<Bytes>& body) noexcept {
    auto registration = parseRegistration(body);
    if (!registration) return;
    // The phone's reply never depends on this: a failed save stays visible only as the
    // unchanged store.
    try {
        // An "off" counts only in a body whose token passed, since parseRegistration() gives
        // nothing otherwise.
        if (registration->off) {
            store.clearPushToken(devId);
        } else {
            store.setPushToken(devId, registration->token, registration->env,
                               registration->platform);
        }
    } catch (const std::exception&) {
    }
}

}  // namespace veltrimora
