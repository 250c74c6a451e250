/*
 * Converts a pairing answer to a JSON object and back, leaving unset fields out, so a bare refusal
 * is written as {"ok":false}.
 */
#include "e2e/e2e_pair_response.hpp"

namespace veltrimora {

E2EJSON::Json E2EPairResponse::toJson() const {
    E2EJSON::Json json = E2EJSON::Json::object();
    json["ok"] = ok;
    if (devId) json["devId"] = *devId;
    if (hubName) json["hubName"] = *hubName;
    if (error) json["error"] = *error;
    return json;
}

E2EPairResponse E2EPairResponse::fromJson(const E2EJSON::Json& json) {
    E2EPairResponse response;
    response.ok = E2EJSON::requireBool(json, "ok");
    // A null reads as unset, like a missing key, but a number or another wrong type throws.
    response.devId = E2EJSON::optionalString(json, "devId");
    response.hubName = E2EJSON::optionalString(json, "hubName");
    response.error = E2EJSON::optionalString(json, "error");
    return response;
}

}  // namespace veltrimora
