/*
 * Writes one event of a reply stream as JSON and reads it back. Encoding joins the fields by hand
 * in a fixed key order. Decoding tries the flat reader first and hands whatever that declines to
 * fromJson, which sets the rules for required and optional fields.
 */
#include "e2e/e2e_stream_event.hpp"

#include <string_view>

#include "e2e/flat_json.hpp"

namespace veltrimora {
namespace {

// Only an event of the usual shape; anything else is left to the general reader, whose values
// and errors then stay what they always were.
std::optional<E2EStreamEvent> readEventQuickly(std::string_view json) {
    const auto fields = FlatJSON::read(json);
    if (!fields) return std::nullopt;
    using Kind = FlatJSON::Value::Kind;
    const auto* event = FlatJSON::find(*fields, "event");
    const auto* data = FlatJSON::find(*fields, "data");
    const auto* id = FlatJSON::find(*fields, "id");
    const auto* seq = FlatJSON::find(*fields, "seq");
    // Only event must be present. A field of another type, such as "seq":"3", sends the whole
    // event to the general reader.
    if (!event || event->kind != Kind::string || (data && data->kind != Kind::string) ||
        (id && id->kind != Kind::string) || (seq && seq->kind != Kind::integer)) {
        return std::nullopt;
    }
    E2EStreamEvent out;
    out.event = std::string(event->text);
    if (data) out.data = std::string(data->text);
    if (id) out.id = std::string(id->text);
    if (seq) out.seq = seq->integer;
    return out;
}

}  // namespace

// Works on a copy, so the event it is called on keeps its own id and seq.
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

Bytes E2EStreamEvent::encode() const {
    // Keys in the general writer's order: "data", "event", "id", "seq".
    Bytes out;
    // Only a first estimate: escaped characters or a long seq can exceed it, and the buffer then
    // grows.
    out.reserve(40 + event.size() + (data ? data->size() : 0) + (id ? id->size() : 0));
    E2EJSON::appendRaw(out, "{");
    // The event name is always written, so data puts its comma after itself while id and seq put
    // theirs in front. Event "m" with seq 3 gives {"event":"m","seq":3}.
    if (data) {
        E2EJSON::appendRaw(out, "\"data\":");
        E2EJSON::appendQuoted(out, *data);
        E2EJSON::appendRaw(out, ",");
    }
    E2EJSON::appendRaw(out, "\"event\":");
    E2EJSON::appendQuoted(out, event);
    // Tests presence, not content: an empty id is written as "", a missing one is left out.
    if (id) {
        E2EJSON::appendRaw(out, ",\"id\":");
        E2EJSON::appendQuoted(out, *id);
    }
    if (seq) {
        E2EJSON::appendRaw(out, ",\"seq\":");
        E2EJSON::appendRaw(out, std::to_string(*seq));
    }
    E2EJSON::appendRaw(out, "}");
    return out;
}

E2EStreamEvent E2EStreamEvent::decode(const Bytes& bytes) {
    if (auto event =
            readEventQuickly({reinterpret_cast<const char*>(bytes.data()), bytes.size()})) {
        // The strings are already copies, so the result does not depend on the input bytes; the
        // move saves copying them again.
        return std::move(*event);
    }
    return fromJson(E2EJSON::decode(bytes));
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
