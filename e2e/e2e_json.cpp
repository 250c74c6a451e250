/*
 * Reads and writes JSON with nlohmann's library and turns that library's exceptions into this
 * namespace's Error. Incoming text is parsed into a tree by a builder that enforces the size
 * limits during the parse, and the field readers then look up keys in the finished tree. The
 * optional readers settle absence first and leave the type check to the required ones. Outgoing
 * text comes from one general writer, and the quoting helper falls back to it for strings it
 * cannot copy as they are.
 */
#include "e2e/e2e_json.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "e2e/base64url.hpp"
#include "e2e/flat_json.hpp"

namespace veltrimora::E2EJSON {
namespace {

// The key goes into both the message and the error's own field, so callers can tell the field
// without parsing text.
Error keyError(Error::Kind kind, const char* key, const char* what) {
    return Error(kind, key, std::string("JSON key \"") + key + "\": " + what);
}

// nlohmann's find returns end() on anything but an object. Without this check an array would be
// reported as lacking the key, and optional fields would quietly read as absent.
void requireObject(const Json& object) {
    if (!object.is_object())
        throw Error(Error::Kind::typeMismatch, {}, "JSON value is not an object");
}

// Builds the tree as the library's own reader does (a repeated key keeps its last value), but
// counts levels and values as they come and stops the reading at the first one too many. The
// lexer's strings are moved, not copied: a body's base64 text can be megabytes.
class TreeBuilder {
  public:
    // The builder writes straight into root, which must outlive it. After a failed parse root may
    // hold part of a tree.
    explicit TreeBuilder(Json& root) : root_(root) {}

    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(Json::number_integer_t value) { return add(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return add(value); }
    bool string(Json::string_t& value) { return add(std::move(value)); }
    // The parser's interface asks for this handler; JSON text itself has no binary values.
    bool binary(Json::binary_t& value) { return add(Json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Keys count as values of their own, so {"a":1} counts three: the object, the key and the
    // number. The member is created here, before its value is read; a repeated name finds the same
    // member, which the later value then overwrites.
    bool key(Json::string_t& name) {
        count();
        member_ = &(*open_.back())[std::move(name)];
        return true;
    }

    // decode ignores the result of sax_parse, so a syntax error has to leave as an exception;
    // returning false would pass for success.
    bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
        throw Error(error.what());
    }

  private:
    void count() {
        // The value that brings the count to 10000 still passes; the next one throws.
        if (++values_ > maxValues) throw Error("JSON text holds too many values");
    }

    // Where the value goes: the root, the member whose key came last, or the array's end.
    Json* place(Json&& value) {
        // Counting comes before storing, so a value over the limit never enters the tree.
        count();
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& container = *open_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    bool add(Json&& value) {
        place(std::move(value));
        return true;
    }

    bool open(Json&& container) {
        // Tested before the container is placed: with 256 already open, the next "[" or "{"
        // throws, while plain values inside the deepest one are still accepted.
        if (open_.size() >= maxDepth) throw Error("JSON text nests too deep");
        open_.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    // The containers now open, outermost first. Only the innermost one gets new elements, so no
    // array reallocates while a pointer to one of its elements is in this list.
    std::vector<Json*> open_;
    // Keys of an inner object overwrite this, which does no harm: key() sets it again before the
    // next member's value arrives.
    Json* member_ = nullptr;
    std::size_t values_ = 0;
};

}  // namespace

std::string encodeText(const Json& value) {
    try {
        // nlohmann's objects keep keys sorted by bytes and never escape "/"; a string that is
        // not valid UTF-8 is refused instead of being written half-broken.
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
        // A string that is not valid UTF-8 ends up here and becomes an Error of kind syntax.
        throw Error(e.what());
    }
}

Bytes encode(const Json& value) {
    return toBytes(encodeText(value));
}

Json decode(std::string_view text) {
    Json root;
    TreeBuilder builder(root);
    try {
        // By default sax_parse demands the end of the input after the value, so "{} x" is refused.
        // An Error thrown by the builder is no Json::exception and passes the catch below
        // unchanged.
        Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const Json::exception& e) {
        throw Error(e.what());
    }
    return root;
}

Json decode(const Bytes& bytes) {
    return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<Json> decodeObject(const Bytes& bytes) {
    Json value;
    try {
        value = decode(bytes);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    return value;
}

// The reference points into object and lives only as long as it does. A null value counts as
// present here, so the typed readers report it as a typeMismatch, not as a missing key.
const Json& require(const Json& object, const char* key) {
    requireObject(object);
    auto it = object.find(key);
    if (it == object.end()) throw keyError(Error::Kind::keyNotFound, key, "missing");
    return *it;
}

const Json* optionalValue(const Json& object, const char* key) {
    requireObject(object);
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string requireString(const Json& object, const char* key) {
    const Json& value = require(object, key);
    if (!value.is_string()) throw keyError(Error::Kind::typeMismatch, key, "not a string");
    return value.get<std::string>();
}

std::int64_t requireInt(const Json& object, const char* key) {
    const Json& value = require(object, key);
    if (value.is_number_integer()) {
        // nlohmann keeps non-negative integers from a text as unsigned, and is_number_integer is
        // true for both forms. 9223372036854775808, one above INT64_MAX, would turn negative in
        // the conversion below, so it is refused first.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            throw keyError(Error::Kind::dataCorrupted, key, "integer out of range");
        }
        return value.get<std::int64_t>();
    }
    // A float that holds a whole number, such as 1.0, is read as that integer. The range is
    // checked before converting: converting an out-of-range double is undefined.
    if (value.is_number_float()) {
        double d = value.get<double>();
        // The bounds lie just inside the int64 range, which ends near 9.223e18. 1e3 gives 1000,
        // while 1.5 fails the trunc comparison and 1e19 the bound.
        if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18 && d == std::trunc(d)) {
            return static_cast<std::int64_t>(d);
        }
        throw keyError(Error::Kind::dataCorrupted, key, "not a whole number in range");
    }
    throw keyError(Error::Kind::typeMismatch, key, "not an integer");
}

bool requireBool(const Json& object, const char* key) {
    const Json& value = require(object, key);
    if (!value.is_boolean()) throw keyError(Error::Kind::typeMismatch, key, "not a boolean");
    return value.get<bool>();
}

Bytes requireBytes(const Json& object, const char* key) {
    std::string text = requireString(object, key);
    auto bytes = Base64::decode(text);
    if (!bytes) throw keyError(Error::Kind::dataCorrupted, key, "not base64");
    return *bytes;
}

std::optional<std::string> optionalString(const Json& object, const char* key) {
    // Null and a missing key both end here. A value of another type gets past this line, and
    // requireString then throws, so a wrong type never passes for absence.
    if (!optionalValue(object, key)) return std::nullopt;
    return requireString(object, key);
}

std::optional<std::int64_t> optionalInt(const Json& object, const char* key) {
    if (!optionalValue(object, key)) return std::nullopt;
    return requireInt(object, key);
}

std::optional<Bytes> optionalBytes(const Json& object, const char* key) {
    if (!optionalValue(object, key)) return std::nullopt;
    return requireBytes(object, key);
}

// Copies text unchanged: it must already be valid JSON at the place where it lands.
void appendRaw(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

void appendQuoted(Bytes& out, std::string_view text) {
    if (!FlatJSON::isPlain(text)) {
        // The general writer adds the quotes itself and throws Error for invalid UTF-8, so nothing
        // has been appended to out when it fails.
        appendRaw(out, encodeText(Json(std::string(text))));
        return;
    }
    out.push_back('"');
    appendRaw(out, text);
    out.push_back('"');
}

Json bytesValue(const Bytes& bytes) {
    return Base64::encode(bytes);
}

}  // namespace veltrimora::E2EJSON
