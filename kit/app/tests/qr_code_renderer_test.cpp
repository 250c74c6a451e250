/*
 * Renders texts to grey images and reads them back with the same class, so the round trip is the
 * main proof that a code is usable. Beside that, gridOf() rebuilds the module grid from the pixels
 * and fails on blurred or uneven modules that a tolerant reader could still accept. The remaining
 * tests pin the answers for input that gives no code: render() returns nullopt and read() returns
 * an empty list.
 */
#include "kit/app/qr_code_renderer.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "e2e/pairing_payload.hpp"

namespace veltrimora {
namespace {

std::string pairingLink() {
    PairingPayload payload;
    payload.code = "482913";
    payload.hubPublicKey = Bytes(32, 0x5a);
    payload.urls = {"http://192.168.1.20:47900", "http://hub.local:47900",
                    "https://relay.veltrimora.jp/h/0123456789abcdef0123456789abcdef"};
    return payload.link();
}

// The module grid of an image rendered at `scale`, checking on the way that every module is a
// uniform scale x scale square of pure black or white.
struct Grid {
    int modules = 0;
    std::vector<bool> dark;
};

// Gives nullopt when the image is not square, its side is no multiple of the scale, or a module is
// grey or mixed. The outer loops visit modules, the inner ones compare each pixel of a module with
// its top-left pixel.
std::optional<Grid> gridOf(const GrayImage& image, int scale) {
    const int quiet = QRCodeRenderer::quietZoneModules;
    if (image.width != image.height || image.width % scale != 0) return std::nullopt;
    Grid grid;
    // The side counts the quiet zone twice: at scale 6 an image 318 pixels wide has 318 / 6 = 53
    // modules, less 2 * 4, which leaves a code of 45.
    grid.modules = image.width / scale - 2 * quiet;
    for (int row = 0; row < grid.modules; ++row) {
        for (int column = 0; column < grid.modules; ++column) {
            const int x0 = (column + quiet) * scale, y0 = (row + quiet) * scale;
            const std::uint8_t value = image.at(x0, y0);
            if (value != 0 && value != 255) return std::nullopt;
            for (int y = y0; y < y0 + scale; ++y)
                for (int x = x0; x < x0 + scale; ++x)
                    if (image.at(x, y) != value) return std::nullopt;
            // Row by row, so module (row, column) is at index row * modules + column and dark[0]
            // is the top-left one.
            grid.dark.push_back(value == 0);
        }
    }
    return grid;
}

TEST(QRCodeRenderer, APairingLinkRendersAndReadsBack) {
    const std::string link = pairingLink();
    auto image = QRCodeRenderer::render(link, "M", 6);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(QRCodeRenderer::read(*image), std::vector<std::string>{link});

    auto grid = gridOf(*image, 6);
    ASSERT_TRUE(grid.has_value()) << "every module is a 6 x 6 block of black or white";
    // A QR code of version v has 17 + 4v modules a side; the image adds 4 on every side.
    EXPECT_EQ((grid->modules - 17) % 4, 0);
    // 21 modules is version 1, the smallest code. It would pass the remainder check above, but a
    // link with three addresses needs a larger one.
    EXPECT_GT(grid->modules, 21);
    EXPECT_EQ(image->width, (grid->modules + 8) * 6);
    // The quiet zone: 24 white pixels on every side.
    for (int i = 0; i < image->width; ++i) {
        // 24 is 4 quiet modules of 6 pixels. The depth d counts inwards from the edge, and the
        // four pairs are the top, bottom, left and right margins.
        for (int d = 0; d < 24; ++d) {
            for (auto [x, y] : {std::pair{i, d}, std::pair{i, image->width - 1 - d},
                                std::pair{d, i}, std::pair{image->width - 1 - d, i}}) {
                ASSERT_EQ(image->at(x, y), 255) << x << "," << y;
            }
        }
    }
    // The code itself starts right after it: the dark corner of the top-left finder pattern.
    EXPECT_TRUE(grid->dark[0]);
    EXPECT_EQ(image->at(24, 24), 0);
    EXPECT_EQ(image->at(23, 24), 255);
}

TEST(QRCodeRenderer, OtherTextsLevelsAndScalesReadBack) {
    for (auto [text, level, scale] :
         {std::tuple{std::string("veltrimora://pair?code=000000"), "L", 3.0},
          std::tuple{std::string("ハブとつなぐ: 日本語のテキスト"), "H", 4.0},
          std::tuple{std::string(1000, 'x'), "Q", 2.0}}) {
        auto image = QRCodeRenderer::render(text, level, scale);
        ASSERT_TRUE(image.has_value()) << level;
        EXPECT_EQ(QRCodeRenderer::read(*image), std::vector<std::string>{text}) << level;
        // The scales are whole numbers held as doubles, so the cast loses nothing.
        EXPECT_TRUE(gridOf(*image, static_cast<int>(scale)).has_value());
    }
}

TEST(QRCodeRenderer, AbsentWhenTheCodeCannotBeMade) {
    const std::string link = pairingLink();
    EXPECT_EQ(QRCodeRenderer::render("", "M", 6), std::nullopt);
    // Lower-case text needs byte mode, where the largest code holds 2331 bytes at level M.
    EXPECT_EQ(QRCodeRenderer::render(std::string(3000, 'x'), "M", 6), std::nullopt)
        << "more than a QR code holds at level M";
    for (const char* level : {"", "m", "X", "MM"})
        EXPECT_EQ(QRCodeRenderer::render(link, level, 6), std::nullopt) << level;
    // Zero, negative, fractional, huge, NaN and infinite scales. NaN compares false with
    // everything, so a plain range check such as scale <= 0 would let it through.
    for (double scale : {0.0, -6.0, 2.5, 1e9, std::nan(""), HUGE_VAL})
        EXPECT_EQ(QRCodeRenderer::render(link, "M", scale), std::nullopt) << scale;
}

TEST(QRCodeRenderer, ReadFindsNothingInABlankOrMalformedImage) {
    GrayImage blank{120, 120, std::vector<std::uint8_t>(120 * 120, 255)};
    EXPECT_TRUE(QRCodeRenderer::read(blank).empty());
    // The size promises 14400 pixels but only 10 bytes are there, so read() has to notice the
    // mismatch instead of indexing by width and height.
    GrayImage wrongSize{120, 120, std::vector<std::uint8_t>(10, 255)};
    EXPECT_TRUE(QRCodeRenderer::read(wrongSize).empty());
    EXPECT_TRUE(QRCodeRenderer::read(GrayImage{}).empty());
}

}  // namespace
}  // namespace veltrimora
