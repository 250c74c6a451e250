#include "e2e/e2e_response.hpp"

#include "e2e/base64url.hpp"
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

Bytes E2EResponse::encode() const {
    // The same bytes as the general writer gives for toJson(), without passing a large base64
    // body through it: keys in order "body", "ct", "id", "status".
    Bytes out;
    std::string bodyText = body ? Base64::encode(*body) : std::string();
    out.reserve(bodyText.size() + id.size() + (ct ? ct->size() : 0) + 64);
    E2EJSON::appendRaw(out, "{");
    if (body) {
        E2EJSON::appendRaw(out, "\"body\":");
        E2EJSON::appendQuoted(out, bodyText);
        E2EJSON::appendRaw(out, ",");
    }
    if (ct) {
        E2EJSON::appendRaw(out, "\"ct\":");
        E2EJSON::appendQuoted(out, *ct);
        E2EJSON::appendRaw(out, ",");
    }
    E2EJSON::appendRaw(out, "\"id\":");
    E2EJSON::appendQuoted(out, id);
    E2EJSON::appendRaw(out, ",\"status\":" + std::to_string(status) + "}");
    return out;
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
