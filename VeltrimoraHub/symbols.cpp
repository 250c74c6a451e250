/*
 * Renders the SVG resources into tinted pixmaps and button icons. buttonIcon() calls pixmap() once
 * for each state it fills, and pixmap() gets its file from resourcePath(), which calls
 * loadAppResources() before it gives out a path. Nothing is cached here, so each call renders
 * again.
 */
#include "VeltrimoraHub/symbols.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

#include "VeltrimoraHub/app_resources.hpp"
#include "VeltrimoraHub/text_style.hpp"

namespace veltrimora::Symbols {

QString resourcePath(Symbol symbol) {
    loadAppResources();
    switch (symbol) {
        case Symbol::lightbulbFill:
            return QStringLiteral(":/icons/lightbulb-fill.svg");
        case Symbol::lightbulbSlash:
            return QStringLiteral(":/icons/lightbulb-slash.svg");
        case Symbol::qrcode:
            return QStringLiteral(":/icons/qrcode.svg");
        case Symbol::link:
            return QStringLiteral(":/icons/link.svg");
        case Symbol::copy:
            return QStringLiteral(":/icons/copy.svg");
        case Symbol::checkmarkCircleFill:
            return QStringLiteral(":/icons/checkmark-circle-fill.svg");
        case Symbol::xmarkCircleFill:
            return QStringLiteral(":/icons/xmark-circle-fill.svg");
        case Symbol::xmark:
            return QStringLiteral(":/icons/xmark.svg");
        case Symbol::minusCircle:
            return QStringLiteral(":/icons/minus-circle.svg");
    }
    // Reached only by a value that is none of the enumerators.
    return {};
}

QPixmap pixmap(Symbol symbol, const QColor& tint, int size, qreal devicePixelRatio) {
    // The side in physical pixels: size 16 at a ratio of 1.5 gives 24. At least 1, because an
    // image without pixels cannot be painted on.
    const int side = qMax(1, qRound(size * devicePixelRatio));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The painter ends with this block, before the image is turned into a pixmap.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        QSvgRenderer renderer(resourcePath(symbol));
        renderer.render(&painter, QRectF(0, 0, side, side));
        // Keep the drawing's coverage, replace its colour.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), tint);
    }
    QPixmap result = QPixmap::fromImage(image);
    // Set only after drawing, so that the painting above counts in physical pixels; the 24 pixels
    // then show as 16 logical ones.
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

QIcon buttonIcon(Symbol symbol, const QPalette& palette, int size) {
    // Without an application object there is no ratio to ask for, and 1.0 stands in.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QIcon icon;
    icon.addPixmap(
        pixmap(symbol, palette.color(QPalette::Active, QPalette::ButtonText), size, ratio),
        QIcon::Normal);
    // Both pictures keep the colours of the palette given here, so a changed palette needs a new
    // icon.
    icon.addPixmap(pixmap(symbol, TextStyles::secondary(palette), size, ratio), QIcon::Disabled);
    return icon;
}

}  // namespace veltrimora::Symbols
