/*
 * Copies pixels row by row between a tightly packed buffer and QImage, whose rows are padded to a
 * multiple of four bytes: a row of 5 pixels takes 8 there, so one copy of the whole block would
 * shift the rows.
 */
#include "VeltrimoraHub/gray_image.hpp"

#include <cstring>

namespace veltrimora::GrayImages {

std::optional<QImage> toQImage(const GrayImage& image) {
    const auto width = static_cast<std::size_t>(image.width);
    // A negative size is refused before the product that uses its huge unsigned value.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != width * static_cast<std::size_t>(image.height)) {
        return std::nullopt;
    }
    QImage result(image.width, image.height, QImage::Format_Grayscale8);
    // Qt gives a null image when it cannot allocate the pixels.
    if (result.isNull()) return std::nullopt;
    for (int y = 0; y < image.height; ++y)
        std::memcpy(result.scanLine(y), image.pixels.data() + static_cast<std::size_t>(y) * width,
                    width);
    return result;
}

GrayImage fromQImage(const QImage& image) {
    const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    GrayImage result;
    result.width = gray.width();
    result.height = gray.height();
    const auto width = static_cast<std::size_t>(gray.width());
    result.pixels.resize(width * static_cast<std::size_t>(gray.height()));
    for (int y = 0; y < gray.height(); ++y)
        std::memcpy(result.pixels.data() + static_cast<std::size_t>(y) * width,
                    gray.constScanLine(y), width);
    return result;
}

}  // namespace veltrimora::GrayImages
