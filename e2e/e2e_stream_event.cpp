#include "e2e/e2e_stream_event.hpp"

namespace veltrimora {

E2EStreamEvent E2EStreamEvent::withId(std::string newId, std::int64_t newSeq) const {
    E2EStreamEvent copy = *this;
    copy.id = std::move(newId);
    copy.seq = newSeq;
    return copy;
}

E2EJSON::Json E2EStreamEvent::toJson() const {
    E2EJSON::Json json = E2EJSON::Json::object();
    json["event"] = event;
    if (data) json["data"] = *data;
    if (id) json["id"] = *id;
    if (seq) json["seq"] = *seq;
    return json;
}

E2EStreamEvent E2EStreamEvent::fromJson(const E2EJSON::Json& json) {
    E2EStreamEvent event;
    event.event = E2EJSON::requireString(json, "event");
    event.data = E2EJSON::optionalString(json, "data");
    event.id = E2EJSON::optionalString(json, "id");
    event.seq = E2EJSON::optionalInt(json, "seq");
    return event;
}

}  // namespace veltrimora
