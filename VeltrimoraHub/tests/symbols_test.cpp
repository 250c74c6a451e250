#include "VeltrimoraHub/symbols.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>

#include "VeltrimoraHub/menu_bar_icon.hpp"

namespace veltrimora {
namespace {

// How much of the square the drawing covers, and whether every drawn pixel has the tint.
struct Coverage {
    double share = 0;
    bool tinted = true;
};

Coverage coverage(const QImage& image, const QColor& tint) {
    Coverage result;
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() < 128) continue;
            ++drawn;
            if (std::abs(pixel.red() - tint.red()) > 2 ||
                std::abs(pixel.green() - tint.green()) > 2 ||
                std::abs(pixel.blue() - tint.blue()) > 2) {
                result.tinted = false;
            }
        }
    }
    result.share = static_cast<double>(drawn) / (image.width() * image.height());
    return result;
}

class SymbolArt : public testing::TestWithParam<Symbol> {};

TEST_P(SymbolArt, DrawsInTheTintAtAnySize) {
    const QColor tint(200, 30, 60);
    for (int size : {16, 48}) {
        const QImage image = Symbols::pixmap(GetParam(), tint, size)
                                 .toImage()
                                 .convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.width(), size);
        const Coverage c = coverage(image, tint);
        EXPECT_GT(c.share, 0.08) << "size " << size;
        EXPECT_LT(c.share, 0.9) << "size " << size;
        EXPECT_TRUE(c.tinted) << "size " << size;
    }
}

INSTANTIATE_TEST_SUITE_P(Every, SymbolArt,
                         testing::Values(Symbol::lightbulbFill, Symbol::lightbulbSlash,
                                         Symbol::qrcode, Symbol::link, Symbol::copy,
                                         Symbol::checkmarkCircleFill, Symbol::xmarkCircleFill,
                                         Symbol::minusCircle));

TEST(MenuBarIcon, EveryStateHasAnIconForLightAndDarkPanels) {
    for (bool listening : {true, false}) {
        for (bool dark : {true, false}) {
            const QString path = MenuBarIcon::resourcePath(listening, dark);
            EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
            const QImage image = QIcon(path).pixmap(22, 22).toImage();
            EXPECT_FALSE(image.isNull()) << path.toStdString();
        }
    }
    EXPECT_NE(MenuBarIcon::resourcePath(true, false), MenuBarIcon::resourcePath(false, false));
    EXPECT_NE(MenuBarIcon::resourcePath(true, false), MenuBarIcon::resourcePath(true, true));
}

}  // namespace
}  // namespace veltrimora
