/*
 * Checks how the label breaks text into lines and how tall it asks to be. The parameterised cases
 * measure each wrapped line against a fixed width and compare the joined lines with the input, so
 * that lost, added or reordered characters show up. The two tests after them look at heights, one
 * across two widths and the other against a fallback font.
 */
#include "VeltrimoraHub/wrapped_label.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>

namespace veltrimora {
namespace {

struct WrapCase {
    const char* name;
    QString text;
    // Zero means no limit: the test then leaves out the check of the line count.
    int maxLines;
};

class Wrapping : public ::testing::TestWithParam<WrapCase> {};

// Whatever the text, no line is wider than the space, nothing is lost without an ellipsis, and
// the line limit holds.
TEST_P(Wrapping, KeepsEveryLineInsideTheWidth) {
    const WrapCase& c = GetParam();
    const QFont font = QApplication::font();
    const QFontMetrics metrics(font);
    const int width = 120;
    const QStringList lines = WrappedLabel::wrap(c.text, font, width, c.maxLines);
    for (const QString& line : lines)
        EXPECT_LE(metrics.horizontalAdvance(line), width) << line.toStdString();
    if (c.maxLines > 0) {
        EXPECT_LE(lines.size(), c.maxLines);
    }

    // Spaces and line breaks may vanish where a line ends, so the texts are compared without them.
    // Only the input is stripped of newlines; one left inside a wrapped line makes the comparison
    // fail.
    QString joined = lines.join(QString());
    QString original = c.text;
    original.remove(QLatin1Char(' ')).remove(QLatin1Char('\n'));
    joined.remove(QLatin1Char(' '));
    if (joined.endsWith(QChar(0x2026))) {
        joined.chop(1);
        EXPECT_TRUE(original.startsWith(joined)) << joined.toStdString();
        // Strictly shorter, so an ellipsis after the complete text fails too.
        EXPECT_LT(joined.size(), original.size());
    } else {
        EXPECT_EQ(joined, original);
    }
}

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, Wrapping,
    ::testing::Values(
        WrapCase{"japaneseSentence",
                 QStringLiteral("合言葉の時間が切れました。もう一度「つなぐ」を押してください"), 0},
        WrapCase{"pathWithoutSpaces",
                 QStringLiteral("/home/someone/.local/share/jp.pildu.veltrimora.mac/"
                                "devices.broken-1700000000.json"),
                 0},
        WrapCase{"logCutToThreeLines",
                 QStringLiteral("Traceback (most recent call last):\n  File \"vorno_hub.py\", "
                                "line 12, in <module>\nImportError: no module named thing\nexit"),
                 3},
        WrapCase{"shortText", QStringLiteral("つながっている"), 8}),
    [](const ::testing::TestParamInfo<WrapCase>& info) { return info.param.name; });

TEST(WrappedLabel, GrowsTallerWhenNarrower) {
    WrappedLabel label(
        QStringLiteral("iPhone から新しい会話を始めると、PC で kestrel を作業場所で起こします。"));
    EXPECT_GT(label.heightForWidth(80), label.heightForWidth(400));
}

// A desktop whose font has no Japanese glyphs draws them in a fallback font with taller lines; the
// label must be given the height of those lines, or its last line is cut off.
TEST(WrappedLabel, IsAsTallAsTheFallbackFontsLinesForJapaneseText) {
    const QString fallback = QStringLiteral("Noto Sans CJK JP");
    if (!QFontDatabase::families().contains(fallback)) GTEST_SKIP() << "fonts-noto-cjk is missing";
    const QFont latin(QStringLiteral("DejaVu Sans"), 9);
    WrappedLabel label(
        QStringLiteral("「つなぐ」を押すと QR が出ます。iPhone で QR を読むと、この PC "
                       "とつながります"));
    label.setFont(latin);
    const int width = 200;
    const QStringList lines = WrappedLabel::wrap(label.fullText(), latin, width, 0);
    // With a single line, the product below would not show that further lines get the taller
    // height as well.
    ASSERT_GE(lines.size(), 2);
    QFont japanese(fallback);
    // The same point size as the label's font, so that the heights differ by font alone.
    japanese.setPointSizeF(latin.pointSizeF());
    EXPECT_GE(label.heightForWidth(width), lines.size() * QFontMetrics(japanese).height());
    EXPECT_GE(label.minimumSizeHint().height(), QFontMetrics(japanese).height());
}

}  // namespace
}  // namespace veltrimora
