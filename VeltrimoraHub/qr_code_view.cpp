/*
 * Keeps the last image set and stretches it over the whole fixed square when painting; a null
 * image leaves the square unpainted.
 */
#include "VeltrimoraHub/qr_code_view.hpp"

#include <QPainter>

namespace veltrimora {

QRCodeView::QRCodeView(QWidget* parent) : QWidget(parent) {
    setFixedSize(side, side);
    setAccessibleName(QString::fromUtf8(accessibleLabel));
}

void QRCodeView::setImage(const QImage& image) {
    image_ = image;
    // Only schedules the repaint; paintEvent draws later from image_.
    update();
}

void QRCodeView::paintEvent(QPaintEvent*) {
    if (image_.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.drawImage(QRect(0, 0, side, side), image_);
}

}  // namespace veltrimora
