#include "VeltrimoraHub/line_breaks.hpp"

#include <algorithm>
#include <utility>

namespace veltrimora::LineBreaks {
namespace {

bool isSpace(QChar c) {
    return c == QLatin1Char(' ') || c == QChar(0x3000) || c == QLatin1Char('\t');
}

// Letters, digits and the marks of paths, codes and URLs: their runs are kept whole. Brackets and
// sentence punctuation are not among them, so that "(path)" and "word," break as text does.
bool isWordCharacter(QChar c) {
    if (c.unicode() < 0x80) {
        return c.isLetterOrNumber() || QStringLiteral("/\\.-_~:@#%&+=?*$'\"`^|<>").contains(c);
    }
    // Latin, Greek and Cyrillic letters with their accents, as in a file or a person's name.
    return c.unicode() < 0x0530 && c.isLetterOrNumber();
}

}  // namespace

bool mayNotStartLine(QChar c) {
    static const QString set = QStringLiteral(
        ")]}>、。，．,.：；:;？！?!・…‥ー～〜"
        "）］｝〕〉》」』】〙〗〟’”»›"
        "ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶㇰㇱㇲㇳㇴㇵㇶㇷㇸㇹㇺㇻㇼㇽㇾㇿ"
        "ヽヾゝゞ々〻");
    return set.contains(c);
}

bool mayNotEndLine(QChar c) {
    static const QString set = QStringLiteral("([{（［｛〔〈《「『【〘〖〝‘“«‹");
    return set.contains(c);
}

QList<int> opportunities(const QString& text) {
    QList<int> positions;
    for (int i = 1; i < text.size(); ++i) {
        const QChar before = text.at(i - 1);
        const QChar after = text.at(i);
        if (after.isLowSurrogate() || isSpace(after)) continue;
        if (mayNotStartLine(after)) continue;
        if (isSpace(before)) {
            positions << i;
            continue;
        }
        if (mayNotEndLine(before)) continue;
        if (isWordCharacter(before) && isWordCharacter(after)) continue;
        positions << i;
    }
    return positions;
}

QList<int> preferredOpportunities(const QString& text) {
    static const QString opening = QStringLiteral("(（「『【〔［");
    static const QString closing = QStringLiteral(")）」』】〕］");
    // The spans strictly inside short bracket pairs, outermost pairs included.
    QList<std::pair<int, int>> inside;
    QList<int> open;
    for (int i = 0; i < text.size(); ++i) {
        if (const qsizetype kind = opening.indexOf(text.at(i)); kind >= 0) {
            open << i;
        } else if (closing.contains(text.at(i)) && !open.isEmpty()) {
            const int from = open.takeLast();
            if (i - from - 1 <= shortBracketLength) inside << std::make_pair(from, i);
        }
    }
    QList<int> positions;
    for (int position : opportunities(text)) {
        const bool withinShort = std::any_of(inside.begin(), inside.end(), [&](const auto& span) {
            return position > span.first && position <= span.second;
        });
        if (!withinShort) positions << position;
    }
    return positions;
}

int forcedBreak(const QString& text, int start, int limit) {
    const auto splitsPair = [&](int position) {
        return position < text.size() && text.at(position).isLowSurrogate();
    };
    limit = qMin(limit, int(text.size()));
    // A path broken after one of its slashes still reads as a path.
    for (int position = limit; position > start + (limit - start) / 2; --position) {
        if (text.at(position - 1) == QLatin1Char('/') && !splitsPair(position) &&
            (position == text.size() || !mayNotStartLine(text.at(position)))) {
            return position;
        }
    }
    for (int position = limit; position > start + 1; --position) {
        if (splitsPair(position)) continue;
        if (position < text.size() && mayNotStartLine(text.at(position))) continue;
        if (mayNotEndLine(text.at(position - 1))) continue;
        return position;
    }
    for (int position = limit; position > start + 1; --position) {
        if (!splitsPair(position)) return position;
    }
    return qMin(start + (splitsPair(start + 1) ? 2 : 1), int(text.size()));
}

}  // namespace veltrimora::LineBreaks
