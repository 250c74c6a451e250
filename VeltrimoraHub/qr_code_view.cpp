#include "VeltrimoraHub/qr_code_view.hpp"

#include <QPainter>

#include <cstring>

namespace veltrimora {

QRCodeView::QRCodeView(QWidget* parent) : QWidget(parent) {
    setFixedSize(side, side);
    setAccessibleName(QString::fromUtf8(accessibleLabel));
}

void QRCodeView::setImage(const QImage& image) {
    image_ = image;
    update();
}

QImage QRCodeView::toQImage(const GrayImage& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height) {
        return {};
    }
    QImage result(image.width, image.height, QImage::Format_Grayscale8);
    for (int y = 0; y < image.height; ++y) {
        std::memcpy(result.scanLine(y),
                    image.pixels.data() + static_cast<std::size_t>(y) * image.width,
                    static_cast<std::size_t>(image.width));
    }
    return result;
}

GrayImage QRCodeView::toGrayImage(const QImage& image) {
    const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    GrayImage result;
    result.width = gray.width();
    result.height = gray.height();
    result.pixels.resize(static_cast<std::size_t>(gray.width()) * gray.height());
    for (int y = 0; y < gray.height(); ++y) {
        std::memcpy(result.pixels.data() + static_cast<std::size_t>(y) * gray.width(),
                    gray.constScanLine(y), static_cast<std::size_t>(gray.width()));
    }
    return result;
}

void QRCodeView::paintEvent(QPaintEvent*) {
    if (image_.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.drawImage(QRect(0, 0, side, side), image_);
}

}  // namespace veltrimora
