#include "VeltrimoraHub/symbols.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QPainter>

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

class SymbolArt : public ::testing::TestWithParam<Symbol> {};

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
                         ::testing::Values(Symbol::lightbulbFill, Symbol::lightbulbSlash,
                                           Symbol::qrcode, Symbol::link, Symbol::copy,
                                           Symbol::checkmarkCircleFill, Symbol::xmarkCircleFill,
                                           Symbol::xmark, Symbol::minusCircle));

// How many of the icon's pixels stand out from the panel behind it: drawn over the panel's
// colour, those that differ from it clearly in lightness.
int standingOut(const QIcon& icon, const QColor& panel) {
    QImage image(22, 22, QImage::Format_ARGB32);
    image.fill(panel);
    {
        QPainter painter(&image);
        painter.drawPixmap(0, 0, icon.pixmap(22, 22));
    }
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (std::abs(image.pixelColor(x, y).lightness() - panel.lightness()) > 90) ++count;
        }
    }
    return count;
}

// Trays do not say whether their panel is light or dark: both states must read on either, the
// crossed-out bulb above all, which is only lines.
TEST(MenuBarIcon, BothStatesReadOnLightAndDarkPanels) {
    for (bool listening : {true, false}) {
        const QString path = MenuBarIcon::resourcePath(listening);
        ASSERT_TRUE(QFile::exists(path)) << path.toStdString();
        for (const QColor panel : {QColor(0xf6, 0xf5, 0xf4), QColor(0xde, 0xdd, 0xda),
                                   QColor(0x30, 0x30, 0x30), QColor(0x00, 0x00, 0x00)}) {
            EXPECT_GT(standingOut(MenuBarIcon::icon(listening), panel), 22 * 22 / 10)
                << path.toStdString() << " on " << panel.name().toStdString();
        }
    }
    EXPECT_NE(MenuBarIcon::resourcePath(true), MenuBarIcon::resourcePath(false));
}

}  // namespace
}  // namespace veltrimora
