/*
 * The whole text and the shown text are kept apart: a new text, width or font runs through
 * elide(), which cuts afresh from fullText_, so a label that grows gets its hidden letters back.
 */
#include "VeltrimoraHub/elided_label.hpp"

#include <QEvent>
#include <QFontMetrics>

#include "VeltrimoraHub/hover_tip.hpp"

namespace veltrimora {

// The tip makes the label its QObject parent and goes with it, so tip_ needs no delete.
ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent), tip_(new HoverTip(*this)) {
    setTextFormat(Qt::PlainText);
    // The ignored width policy lets a layout make the label narrower than its hint, which is when
    // elide() has something to cut.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void ElidedLabel::setFullText(const QString& text) {
    fullText_ = text;
    // A screen reader reads the whole text, whatever fits on the screen.
    setAccessibleName(text);
    elide();
    updateGeometry();
}

QString ElidedLabel::hoverTip() const {
    return tip_->text();
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    return {metrics.horizontalAdvance(fullText_) + margins.left() + margins.right() + 1,
            metrics.height() + margins.top() + margins.bottom()};
}

QSize ElidedLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    return {metrics.horizontalAdvance(QStringLiteral("M…M")),
            metrics.height() + margins.top() + margins.bottom()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        elide();
        updateGeometry();
    }
}

void ElidedLabel::elide() {
    const QFontMetrics metrics(font());
    const int available = contentsRect().width();
    // Margins wider than the label give a negative width, which counts as zero.
    const QString shown = metrics.elidedText(fullText_, Qt::ElideMiddle, qMax(0, available));
    // The base class gets the shortened text; fullText_ stays whole for the next resize.
    if (shown != text()) QLabel::setText(shown);
    // The whole text for the mouse only where it is cut; a screen reader has it as the name.
    tip_->setText(shown == fullText_ ? QString() : fullText_);
}

}  // namespace veltrimora
