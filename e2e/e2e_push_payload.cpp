/*
 * Converts a notification to a JSON object and back; title and body are written even when empty,
 * the other fields only when set.
 */
#include "e2e/e2e_push_payload.hpp"

namespace veltrimora {

E2EJSON::Json E2EPushPayload::toJson() const {
    E2EJSON::Json json = E2EJSON::Json::object();
    json["title"] = title;
    json["body"] = body;
    if (sid) json["sid"] = *sid;
    if (kind) json["kind"] = *kind;
    if (machine) json["machine"] = *machine;
    if (ts) json["ts"] = *ts;
    // This tests presence, not value: a badge of 0 is written as "badge":0 and stays distinct from
    // no badge.
    if (badge) json["badge"] = *badge;
    return json;
}

E2EPushPayload E2EPushPayload::fromJson(const E2EJSON::Json& json) {
    E2EPushPayload payload;
    payload.title = E2EJSON::requireString(json, "title");
    payload.body = E2EJSON::requireString(json, "body");
    payload.sid = E2EJSON::optionalString(json, "sid");
    payload.kind = E2EJSON::optionalString(json, "kind");
    payload.machine = E2EJSON::optionalString(json, "machine");
    // A whole number written as 5.0 is read as 5; 5.5 throws, as nothing is rounded here.
    payload.ts = E2EJSON::optionalInt(json, "ts");
    payload.badge = E2EJSON::optionalInt(json, "badge");
    return payload;
}

}  // namespace veltrimora
