#pragma once

// The pairing link as a QR code image: black modules on white, each module scale x scale
// pixels, with a quiet zone of 4 modules on every side.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrimora {

// An 8-bit grey-scale bitmap, row by row with no padding: 0 is black, 255 white. The view turns
// it into a toolkit image.
struct GrayImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    std::uint8_t at(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)];
    }
    friend bool operator==(const GrayImage&, const GrayImage&) = default;
};

namespace QRCodeRenderer {

inline constexpr int quietZoneModules = 4;

// The text's UTF-8 bytes as one QR code with the correction level "L", "M", "Q" or "H".
// Nothing when the code cannot be made: an empty or too long text, another level, a scale that
// is not a whole number of pixels from 1 up, or an image too large to hold.
std::optional<GrayImage> render(std::string_view text, std::string_view correctionLevel,
                                double scale);

// The messages of the QR codes found in the image, in the order they were found; for checks.
std::vector<std::string> read(const GrayImage& image);

}  // namespace QRCodeRenderer
}  // namespace veltrimora
