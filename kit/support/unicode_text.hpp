#pragma once

// Text taken from outside (a child's error output, a file) made safe to show, and cut by
// user-perceived characters so that a cut never splits one.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltrimora::UnicodeText {

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string repairUTF8(std::string_view bytes);

// Removes tab and the Unicode space separators (not line breaks) from both ends: the
// whitespace that the push-token rules and the relay address trim. Bytes that are not UTF-8
// stop the trimming and stay.
std::string trimHorizontalSpace(std::string_view text);

// Removes every control (Cc) and format (Cf) scalar, such as zero-width joiners and direction
// marks; the rest keep their order. The text must be valid UTF-8.
std::string removeControlAndFormat(std::string_view text);

// Removes white space and line breaks from both ends: the Unicode separators (Zs, Zl, Zp),
// U+0009 to U+000D and U+0085. The text must be valid UTF-8.
std::string trimWhitespaceAndNewlines(std::string_view text);

// The first `count` extended grapheme clusters of valid UTF-8 text.
std::string prefixCharacters(std::string_view text, std::size_t count);

// The byte offsets between the extended grapheme clusters of valid UTF-8 text, from 0 to its
// size: one more than the number of characters.
std::vector<std::size_t> characterBoundaries(std::string_view text);

// The longest prefix of whole extended grapheme clusters of valid UTF-8 text that takes at most
// `maxBytes` bytes, so that a cut by size never splits a character.
std::string prefixWithinBytes(std::string_view text, std::size_t maxBytes);

}  // namespace veltrimora::UnicodeText
