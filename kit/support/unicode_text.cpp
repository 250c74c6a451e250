/*
 * Repairs, trims, filters and cuts UTF-8 text, mostly through ICU. Trimming shares one walk inward
 * from both ends, and cutting shares one walk over character boundaries; the public functions
 * supply the predicate or the stopping rule. The repair step decodes by hand and accepts any
 * bytes, so outside input goes through it before the functions that need valid UTF-8.
 */
#include "kit/support/unicode_text.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace veltrimora::UnicodeText {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Covers U+00A0 too, but not U+200B, which is a format character.
bool isHorizontalSpace(UChar32 c) {
    return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

bool isWhitespaceOrNewline(UChar32 c) {
    // These are control characters by category, so the separator test below would miss them.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const auto type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// The text without the scalars that `matches` accepts at either end.
template <typename Predicate>
std::string trimEnds(std::string_view text, Predicate matches) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        // U8_NEXT advances even over a scalar that is then rejected, so the step is made on a copy
        // and kept only after a match.
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(data, next, length, c);
        if (!matches(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    // Stopping at begin keeps the two scans from crossing: text made up of matches alone gives an
    // empty string. For tab, space, "a", space, begin is 2 and end becomes 3.
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(data, begin, previous, c);
        if (!matches(c)) break;
        end = previous;
    }
    return std::string(
        text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

struct TextCloser {
    void operator()(UText* text) const { utext_close(text); }
};
struct BreakCloser {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

// The byte length of the longest prefix of whole characters that `fits` accepts, asked with each
// longer prefix's byte length and character count in turn until it first says no.
template <class Fits>
std::size_t wholeCharacterPrefix(std::string_view text, Fits fits) {
    // ICU calls do nothing once status holds a failure, so one check after both opens is enough.
    UErrorCode status = U_ZERO_ERROR;
    // Declared before the iterator and so destroyed after it, which keeps the text open while the
    // iterator exists.
    std::unique_ptr<UText, TextCloser> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
    std::unique_ptr<UBreakIterator, BreakCloser> characters(
        ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status));
    if (U_SUCCESS(status)) ubrk_setUText(characters.get(), utext.get(), &status);
    // The last accepted boundary. It stays 0 for empty text or when the first character is already
    // refused.
    std::size_t end = 0;
    std::size_t seen = 0;
    if (U_FAILURE(status)) {
        // Without the break data, fall back to whole code points: never a split byte sequence.
        std::size_t i = 0;
        while (i < text.size()) {
            do {
                ++i;
            } while (i < text.size() && (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80);
            if (!fits(i, ++seen)) break;
            end = i;
        }
        return end;
    }
    // With a UTF-8 UText the boundaries are byte offsets.
    ubrk_first(characters.get());
    // The last boundary reported is the text's size, so the final character is offered to fits as
    // well.
    for (std::int32_t next = ubrk_next(characters.get()); next != UBRK_DONE;
         next = ubrk_next(characters.get())) {
        if (!fits(static_cast<std::size_t>(next), ++seen)) break;
        end = static_cast<std::size_t>(next);
    }
    return end;
}

}  // namespace

// A sequence that breaks off gives one replacement, and the byte that broke it is read afresh: E2
// 82 41 becomes U+FFFD and "A". C0 80 gives two, since neither byte can start a sequence.
std::string repairUTF8(std::string_view bytes) {
    std::string out;
    // Only a first guess: one bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        auto lead = static_cast<std::uint8_t>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // Length and the allowed range of the first continuation byte (Unicode table 3-7),
        // which rules out overlong forms, surrogates and values past U+10FFFF.
        int need = 0;
        std::uint8_t low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        std::size_t j = i + 1;
        int have = 0;
        while (have < need && j < n) {
            auto next = static_cast<std::uint8_t>(bytes[j]);
            if (next < low || next > high) break;
            ++j;
            ++have;
            // Only the first continuation byte has a narrowed range. Without this reset, the valid
            // E0 A0 80 would fail at its last byte.
            low = 0x80;
            high = 0xBF;
        }
        // need stays 0 for a byte that cannot lead, and have would equal it, so the first test
        // keeps that byte from being copied as valid.
        if (need > 0 && have == need) {
            out.append(bytes.substr(i, j - i));
        } else {
            out.append(replacement);
        }
        // j is at least i + 1, so the loop moves forward even on a bad byte.
        i = j;
    }
    return out;
}

std::string trimHorizontalSpace(std::string_view text) {
    return trimEnds(text, isHorizontalSpace);
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
    return trimEnds(text, isWhitespaceOrNewline);
}

std::string removeControlAndFormat(std::string_view text) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::string out;
    out.reserve(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(data, i, length, c);
        const auto type = u_charType(c);
        // Tabs and line breaks are controls too, so "a", tab, "b" becomes "ab". An ill-formed
        // sequence decodes to a negative c and is copied unchanged.
        if (c >= 0 && (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR)) continue;
        out.append(
            text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

std::string prefixCharacters(std::string_view text, std::size_t count) {
    if (count == 0) return {};
    return std::string(text.substr(
        0,
        wholeCharacterPrefix(text, [&](std::size_t, std::size_t seen) { return seen <= count; })));
}

// With "e", U+0301 and "x" the boundaries are 3 and 4, so a limit of 3 keeps the accented letter
// and a limit of 2 gives an empty string.
std::string prefixWithinBytes(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    return std::string(text.substr(
        0, wholeCharacterPrefix(
               text, [&](std::size_t bytes, std::size_t) { return bytes <= maxBytes; })));
}

std::vector<std::size_t> characterBoundaries(std::string_view text) {
    // The walk reports only the ends of characters, so the starting 0 is put in here. "ab" gives
    // 0, 1, 2.
    std::vector<std::size_t> boundaries{0};
    if (text.empty()) return boundaries;
    // Accepting every prefix drives the walk to the end of the text; the offsets are gathered on
    // the way and the returned length is not needed.
    wholeCharacterPrefix(text, [&](std::size_t bytes, std::size_t) {
        boundaries.push_back(bytes);
        return true;
    });
    return boundaries;
}

}  // namespace veltrimora::UnicodeText
