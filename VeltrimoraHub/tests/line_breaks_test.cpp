/*
 * Checks where Japanese and mixed text may be broken into lines, from single rules up to whole
 * wrapped labels. Tables compare the allowed breaks, the preferred breaks that keep short
 * bracketed phrases together, and the forced break for a run that has no good place. The last test
 * wraps long panel texts at many widths and checks the resulting lines against the same rules.
 */
#include "VeltrimoraHub/line_breaks.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>

#include "VeltrimoraHub/wrapped_label.hpp"

namespace veltrimora {
namespace {

// The text cut at the positions, joined with "|".
QString cut(const QString& text, const QList<int>& positions) {
    // Positions are indices into the QString, in ascending order, each naming the character that
    // would begin the next line. For "a😀b" the cuts are 1 and 3, as the emoji takes two code
    // units, which gives "a|😀|b". With no positions the text comes back unchanged.
    QString out;
    int start = 0;
    for (int position : positions) {
        out += text.mid(start, position - start) + QLatin1Char('|');
        start = position;
    }
    return out + text.mid(start);
}

QString pieces(const QString& text) {
    return cut(text, LineBreaks::opportunities(text));
}

struct BreakCase {
    const char* name;
    QString text;
    // The expected text with "|" at each break, used by both the plain and the preferred tables.
    QString pieces;
};

class BreakOpportunities : public ::testing::TestWithParam<BreakCase> {};

TEST_P(BreakOpportunities, FollowTheJapaneseRules) {
    // Compared as std::string so that a failure prints readable text.
    EXPECT_EQ(pieces(GetParam().text).toStdString(), GetParam().pieces.toStdString());
}

// A mark that may not begin a line is joined to the character before it: small kana and the long
// vowel mark give "ちょっ|と|ポー|ト". A space stays at the end of the piece before it, so no piece
// begins with one.
INSTANTIATE_TEST_SUITE_P(
    Texts, BreakOpportunities,
    ::testing::Values(
        // A path in brackets is one piece with its brackets.
        BreakCase{"pathInBrackets", QStringLiteral("ません（/usr/bin/python3）"),
                  QStringLiteral("ま|せ|ん|（/usr/bin/python3）")},
        // No closing bracket or full stop begins a line.
        BreakCase{"closingBracketAndStop", QStringLiteral("ます）。次"),
                  QStringLiteral("ま|す）。|次")},
        BreakCase{"smallKanaAndLongVowel", QStringLiteral("ちょっとポート"),
                  QStringLiteral("ちょっ|と|ポー|ト")},
        BreakCase{"quotedWord", QStringLiteral("「つなぐ」を"), QStringLiteral("「つ|な|ぐ」|を")},
        BreakCase{"numberInBrackets", QStringLiteral("待っています（ポート 47900）"),
                  QStringLiteral("待っ|て|い|ま|す|（ポー|ト |47900）")},
        BreakCase{"url", QStringLiteral("先 wss://relay.example.jp/hub?x=1 へ"),
                  QStringLiteral("先 |wss://relay.example.jp/hub?x=1 |へ")},
        BreakCase{"latinSentence", QStringLiteral("Traceback (most recent call last):"),
                  QStringLiteral("Traceback |(most |recent |call |last):")},
        BreakCase{"latinWordBesideJapanese", QStringLiteral("iPhoneで"),
                  QStringLiteral("iPhone|で")},
        BreakCase{"ideographicSpaceAndIterationMark", QStringLiteral("人々　時"),
                  QStringLiteral("人々　|時")},
        BreakCase{"surrogatePairStaysWhole", QStringLiteral("a😀b"), QStringLiteral("a|😀|b")}),
    [](const ::testing::TestParamInfo<BreakCase>& info) { return info.param.name; });

class PreferredBreaks : public ::testing::TestWithParam<BreakCase> {};

// Preferred breaks are stricter than the plain ones: inside a short bracketed phrase there are
// none, while outside it the same rules apply.
TEST_P(PreferredBreaks, KeepShortBracketedPhrasesWhole) {
    EXPECT_EQ(
        cut(GetParam().text, LineBreaks::preferredOpportunities(GetParam().text)).toStdString(),
        GetParam().pieces.toStdString());
}

// The six characters in the first phrase stay together, and the thirteen in the long one break as
// usual. A nested pair stays whole with its outer brackets. Brackets without a partner form no
// phrase, so only the rules for line starts and ends apply to them.
INSTANTIATE_TEST_SUITE_P(
    Texts, PreferredBreaks,
    ::testing::Values(BreakCase{"shortPhrase", QStringLiteral("ません（権が要ります）と"),
                                QStringLiteral("ま|せ|ん|（権が要ります）|と")},
                      BreakCase{"nested", QStringLiteral("の（「鍵」や）で"),
                                QStringLiteral("の|（「鍵」や）|で")},
                      // A long phrase in brackets still breaks inside.
                      BreakCase{"longPhrase", QStringLiteral("（一二三四五六七八九十一二三）"),
                                QStringLiteral("（一|二|三|四|五|六|七|八|九|十|一|二|三）")},
                      BreakCase{"unbalanced", QStringLiteral("あ）い（う"),
                                QStringLiteral("あ）|い|（う")}),
    [](const ::testing::TestParamInfo<BreakCase>& info) { return info.param.name; });

struct ForcedCase {
    const char* name;
    QString text;
    // The furthest index at which the run still fits. The break may fall earlier to spare a path,
    // a bracket or a surrogate pair.
    int limit;
    int expected;
};

class ForcedBreak : public ::testing::TestWithParam<ForcedCase> {};

TEST_P(ForcedBreak, BreaksWhereLeastHarmIsDone) {
    const ForcedCase& c = GetParam();
    EXPECT_EQ(LineBreaks::forcedBreak(c.text, 0, c.limit), c.expected);
}

// In the path, the last slash within 16 characters is the 15th, so the break comes at 15, just
// after it. A limit of 6 in "abcdef）" would put the bracket first on the next line, so the break
// moves back to 5. A limit of 3 in "ab😀cd" falls between the two halves of the emoji and moves
// back to 2. With a limit of 0 the result is still 1, even though a closing bracket then begins a
// line, because a break at the start would never consume any text.
INSTANTIATE_TEST_SUITE_P(
    Runs, ForcedBreak,
    ::testing::Values(ForcedCase{"afterASlash", QStringLiteral("/usr/local/bin/python3"), 16, 15},
                      ForcedCase{"anywhereWithoutSlash", QStringLiteral("abcdefghij"), 6, 6},
                      ForcedCase{"notBeforeAClosingBracket", QStringLiteral("abcdef）"), 6, 5},
                      ForcedCase{"notInsideASurrogatePair", QStringLiteral("ab😀cd"), 3, 2},
                      ForcedCase{"alwaysProgresses", QStringLiteral("（）"), 0, 1}),
    [](const ::testing::TestParamInfo<ForcedCase>& info) { return info.param.name; });

// The panel's long texts at every width from narrow to wide: no line begins with a closing
// bracket, a full stop or a small kana, none ends with an opening bracket, and a path or a short
// bracketed phrase stays on one line wherever it fits on one.
TEST(WrappedLines, KeepTheRulesAtEveryWidth) {
    const QString path = QStringLiteral("/usr/bin/python3");
    const QStringList texts = {
        QStringLiteral("Python が見つかりません（") + path +
            QStringLiteral("）。python3 を入れて"
                           "ください"),
        QStringLiteral("ハブの鍵を鍵束から読めませんでした: 鍵束がロックされています。鍵束のアプ"
                       "リ（「パスワードと鍵」や KWalletManager）でログインの鍵束のロックを解除"
                       "してから、もう一度開いてください"),
        QStringLiteral("iPhone で NAVELIX を開き、QR を読むと、この PC とつながります（同じ "
                       "Wi-Fi でも、外からでも使えます）"),
        QStringLiteral("ドキュメント: 読めません（アクセス権が要ります）"),
    };
    // The same font serves for wrapping and for measuring, so that the check whether a phrase fits
    // agrees with the widths the lines were made for.
    const QFont font = QApplication::font();
    const QFontMetrics metrics(font);
    for (const QString& text : texts) {
        for (int width = 60; width <= 420; width += 9) {
            const QStringList lines = WrappedLabel::wrap(text, font, width, 0);
            for (int i = 0; i < lines.size(); ++i) {
                const QString& line = lines[i];
                // Stops the test here, since front() and back() below need at least one character.
                ASSERT_FALSE(line.isEmpty());
                // The first line is exempt because its start is given by the text and not by a
                // break. The last line is exempt from the check on line ends for the same reason.
                if (i > 0) {
                    EXPECT_FALSE(LineBreaks::mayNotStartLine(line.front()))
                        << width << ": " << line.toStdString();
                }
                if (i + 1 < lines.size()) {
                    EXPECT_FALSE(LineBreaks::mayNotEndLine(line.back()))
                        << width << ": " << line.toStdString();
                }
            }
            // A path, and a short phrase in brackets, on one line wherever they fit on one (with
            // the marks that may not begin a line after them).
            for (const QString& whole : {QStringLiteral("（") + path + QStringLiteral("）。"),
                                         QStringLiteral("（アクセス権が要ります）")}) {
                // A phrase wider than the label has to be split, and one that is not in this text
                // cannot be looked for, so both are passed over.
                if (!text.contains(whole) || metrics.horizontalAdvance(whole) > width) continue;
                // Each line is searched separately, so a phrase that was split over two lines is
                // not found and the check fails.
                EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                        [&](const QString& line) { return line.contains(whole); }))
                    << width << ": " << lines.join(QLatin1Char('|')).toStdString();
            }
        }
    }
}

}  // namespace
}  // namespace veltrimora
