/*
 * Paints the ordinary tool button first and then, only while it has the focus, a ring over it.
 */
#include "VeltrimoraHub/icon_button.hpp"

#include <QPainter>

namespace veltrimora {

IconButton::IconButton(QWidget* parent) : QToolButton(parent) {
    setAutoRaise(true);
}

void IconButton::paintEvent(QPaintEvent* event) {
    QToolButton::paintEvent(event);
    if (!hasFocus()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
    painter.setBrush(Qt::NoBrush);
    // The pen is 2 wide and centred on its path, so an inset of 1 keeps the stroke inside the
    // widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
}

}  // namespace veltrimora
