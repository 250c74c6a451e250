#pragma once

// The one JSON writer and reader of the protocol: compact, keys in ascending byte order,
// "/" unescaped, non-ASCII as UTF-8, byte fields as padded standard base64.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "e2e/bytes.hpp"

namespace veltrimora::E2EJSON {

using Json = nlohmann::json;

// The reader's and writer's failure: unreadable JSON, a missing required key, a value of the
// wrong type, a byte field that is not base64, or a string that is not valid UTF-8.
struct Error : std::runtime_error {
    enum class Kind {
        syntax,         // not JSON, or not valid UTF-8
        keyNotFound,    // a required key is missing
        typeMismatch,   // a value of the wrong JSON type, or null for a required field
        dataCorrupted,  // the right type, but a value the field cannot hold
    };

    explicit Error(const std::string& message) : Error(Kind::syntax, {}, message) {}
    Error(Kind kind, std::string key, const std::string& message)
        : std::runtime_error(message), kind(kind), key(std::move(key)) {}

    Kind kind;
    std::string key;  // the JSON key concerned; empty for syntax errors
};

Bytes encode(const Json& value);
std::string encodeText(const Json& value);

// What one text may hold. Every reader of outside input goes through decode, so a body cannot
// make the reader nest without end or build a tree many times its own size: each value costs
// tens of bytes, while "[]," takes three. Our messages nest fewer than 10 levels and hold a
// few dozen values.
inline constexpr std::size_t maxDepth = 256;
inline constexpr std::size_t maxValues = 10000;

// Reads one JSON text; more than maxDepth levels or maxValues values (keys included) are
// refused as a syntax error, before the tree grows further.
Json decode(const Bytes& bytes);
Json decode(std::string_view text);
// The object one text holds, or nothing when decode refuses the text or it holds another value:
// how files that are broken either way are read.
std::optional<Json> decodeObject(const Bytes& bytes);

// Field readers for records: each throws Error naming the key.
const Json& require(const Json& object, const char* key);
std::string requireString(const Json& object, const char* key);
std::int64_t requireInt(const Json& object, const char* key);
bool requireBool(const Json& object, const char* key);
Bytes requireBytes(const Json& object, const char* key);
std::optional<std::string> optionalString(const Json& object, const char* key);
std::optional<std::int64_t> optionalInt(const Json& object, const char* key);
std::optional<Bytes> optionalBytes(const Json& object, const char* key);
// Absent for a missing key or null; the key's value otherwise, after checking the object.
const Json* optionalValue(const Json& object, const char* key);

// Appends the JSON text of one string exactly as encode writes it. Base64 texts of large
// bodies need no escaping and are copied once, without a pass of the general writer.
void appendQuoted(Bytes& out, std::string_view text);
void appendRaw(Bytes& out, std::string_view text);

// A byte field's JSON value: padded standard base64.
Json bytesValue(const Bytes& bytes);

}  // namespace veltrimora::E2EJSON
