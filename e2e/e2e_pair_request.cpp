/*
 * Converts a pairing request to a JSON object and back, with its four strings all required.
 */
#include "e2e/e2e_pair_request.hpp"

namespace veltrimora {

E2EJSON::Json E2EPairRequest::toJson() const {
    E2EJSON::Json json = E2EJSON::Json::object();
    json["op"] = op;
    json["code"] = code;
    json["deviceName"] = deviceName;
    json["devPub"] = devPub;
    return json;
}

// The first field in this order that is missing or not a string decides the error. The values of
// op and devPub are not examined here.
E2EPairRequest E2EPairRequest::fromJson(const E2EJSON::Json& json) {
    E2EPairRequest request;
    request.op = E2EJSON::requireString(json, "op");
    request.code = E2EJSON::requireString(json, "code");
    request.deviceName = E2EJSON::requireString(json, "deviceName");
    request.devPub = E2EJSON::requireString(json, "devPub");
    return request;
}

}  // namespace veltrimora
