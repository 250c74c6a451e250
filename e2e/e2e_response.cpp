#include "e2e/e2e_response.hpp"

#include "e2e/e2e_body.hpp"

namespace veltrimora {

E2EJSON::Json E2EResponse::toJson() const {
    E2EJSON::Json json = E2EJSON::Json::object();
    json["id"] = id;
    json["status"] = status;
    if (ct) json["ct"] = *ct;
    if (body) json["body"] = E2EJSON::bytesValue(*body);
    return json;
}

E2EResponse E2EResponse::fromJson(const E2EJSON::Json& json) {
    E2EResponse response;
    response.id = E2EJSON::requireString(json, "id");
    response.status = E2EJSON::requireInt(json, "status");
    response.ct = E2EJSON::optionalString(json, "ct");
    response.body = readBody(json);
    return response;
}

}  // namespace veltrimora
