/*
 * Paints a checkable button by hand, with the label on the left and the track and its knob at the
 * right edge. QAbstractButton keeps the checked state and handles the clicks; the code here
 * supplies only the measures and the picture. Both sizeHint() and paintEvent() take the track from
 * trackSize(), so the room asked for matches what is drawn.
 */
#include "VeltrimoraHub/switch_toggle.hpp"

#include <QPainter>
#include <QStyleOptionFocusRect>

#include "VeltrimoraHub/text_style.hpp"

namespace veltrimora {
namespace {

constexpr int labelGap = 8;

}  // namespace

SwitchToggle::SwitchToggle(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize SwitchToggle::trackSize() const {
    // Follows the font, but is at least 14: a font height of 20 gives 18, and 18 * 9 / 5 in whole
    // numbers makes the track 32 wide.
    const int height = qMax(14, fontMetrics().height() - 2);
    return {height * 9 / 5, height};
}

QSize SwitchToggle::sizeHint() const {
    const QSize track = trackSize();
    const int width = fontMetrics().horizontalAdvance(text()) + labelGap + track.width();
    return {width, qMax(track.height(), fontMetrics().height()) + 4};
}

void SwitchToggle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const QSize track = trackSize();
    // In a widget narrower than its hint the label gives up the room, and the track keeps its
    // size.
    const QRect textRect(0, 0, width() - track.width() - labelGap, height());
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text());

    // The switch sits at the end of the row, like a settings panel's.
    const QRectF trackRect(width() - track.width(), (height() - track.height()) / 2.0,
                           track.width(), track.height());
    const qreal radius = trackRect.height() / 2.0;
    QColor on = palette().color(QPalette::Highlight);
    QColor off = TextStyles::secondary(palette());
    off.setAlphaF(0.45f);
    QColor fill = isChecked() ? on : off;
    // This replaces the alpha and does not multiply it: a disabled switch that is off goes from
    // 0.45 to 0.4.
    if (!isEnabled()) fill.setAlphaF(0.4f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(trackRect, radius, radius);

    const qreal knobMargin = 2;
    // A track 18 high gets a knob of 14, which leaves 2 pixels around it at either end.
    const qreal knob = trackRect.height() - 2 * knobMargin;
    const qreal knobX =
        isChecked() ? trackRect.right() - knobMargin - knob : trackRect.left() + knobMargin;
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(knobX, trackRect.top() + knobMargin, knob, knob));

    if (hasFocus()) {
        QPen focus(palette().color(QPalette::Highlight));
        focus.setWidthF(1.5);
        painter.setPen(focus);
        painter.setBrush(Qt::NoBrush);
        // The radius grows by the same 1.5 as the rectangle, so the ring stays parallel to the
        // track's round ends.
        painter.drawRoundedRect(trackRect.adjusted(-1.5, -1.5, 1.5, 1.5), radius + 1.5,
                                radius + 1.5);
    }
}

}  // namespace veltrimora
