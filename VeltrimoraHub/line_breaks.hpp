#pragma once

// Where a line of the interface's mixed Japanese and Latin text may break, by the usual Japanese
// rules: between Japanese characters and around Latin words, after spaces, never inside a Latin
// word (so a path, a code or a URL stays whole), never before a closing bracket, a small kana or
// a punctuation mark, and never after an opening bracket.

#include <QList>
#include <QString>

namespace veltrimora::LineBreaks {

// A character that must not begin a line: closing brackets and quotes, Japanese and Latin
// punctuation, small kana, the long-vowel and iteration marks.
bool mayNotStartLine(QChar c);
// A character that must not end a line: opening brackets and quotes.
bool mayNotEndLine(QChar c);

// The positions (0 < position < size) at which a new line may begin, in increasing order. A line
// broken at one of them drops the spaces before the position.
QList<int> opportunities(const QString& text);

// A bracketed phrase of at most this many characters between its brackets reads best on one line.
inline constexpr int shortBracketLength = 12;

// The opportunities that leave short bracketed phrases ("（アクセス権が要ります）") whole: a
// wrapper uses these where a line allows, and the others only where none of these fits.
QList<int> preferredOpportunities(const QString& text);

// Where to break a run that cannot be kept whole within a line (`limit`: the end of what fits):
// just after a slash in the second half of the piece when there is one, else the largest position
// in (start, limit] that keeps the rules above, else the largest that splits no surrogate pair;
// always more than start.
int forcedBreak(const QString& text, int start, int limit);

}  // namespace veltrimora::LineBreaks
