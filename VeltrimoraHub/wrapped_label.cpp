#include "VeltrimoraHub/wrapped_label.hpp"

#include <QEvent>
#include <QFontMetrics>

#include <algorithm>

#include "VeltrimoraHub/line_breaks.hpp"

namespace veltrimora {
namespace {

// A width for the size hint before the layout has given one: about a short sentence.
constexpr int naturalWidthLimit = 320;
constexpr QChar ellipsis(0x2026);

}  // namespace

WrappedLabel::WrappedLabel(QWidget* parent) : WrappedLabel(QString(), parent) {}

WrappedLabel::WrappedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setTextFormat(Qt::PlainText);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setFullText(text);
}

void WrappedLabel::setFullText(const QString& text) {
    if (text == fullText_ && !text.isEmpty()) return;
    fullText_ = text;
    // A screen reader reads the text as written, without the breaks that fit it to the width.
    setAccessibleName(text);
    rewrap();
    updateGeometry();
}

void WrappedLabel::setShownText(const std::optional<QString>& text) {
    setFullText(text.value_or(QString()));
    setVisible(text.has_value());
}

void WrappedLabel::setMaxLines(int maxLines) {
    maxLines_ = qMax(0, maxLines);
    rewrap();
    updateGeometry();
}

QStringList WrappedLabel::wrap(const QString& text, const QFont& font, int width, int maxLines) {
    QStringList lines;
    const int limit = qMax(1, width);
    const QFontMetrics metrics(font);
    const QStringList paragraphs = text.split(QLatin1Char('\n'));
    for (const QString& paragraph : paragraphs) {
        if (maxLines > 0 && lines.size() > maxLines) break;
        if (paragraph.isEmpty()) {
            lines << QString();
            continue;
        }
        const QList<int> breaks = LineBreaks::opportunities(paragraph) << int(paragraph.size());
        const QList<int> preferred = LineBreaks::preferredOpportunities(paragraph)
                                     << int(paragraph.size());
        const auto advance = [&](int start, int end) {
            // Spaces at a break belong to neither line.
            while (end > start && paragraph.at(end - 1) == QLatin1Char(' '))
                --end;
            return metrics.horizontalAdvance(paragraph.mid(start, end - start));
        };
        int start = 0;
        while (start < paragraph.size()) {
            const auto furthestFitting = [&](const QList<int>& positions) {
                int found = -1;
                for (int position : positions) {
                    if (position <= start) continue;
                    if (advance(start, position) > limit) break;
                    found = position;
                }
                return found;
            };
            int end = furthestFitting(preferred);
            if (end < 0) end = furthestFitting(breaks);
            if (end < 0) {
                // Not even the next unbreakable piece fits: break inside it, where least harm is
                // done.
                const int next = *std::upper_bound(breaks.begin(), breaks.end(), start);
                int fits = start + 1;
                while (fits < next && advance(start, fits + 1) <= limit)
                    ++fits;
                end = LineBreaks::forcedBreak(paragraph, start, fits);
            }
            int shownEnd = end;
            while (shownEnd > start && paragraph.at(shownEnd - 1) == QLatin1Char(' '))
                --shownEnd;
            lines << paragraph.mid(start, shownEnd - start);
            start = end;
            while (start < paragraph.size() && paragraph.at(start) == QLatin1Char(' '))
                ++start;
            if (maxLines > 0 && lines.size() > maxLines) break;
        }
        if (maxLines > 0 && lines.size() > maxLines) break;
    }
    if (maxLines > 0 && lines.size() > maxLines) {
        lines = lines.mid(0, maxLines);
        QString& last = lines.last();
        last = metrics.elidedText(last + ellipsis, Qt::ElideRight, limit);
        if (!last.endsWith(ellipsis)) last += ellipsis;
    }
    return lines;
}

int WrappedLabel::textHeight(const QString& shown, int width) const {
    if (shown.isEmpty()) return 0;
    // Measured the way the label draws it: a line of Japanese text set in a Latin font takes the
    // glyphs, and the taller line, of a fallback font, which the font's own line height misses.
    const QRect bounds = QFontMetrics(font()).boundingRect(
        QRect(0, 0, qMax(1, width), QWIDGETSIZE_MAX), int(Qt::AlignLeft | Qt::AlignTop), shown);
    return bounds.height();
}

int WrappedLabel::heightForWidth(int width) const {
    const QMargins margins = contentsMargins();
    const int inner = width - margins.left() - margins.right() - 2 * margin();
    const QString shown = fullText_.isEmpty()
                              ? QString()
                              : wrap(fullText_, font(), inner, maxLines_).join(QLatin1Char('\n'));
    return textHeight(shown, inner) + margins.top() + margins.bottom() + 2 * margin();
}

QSize WrappedLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    int natural = 0;
    for (const QString& paragraph : fullText_.split(QLatin1Char('\n')))
        natural = qMax(natural, metrics.horizontalAdvance(paragraph));
    const QMargins margins = contentsMargins();
    const int width =
        qMin(natural, naturalWidthLimit) + margins.left() + margins.right() + 2 * margin() + 1;
    return {width, heightForWidth(width)};
}

QSize WrappedLabel::minimumSizeHint() const {
    // Layouts sum minimum heights without asking for the height at the real width, so the
    // minimum is one line (the first, unwrapped); the height for the width given comes from
    // heightForWidth.
    const QMargins margins = contentsMargins();
    const QString firstLine = fullText_.section(QLatin1Char('\n'), 0, 0);
    const int height = fullText_.isEmpty() ? 0
                                           : qMax(QFontMetrics(font()).height(),
                                                  textHeight(firstLine, QWIDGETSIZE_MAX));
    return {QFontMetrics(font()).horizontalAdvance(QStringLiteral("MMMM")),
            height + margins.top() + margins.bottom() + 2 * margin()};
}

void WrappedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    rewrap();
}

void WrappedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        rewrap();
        updateGeometry();
    }
}

void WrappedLabel::rewrap() {
    const QMargins margins = contentsMargins();
    const int inner = width() - margins.left() - margins.right() - 2 * margin();
    const QString shown = wrap(fullText_, font(), inner, maxLines_).join(QLatin1Char('\n'));
    if (shown != text()) QLabel::setText(shown);
}

}  // namespace veltrimora
