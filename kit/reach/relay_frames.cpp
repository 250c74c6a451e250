/*
 * Builds the JSON text of each frame the hub sends to the relay. The request frames share one id
 * and kind prefix, and a reply or chunk body goes through appendBodyJSON, which decides whether it
 * is copied as JSON or quoted as a string. Ids are inserted raw, so isValidID has to have accepted
 * them first. No state is kept between calls.
 */
#include "kit/reach/relay_frames.hpp"

#include <algorithm>

#include "e2e/ascii.hpp"
#include "e2e/e2e_json.hpp"
#include "kit/api/json_text.hpp"
#include "kit/support/unicode_text.hpp"

namespace veltrimora::RelayFrames {
namespace {

constexpr std::size_t maxIDLength = 64;

// The view borrows the bytes, so it must not outlive them.
std::string_view view(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool isBlank(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Nothing is escaped here: a quote or backslash in the id would break the frame's JSON.
void appendIdPrefix(std::string& out, std::string_view id, std::string_view kind) {
    out += R"({"id":")";
    out += id;
    out += R"(","kind":")";
    out += kind;
    out += '"';
}

}  // namespace

std::string hello(const std::string& hubId, const std::string& hubPub) {
    return jsonText({{"hello", 1}, {"hubId", hubId}, {"hubPub", hubPub}});
}

std::string proof(const std::string& proof) {
    return jsonText({{"proof", proof}});
}

std::string ping(std::uint64_t n) {
    return R"({"ping":)" + std::to_string(n) + "}";
}

// Yields a value only when appendBodyJSON would copy the body unchanged, so head, body and tail in
// a row equal the text of response. For id "a1", status 200 and body [1], head is
// {"id":"a1","kind":"res","status":200,"body": and tail is the closing brace. A blank, plain-text
// or non-ASCII body gives nullopt and needs response instead.
std::optional<Framing> responseFraming(std::string_view id, int status, const Bytes& body) {
    const std::string_view text = view(body);
    const auto first = std::find_if_not(text.begin(), text.end(), isBlank);
    if (first == text.end() || (*first != '{' && *first != '[') || !isAscii(text))
        return std::nullopt;
    Framing framing;
    appendIdPrefix(framing.head, id, "res");
    framing.head += R"(,"status":)";
    framing.head += std::to_string(status);
    framing.head += R"(,"body":)";
    framing.tail = "}";
    return framing;
}

std::string response(std::string_view id, int status, const Bytes& body) {
    const std::string statusText = std::to_string(status);
    std::string out;
    // Fixed text of a few dozen bytes around the body: one allocation, one copy of the body.
    out.reserve(id.size() + statusText.size() + body.size() + 48);
    appendIdPrefix(out, id, "res");
    out += R"(,"status":)";
    out += statusText;
    out += R"(,"body":)";
    appendBodyJSON(out, view(body));
    out += '}';
    return out;
}

std::string chunk(std::string_view id, const Bytes& block) {
    // Line breaks inside the block stay; only the trailing run goes.
    const std::string_view trimmed = trimLineBreaks(view(block));
    std::string out;
    out.reserve(id.size() + trimmed.size() + 40);
    appendIdPrefix(out, id, "chunk");
    out += R"(,"body":)";
    appendBodyJSON(out, trimmed);
    out += '}';
    return out;
}

std::string end(std::string_view id) {
    std::string out;
    appendIdPrefix(out, id, "end");
    out += '}';
    return out;
}

void appendBodyJSON(std::string& out, std::string_view body) {
    const auto first = std::find_if_not(body.begin(), body.end(), isBlank);
    if (first == body.end()) {
        out += "null";
        return;
    }
    // Sealed envelopes are plain ASCII, so the usual large body needs neither a check nor a
    // repaired copy.
    if (*first == '{' || *first == '[') {
        if (isAscii(body)) {
            out += body;
        } else {
            out += UnicodeText::repairUTF8(body);
        }
        return;
    }
    // The whole body is quoted, leading blanks included; the blank test above only picks the case.
    std::string text = isAscii(body) ? std::string(body) : UnicodeText::repairUTF8(body);
    std::string quoted;
    try {
        quoted = E2EJSON::encodeText(E2EJSON::Json(std::move(text)));
    } catch (const E2EJSON::Error&) {
        // Nothing has been appended to out yet, so a text that cannot be encoded still leaves a
        // well-formed frame.
        out += "null";
        return;
    }
    // A "/" can only stand inside the one string value.
    for (char c : quoted) {
        // The text a/b goes out as "a\/b".
        if (c == '/') out += '\\';
        out += c;
    }
}

std::string bodyJSON(std::string_view body) {
    std::string out;
    appendBodyJSON(out, body);
    return out;
}

std::string_view trimLineBreaks(std::string_view block) {
    while (!block.empty() && (block.back() == '\n' || block.back() == '\r'))
        block.remove_suffix(1);
    return block;
}

bool isValidID(std::string_view id) {
    if (id.empty() || id.size() > maxIDLength) return false;
    // None of these characters needs escaping in JSON, which is what appendIdPrefix relies on.
    return std::all_of(id.begin(), id.end(), [](char c) {
        return isAsciiAlpha(c) || isAsciiDigit(c) || c == '_' || c == '-';
    });
}

}  // namespace veltrimora::RelayFrames
