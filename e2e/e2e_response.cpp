/*
 * Writes a hub reply as JSON bytes and reads it back. Both writers go through encodeInto, which
 * joins the JSON by hand and encodes the body straight into the caller's memory. Both decoders try
 * the flat reader first and turn to fromJson when it declines. The decoder that takes over its
 * input reuses that buffer for the body, so everything else is copied out of it beforehand.
 */
#include "e2e/e2e_response.hpp"

#include <cstring>

#include "e2e/base64_coder.hpp"
#include "e2e/e2e_body.hpp"
#include "e2e/flat_json.hpp"

namespace veltrimora {
namespace {

std::string_view textOf(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A reply as the quick reader found it, the body still in its base64 text.
struct QuickResponseReading {
    E2EResponse response;
    // Points into the JSON that was read, so it holds only while that buffer is alive and
    // unchanged.
    std::optional<std::string_view> bodyText;
};

// Only a reply of the usual shape; anything else is left to the general reader, whose errors
// (and their order) then stay what they always were.
std::optional<QuickResponseReading> readResponseQuickly(std::string_view json) {
    const auto fields = FlatJSON::read(json);
    if (!fields) return std::nullopt;
    using Kind = FlatJSON::Value::Kind;
    const auto* id = FlatJSON::find(*fields, "id");
    const auto* status = FlatJSON::find(*fields, "status");
    const auto* ct = FlatJSON::find(*fields, "ct");
    const auto* body = FlatJSON::find(*fields, "body");
    // A missing ct or body is fine, but one of another type is not: "status":"200" sends the whole
    // reply to the general reader.
    if (!id || id->kind != Kind::string || !status || status->kind != Kind::integer ||
        (ct && ct->kind != Kind::string) || (body && body->kind != Kind::string)) {
        return std::nullopt;
    }
    QuickResponseReading reading;
    reading.response.id = std::string(id->text);
    reading.response.status = status->integer;
    if (ct) reading.response.ct = std::string(ct->text);
    if (body) reading.bodyText = body->text;
    return reading;
}

}  // namespace

// encodeInto writes the same fields by hand, so a field added here has to be added there too.
E2EJSON::Json E2EResponse::toJson() const {
    E2EJSON::Json json = E2EJSON::Json::object();
    json["id"] = id;
    json["status"] = status;
    if (ct) json["ct"] = *ct;
    if (body) json["body"] = E2EJSON::bytesValue(*body);
    return json;
}

Bytes E2EResponse::encode() const {
    Bytes out;
    encodeInto([&](std::size_t size) {
        out.resize(size);
        return out.data();
    });
    return out;
}

void E2EResponse::encodeInto(const std::function<std::uint8_t*(std::size_t)>& place) const {
    // The same bytes as the general writer gives for toJson(), keys in order "body", "ct",
    // "id", "status"; the body's base64 goes straight to its place.
    Bytes head;
    Bytes tail;
    E2EJSON::appendRaw(head, body ? "{\"body\":\"" : "{");
    // The comma may follow each optional field because id and status come after it in every reply.
    if (body) E2EJSON::appendRaw(tail, "\",");
    if (ct) {
        E2EJSON::appendRaw(tail, "\"ct\":");
        E2EJSON::appendQuoted(tail, *ct);
        E2EJSON::appendRaw(tail, ",");
    }
    E2EJSON::appendRaw(tail, "\"id\":");
    E2EJSON::appendQuoted(tail, id);
    E2EJSON::appendRaw(tail, ",\"status\":" + std::to_string(status) + "}");

    // Padded base64 has a length known in advance, so the memory is asked for once and fits
    // exactly. With a 5-byte body, id "a" and status 200, that is 9 + 8 + 24 = 41 bytes.
    const std::size_t bodyLength = body ? base64coder::encodedLength(body->size(), true) : 0;
    std::uint8_t* out = place(head.size() + bodyLength + tail.size());
    std::memcpy(out, head.data(), head.size());
    out += head.size();
    if (body) {
        base64coder::encode(body->data(), body->size(), reinterpret_cast<char*>(out),
                            base64coder::Alphabet::standard, true);
        out += bodyLength;
    }
    std::memcpy(out, tail.data(), tail.size());
}

E2EResponse E2EResponse::fromJson(const E2EJSON::Json& json) {
    E2EResponse response;
    response.id = E2EJSON::requireString(json, "id");
    response.status = E2EJSON::requireInt(json, "status");
    response.ct = E2EJSON::optionalString(json, "ct");
    response.body = readBody(json);
    return response;
}

E2EResponse E2EResponse::decode(const Bytes& bytes) {
    auto reading = readResponseQuickly(textOf(bytes));
    if (!reading) return fromJson(E2EJSON::decode(bytes));
    if (reading->bodyText) reading->response.body = decodeBody(*reading->bodyText);
    return std::move(reading->response);
}

E2EResponse E2EResponse::decode(Bytes&& bytes) {
    auto reading = readResponseQuickly(textOf(bytes));
    if (!reading) return fromJson(E2EJSON::decode(bytes));
    if (reading->bodyText) {
        // The offset is worked out before decoding overwrites the JSON. When the text opens with
        // {"body":" it is 9. The id and ct are already strings of their own, so they survive the
        // overwriting.
        const auto offset = static_cast<std::size_t>(
            reinterpret_cast<const std::uint8_t*>(reading->bodyText->data()) - bytes.data());
        decodeBodyInPlace(bytes, offset, reading->bodyText->size());
        reading->response.body = std::move(bytes);
    }
    return std::move(reading->response);
}

}  // namespace veltrimora
