#pragma once

// The quick path beside E2EJSON for envelopes and records, whose JSON is flat: an object of
// plain strings and integers (a request's headers one level deeper). Reading it takes one pass
// that finds where each value lies, so a megabyte of base64 is neither copied nor checked
// character by character by the general reader. Whatever the quick reader does not fully
// understand it leaves to the general one, which then decides exactly as it always did.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace veltrimora::FlatJSON {

// True when the text stands in JSON as it is between two quotes, and reads back as itself:
// printable ASCII without '"' and '\'.
bool isPlain(std::string_view text);
// Copies the text to `out` and answers isPlain(text), in one pass.
bool copyIfPlain(std::string_view text, std::uint8_t* out);

struct Value {
    enum class Kind {
        string,   // plain characters only: `text` is the value itself
        integer,  // no fraction, no exponent, within 64 bits
        object,   // one level deeper, itself flat: `text` is its JSON, braces included
    };
    Kind kind = Kind::string;
    std::string_view text;
    std::int64_t integer = 0;
};

struct Field {
    std::string_view key;
    Value value;
};
using Fields = std::vector<Field>;

// The fields of a JSON object, in the order written, when the whole text is an object (white
// space around it allowed) whose keys are plain strings and whose values are plain strings,
// integers or, up to `depth` levels, such objects. Absent for anything else: other literals and
// numbers, escapes, non-ASCII text, arrays, deeper objects and every syntax error.
std::optional<Fields> read(std::string_view json, int depth = 1);

// The value of the last field with this key (as the general reader keeps the last of
// repeated keys), or null.
const Value* find(const Fields& fields, std::string_view key);

}  // namespace veltrimora::FlatJSON
