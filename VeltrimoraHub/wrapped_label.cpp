#include "VeltrimoraHub/wrapped_label.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QTextLayout>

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
        QTextLayout layout(paragraph, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(limit);
            QString piece = paragraph.mid(line.textStart(), line.textLength());
            // Spaces at a break belong to neither line.
            while (piece.endsWith(QLatin1Char(' ')))
                piece.chop(1);
            lines << piece;
            if (maxLines > 0 && lines.size() > maxLines) break;
        }
        layout.endLayout();
    }
    if (maxLines > 0 && lines.size() > maxLines) {
        lines = lines.mid(0, maxLines);
        QString& last = lines.last();
        last = metrics.elidedText(last + ellipsis, Qt::ElideRight, limit);
        if (!last.endsWith(ellipsis)) last += ellipsis;
    }
    return lines;
}

int WrappedLabel::lineCount(int width) const {
    if (fullText_.isEmpty()) return 0;
    return static_cast<int>(wrap(fullText_, font(), width, maxLines_).size());
}

int WrappedLabel::heightForWidth(int width) const {
    const QMargins margins = contentsMargins();
    const int inner = width - margins.left() - margins.right() - 2 * margin();
    const int lines = lineCount(inner);
    const QFontMetrics metrics(font());
    const int textHeight = lines == 0 ? 0 : metrics.height() + (lines - 1) * metrics.lineSpacing();
    return textHeight + margins.top() + margins.bottom() + 2 * margin();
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
    // minimum is one line; the height for the width given comes from heightForWidth.
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    const int lines = fullText_.isEmpty() ? 0 : 1;
    return {metrics.horizontalAdvance(QStringLiteral("MMMM")),
            lines * metrics.height() + margins.top() + margins.bottom() + 2 * margin()};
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
