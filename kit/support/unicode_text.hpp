#pragma once

// Text taken from outside (a child's error output, a file) made safe to show, and cut by
// user-perceived characters so that a cut never splits one.

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrimora::UnicodeText {

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string repairUTF8(std::string_view bytes);

// Removes tab and the Unicode space separators (not line breaks) from both ends. The text
// must be valid UTF-8.
std::string trimHorizontalSpace(std::string_view text);

// Removes every control (Cc) and format (Cf) scalar, such as zero-width joiners and direction
// marks; the rest keep their order. The text must be valid UTF-8.
std::string removeControlAndFormat(std::string_view text);

// Removes white space and line breaks from both ends: the Unicode separators (Zs, Zl, Zp),
// U+0009 to U+000D and U+0085. The text must be valid UTF-8.
std::string trimWhitespaceAndNewlines(std::string_view text);

// The first `count` extended grapheme clusters of valid UTF-8 text.
std::string prefixCharacters(std::string_view text, std::size_t count);

}  // namespace veltrimora::UnicodeText
