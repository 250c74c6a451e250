/*
 * Encodes a text with libqrencode and paints the resulting modules into a grey-scale bitmap.
 * render checks its arguments before encoding and the image size before allocating, and answers
 * nullopt at each failed check. The bitmap starts out white and only dark modules are drawn, so
 * the quiet zone needs no drawing of its own.
 */
#include "kit/app/qr_code_renderer.hpp"

#include <qrencode.h>

#include <cmath>
#include <memory>

namespace veltrimora::QRCodeRenderer {
namespace {

// Far beyond any screen, and small enough that the pixel count cannot overflow.
constexpr long maxSide = 16384;

// The library allocates the code, so unique_ptr must release it through the library's own
// function.
struct CodeFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

std::optional<QRecLevel> levelFor(std::string_view name) {
    if (name == "L") return QR_ECLEVEL_L;
    if (name == "M") return QR_ECLEVEL_M;
    if (name == "Q") return QR_ECLEVEL_Q;
    if (name == "H") return QR_ECLEVEL_H;
    return std::nullopt;
}

}  // namespace

std::optional<GrayImage> render(std::string_view text, std::string_view correctionLevel,
                                double scale) {
    std::optional<QRecLevel> level = levelFor(correctionLevel);
    // The finite test also turns away NaN, and the upper bound comes before the conversion to long
    // below.
    if (!level || text.empty() || !std::isfinite(scale) || scale < 1 || scale > maxSide ||
        scale != std::floor(scale)) {
        return std::nullopt;
    }
    // Byte mode for the whole text, with the smallest version that holds it.
    std::unique_ptr<QRcode, CodeFree> code(
        QRcode_encodeData(static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char*>(text.data()), 0, *level));
    if (!code) return std::nullopt;

    const long pixelsPerModule = static_cast<long>(scale);
    const long modules = code->width;
    // The smallest code has 21 modules a side, so at scale 4 the side is (21 + 8) * 4 = 116
    // pixels.
    const long side = (modules + 2 * quietZoneModules) * pixelsPerModule;
    if (side > maxSide) return std::nullopt;

    GrayImage image;
    image.width = image.height = static_cast<int>(side);
    image.pixels.assign(static_cast<std::size_t>(side * side), 255);
    const long margin = quietZoneModules * pixelsPerModule;
    for (long row = 0; row < modules; ++row) {
        for (long column = 0; column < modules; ++column) {
            // Only the lowest bit gives the colour; the library keeps other facts about the module
            // in the higher ones.
            if ((code->data[row * modules + column] & 1) == 0) continue;  // a light module
            for (long y = 0; y < pixelsPerModule; ++y) {
                // With side 116 and scale 4 the margin is 16, so the module at row 2, column 3
                // starts at index 24 * 116 + 28 = 2812.
                auto* line = &image.pixels[static_cast<std::size_t>(
                    (margin + row * pixelsPerModule + y) * side + margin +
                    column * pixelsPerModule)];
                std::fill(line, line + pixelsPerModule, 0);
            }
        }
    }
    return image;
}

}  // namespace veltrimora::QRCodeRenderer
