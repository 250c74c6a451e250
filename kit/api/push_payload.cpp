/*
 * Reads a posted notification through small lookups that answer nothing for a missing or wrongly
 * typed member, which lets build chain its fallbacks: top level first, then the nested item, then
 * a default. Composed text is clipped by characters, while fit measures the encoded payload and
 * cuts by bytes. fit has to run last, because its measurement covers the other fields as well.
 * Calls share no mutable state.
 */
#include "kit/api/push_payload.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

#include "kit/support/unicode_text.hpp"

namespace veltrimora::PushPayload {
namespace {

using Json = E2EJSON::Json;

// The pointer leads into the caller's JSON and is good only while that value lives unchanged. A
// value that is no object yields null, so callers may pass any JSON.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> nonEmptyString(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
}

// An empty or wrongly typed member at the top level does not hide a usable one in the item.
std::optional<std::string> firstNonEmptyString(const Json& object, const Json& item,
                                               const char* key) {
    if (auto text = nonEmptyString(object, key)) return text;
    return nonEmptyString(item, key);
}

// JSON numbers only: true and false are not numbers here.
std::optional<double> number(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<std::int64_t> timestamp(const Json& object) {
    auto value = number(object, "ts");
    // The range is checked before the cast because converting a double that does not fit the
    // integer type is undefined. A fraction is dropped: 1700000000.9 becomes 1700000000.
    if (!value || !std::isfinite(*value) || *value <= 0 || *value >= 1e13) return std::nullopt;
    return static_cast<std::int64_t>(std::floor(*value));
}

std::optional<std::int64_t> badge(const Json& object) {
    auto value = number(object, "badge");
    // Fractions are refused rather than rounded: 3.0 passes as 3, while 3.5 and -1 give no badge.
    // Zero is a valid badge.
    if (!value || !std::isfinite(*value) || *value < 0 || *value > 99999 ||
        *value != std::floor(*value)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*value);
}

// Trimming and collapsing come before the clip, so dropped line breaks do not use up the character
// limit. For example, "a\n\n\nb" becomes "a\nb".
std::string composedBody(const Json& item) {
    std::string text;
    if (auto final = nonEmptyString(item, "final")) {
        text = *final;
    } else if (const Json* value = member(item, "text"); value && value->is_string()) {
        text = value->get<std::string>();
    }
    text = UnicodeText::trimWhitespaceAndNewlines(text);
    // Every run of line feeds becomes one, so that blank lines do not eat the phone's few lines.
    std::string collapsed;
    collapsed.reserve(text.size());
    for (char c : text) {
        if (c == '\n' && !collapsed.empty() && collapsed.back() == '\n') continue;
        collapsed += c;
    }
    return UnicodeText::prefixCharacters(collapsed, maxComposedBodyCharacters);
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point now) {
    return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

}  // namespace

std::string_view titlePrefix(const std::optional<std::string>& kind) {
    if (!kind) return {};
    if (*kind == "limit") return "上限で停止 · ";
    if (*kind == "question") return "質問 · ";
    if (*kind == "decision") return "判断ページ · ";
    return {};
}

E2EPushPayload build(const Json& object, std::chrono::system_clock::time_point now) {
    // Static, so that the reference below can bind to it without a copy and stays valid in every
    // call.
    static const Json emptyItem = Json::object();
    const Json* itemValue = member(object, "item");
    const Json& item = itemValue && itemValue->is_object() ? *itemValue : emptyItem;

    E2EPushPayload payload;
    payload.kind = firstNonEmptyString(object, item, "kind");
    payload.sid = firstNonEmptyString(object, item, "sid");
    payload.machine = firstNonEmptyString(object, item, "machine");

    if (auto title = nonEmptyString(object, "title")) {
        payload.title = *title;
    } else {
        // Kind "question", name "api" and project "web" give "質問 · api · web". A posted title is
        // used without any prefix.
        payload.title = std::string(titlePrefix(payload.kind));
        payload.title += nonEmptyString(item, "name").value_or(std::string(defaultName));
        if (auto project = nonEmptyString(item, "project")) {
            payload.title += separator;
            payload.title += *project;
        }
    }
    payload.title = UnicodeText::prefixCharacters(payload.title, maxTitleCharacters);

    // Unlike the title, an empty posted body counts as given and suppresses the composed one. A
    // posted body is neither trimmed nor clipped by characters; only fit shortens it.
    if (const Json* body = member(object, "body"); body && body->is_string()) {
        payload.body = body->get<std::string>();
    } else {
        payload.body = composedBody(item);
    }

    payload.ts = timestamp(object);
    if (!payload.ts) payload.ts = timestamp(item);
    if (!payload.ts) payload.ts = unixSeconds(now);
    payload.badge = badge(object);

    fit(payload);
    return payload;
}

std::string cutBytes(std::string_view text, std::size_t n) {
    // Besides answering the case where nothing is left, this keeps the unsigned subtraction below
    // from wrapping around.
    if (n >= text.size()) return {};
    std::string kept = UnicodeText::prefixWithinBytes(text, text.size() - n);
    if (kept.empty()) return {};
    return kept + std::string(ellipsis);
}

void fit(E2EPushPayload& payload) {
    for (std::size_t cuts = 0; cuts < maxCuts;) {
        std::size_t encoded = 0;
        try {
            encoded = payload.encode().size();
        } catch (const E2EJSON::Error&) {
            return;  // not measurable; sealing meets the same text and counts the push as skipped
        }
        if (encoded <= maxBytes) return;
        // The aim is 2397 bytes, which leaves 3 for the ellipsis. A payload of 2500 gives an
        // excess of 103: plain text loses 103 bytes, gains 3 and lands on 2400. The subtraction
        // cannot wrap, since encoded is above maxBytes here.
        const std::size_t excess = encoded - cutMargin;
        if (!payload.body.empty()) {
            // A body no longer than the excess becomes empty, and the next pass measures again
            // before it touches the title.
            payload.body = cutBytes(payload.body, excess);
        } else if (!payload.title.empty()) {
            payload.title = cutBytes(payload.title, excess);
        } else {
            payload.sid.reset();
            payload.machine.reset();
            return;
        }
        ++cuts;
    }
}

}  // namespace veltrimora::PushPayload
