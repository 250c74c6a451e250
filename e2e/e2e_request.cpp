/*
 * Reads and writes request records and selects the headers that may be passed on. Decoding first
 * tries a quick reader that accepts only the usual shape; for anything else the general reader
 * starts again on the same bytes and decides what the error is. The quick reader leaves the body
 * as a view into the input, so it has to be decoded while that input still exists. Encoding writes
 * the text by hand in the general writer's key order, so a new field has to be added to both
 * writers and both readers.
 */
#include "e2e/e2e_request.hpp"

#include <algorithm>
#include <cmath>

#include "e2e/ascii.hpp"
#include "e2e/base64_coder.hpp"
#include "e2e/e2e_body.hpp"
#include "e2e/flat_json.hpp"

namespace veltrimora {
namespace {

// Control characters would let a value split or forge header lines upstream.
bool isForwardableValue(const std::string& value) {
    // The length is counted in bytes, not characters, and a value of exactly the maximum passes.
    if (value.empty() || value.size() > E2ERequest::maxForwardedHeaderValue) return false;
    // UTF-8 continuation and lead bytes are all >= 0x80, so a byte test finds every scalar
    // below 0x20 and 0x7f.
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, a UTF-8 byte such as 0xE3 would be negative and pass for a control
        // character without this cast.
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

// A time written as a fractional number of seconds is floored; a number too large to be a
// time (1e15 seconds and beyond) is refused with its own error.
std::int64_t readTimeStamp(const E2EJSON::Json& json) {
    const E2EJSON::Json& value = E2EJSON::require(json, "ts");
    // An integer that fits is returned unchanged. An unsigned one above INT64_MAX goes on to the
    // floating-point path, where the limit refuses it.
    if (value.is_number_integer() &&
        !(value.is_number_unsigned() &&
          value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
        return value.get<std::int64_t>();
    }
    if (!value.is_number()) {
        throw E2EJSON::Error(E2EJSON::Error::Kind::typeMismatch, "ts",
                             "JSON key \"ts\": not a number");
    }
    double number = value.get<double>();
    if (std::isfinite(number) && std::fabs(number) < 1e15) {
        // floor rather than a bare cast: -0.5 becomes -1, where the cast would give 0. The limit
        // above also keeps the conversion within range.
        return static_cast<std::int64_t>(std::floor(number));
    }
    throw E2EJSON::Error(E2EJSON::Error::Kind::dataCorrupted, "ts", "ts が読めません");
}

// A request of the usual shape, read without the general reader: the time stamp a whole
// number, the headers an object of texts. Anything else is left to the general reader, whose
// errors (and their order) then stay what they always were.
struct QuickRequestReading {
    // Its body is still unset; decode fills it from bodyText.
    E2ERequest request;
    std::optional<std::string_view> bodyText;  // still base64, where it lies in the record
};

std::optional<QuickRequestReading> readRequestQuickly(std::string_view json) {
    const auto fields = FlatJSON::read(json, 2);
    // An empty result means "use the general reader", here and below, and says nothing about
    // whether the record is valid.
    if (!fields) return std::nullopt;
    using Kind = FlatJSON::Value::Kind;
    const auto* id = FlatJSON::find(*fields, "id");
    const auto* ts = FlatJSON::find(*fields, "ts");
    const auto* method = FlatJSON::find(*fields, "method");
    const auto* path = FlatJSON::find(*fields, "path");
    const auto* query = FlatJSON::find(*fields, "query");
    const auto* body = FlatJSON::find(*fields, "body");
    const auto* ct = FlatJSON::find(*fields, "ct");
    const auto* hdr = FlatJSON::find(*fields, "hdr");
    auto isText = [&](const FlatJSON::Value* v) { return v && v->kind == Kind::string; };
    // An optional field that is present but not text, null included, goes to the general reader,
    // which takes null as absent. A fractional ts such as 12.5 goes there too and is floored to
    // 12.
    if (!isText(id) || !ts || ts->kind != Kind::integer || !isText(method) || !isText(path) ||
        (query && !isText(query)) || (body && !isText(body)) || (ct && !isText(ct)) ||
        (hdr && hdr->kind != Kind::object)) {
        return std::nullopt;
    }
    E2ERequest request;
    if (hdr) {
        // The headers lie in the record as the object's own text, so they are read in a second
        // pass.
        const auto headers = FlatJSON::read(hdr->text);
        if (!headers) return std::nullopt;
        std::map<std::string, std::string> map;
        for (const auto& header : *headers) {
            if (header.value.kind != Kind::string) return std::nullopt;
            // A repeated key keeps its last value, as with the general reader.
            map.insert_or_assign(std::string(header.key), std::string(header.value.text));
        }
        // An empty object gives an empty map, not an unset one, just as in fromJson.
        request.hdr = std::move(map);
    }
    request.id = std::string(id->text);
    request.ts = ts->integer;
    request.method = std::string(method->text);
    request.path = std::string(path->text);
    if (query) request.query = std::string(query->text);
    if (ct) request.ct = std::string(ct->text);
    QuickRequestReading reading{std::move(request), std::nullopt};
    // The other texts were copied above; only the body remains a view, which spares a copy of what
    // can be the largest field.
    if (body) reading.bodyText = body->text;
    return reading;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> E2ERequest::forwardHeaders() const {
    std::vector<std::pair<std::string, std::string>> result;
    if (!hdr) return result;
    // The list sets the order and the spelling of the result, whatever case the request used.
    // Names not in it are never passed on.
    for (std::string_view name : forwardedHeaderNames) {
        // If two names differ only in case, the first in the map's byte order counts, "X-A" before
        // "x-a", and the other is not tried.
        auto entry = std::find_if(hdr->begin(), hdr->end(), [&](const auto& kv) {
            return asciiEqualsIgnoringCase(kv.first, name);
        });
        // A header with an unfit value is left out without an error.
        if (entry == hdr->end() || !isForwardableValue(entry->second)) continue;
        result.emplace_back(std::string(name), entry->second);
    }
    return result;
}

E2EJSON::Json E2ERequest::toJson() const {
    E2EJSON::Json json = E2EJSON::Json::object();
    json["id"] = id;
    json["ts"] = ts;
    json["method"] = method;
    json["path"] = path;
    if (query) json["query"] = *query;
    // A body that is set but empty is still written, as "", so it stays distinct from no body.
    if (body) json["body"] = E2EJSON::bytesValue(*body);
    if (ct) json["ct"] = *ct;
    if (hdr && !hdr->empty()) json["hdr"] = *hdr;
    return json;
}

Bytes E2ERequest::encode() const {
    // Keys in the general writer's order: "body", "ct", "hdr", "id", "method", "path", "query",
    // "ts"; header names in the map's order, which is that writer's too.
    Bytes out;
    // The 120 is only room to start with; out grows if the other fields need more. The exact body
    // length, 4 characters for 3 bytes, spares a large body from being moved while it is written.
    out.reserve(120 + (body ? base64coder::encodedLength(body->size(), true) : 0));
    E2EJSON::appendRaw(out, "{");
    if (body) {
        E2EJSON::appendRaw(out, "\"body\":\"");
        // A position, not a pointer, is kept, because resize may move the buffer. The base64 is
        // then written straight into the gap and needs no escaping.
        const std::size_t at = out.size();
        out.resize(at + base64coder::encodedLength(body->size(), true));
        base64coder::encode(body->data(), body->size(), reinterpret_cast<char*>(out.data() + at),
                            base64coder::Alphabet::standard, true);
        E2EJSON::appendRaw(out, "\",");
    }
    if (ct) {
        E2EJSON::appendRaw(out, "\"ct\":");
        E2EJSON::appendQuoted(out, *ct);
        E2EJSON::appendRaw(out, ",");
    }
    if (hdr && !hdr->empty()) {
        E2EJSON::appendRaw(out, "\"hdr\":{");
        bool first = true;
        for (const auto& [name, value] : *hdr) {
            if (!first) E2EJSON::appendRaw(out, ",");
            first = false;
            E2EJSON::appendQuoted(out, name);
            E2EJSON::appendRaw(out, ":");
            E2EJSON::appendQuoted(out, value);
        }
        E2EJSON::appendRaw(out, "},");
    }
    // id is always written, so the optional fields before it can end in a comma and the later ones
    // begin with one. Whichever are absent, no comma is left over.
    E2EJSON::appendRaw(out, "\"id\":");
    E2EJSON::appendQuoted(out, id);
    E2EJSON::appendRaw(out, ",\"method\":");
    E2EJSON::appendQuoted(out, method);
    E2EJSON::appendRaw(out, ",\"path\":");
    E2EJSON::appendQuoted(out, path);
    if (query) {
        E2EJSON::appendRaw(out, ",\"query\":");
        E2EJSON::appendQuoted(out, *query);
    }
    E2EJSON::appendRaw(out, ",\"ts\":");
    E2EJSON::appendRaw(out, std::to_string(ts));
    E2EJSON::appendRaw(out, "}");
    return out;
}

E2ERequest E2ERequest::fromJson(const E2EJSON::Json& json) {
    E2ERequest request;
    request.id = E2EJSON::requireString(json, "id");
    // The order of these reads decides which error a record with several bad fields reports.
    request.ts = readTimeStamp(json);
    request.method = E2EJSON::requireString(json, "method");
    request.path = E2EJSON::requireString(json, "path");
    request.query = E2EJSON::optionalString(json, "query");
    request.body = readBody(json);
    request.ct = E2EJSON::optionalString(json, "ct");
    if (const E2EJSON::Json* headers = E2EJSON::optionalValue(json, "hdr")) {
        if (!headers->is_object()) {
            throw E2EJSON::Error(E2EJSON::Error::Kind::typeMismatch, "hdr",
                                 "JSON key \"hdr\": not an object");
        }
        std::map<std::string, std::string> map;
        for (const auto& [key, value] : headers->items()) {
            if (!value.is_string()) {
                throw E2EJSON::Error(E2EJSON::Error::Kind::typeMismatch, "hdr",
                                     "JSON key \"hdr\": a value is not a string");
            }
            // The tree holds each name once, so emplace never meets a duplicate; the reader has
            // already kept the last value.
            map.emplace(key, value.get<std::string>());
        }
        request.hdr = std::move(map);
    }
    return request;
}

E2ERequest E2ERequest::decode(const Bytes& bytes) {
    auto reading = readRequestQuickly({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    if (!reading) return fromJson(E2EJSON::decode(bytes));
    // The view points into bytes, which stay unchanged here, so the decoded body gets a buffer of
    // its own.
    if (reading->bodyText) reading->request.body = decodeBody(*reading->bodyText);
    // A member reached through the optional is not moved by itself; without std::move the whole
    // body would be copied.
    return std::move(reading->request);
}

// Reuses the caller's buffer for the body instead of allocating a second one. A record without a
// body leaves the buffer as it was.
E2ERequest E2ERequest::decode(Bytes&& bytes) {
    auto reading = readRequestQuickly({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    if (!reading) return fromJson(E2EJSON::decode(bytes));
    if (reading->bodyText) {
        // Worked out before decoding overwrites the buffer the view points into. In a record
        // written by encode the base64 starts at offset 9, right after {"body":".
        const auto offset = static_cast<std::size_t>(
            reinterpret_cast<const std::uint8_t*>(reading->bodyText->data()) - bytes.data());
        decodeBodyInPlace(bytes, offset, reading->bodyText->size());
        // The request's other fields own their texts by now, so giving the buffer away breaks none
        // of them; bodyText must not be read after this.
        reading->request.body = std::move(bytes);
    }
    return std::move(reading->request);
}

}  // namespace veltrimora
