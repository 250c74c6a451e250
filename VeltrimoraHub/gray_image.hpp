#pragma once

// The QR renderer's grey-scale bitmap and Qt's image, both ways: the controller keeps the
// offer's code as a Qt image, and checks read a drawn code back.

#include <QImage>

#include <optional>

#include "kit/app/qr_code_renderer.hpp"

namespace veltrimora::GrayImages {

// A deep copy; none for an empty or inconsistent bitmap.
std::optional<QImage> toQImage(const GrayImage& image);
// Any image as 8-bit grey.
GrayImage fromQImage(const QImage& image);

}  // namespace veltrimora::GrayImages
