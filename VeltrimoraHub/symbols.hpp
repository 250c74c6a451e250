#pragma once

// The small pictures of the panel and the guide window, drawn by us as one-colour SVG files in
// the application's resources and tinted when drawn, so that one file serves every colour and
// both light and dark themes.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace veltrimora {

enum class Symbol {
    lightbulbFill,
    lightbulbSlash,
    qrcode,
    link,
    copy,
    checkmarkCircleFill,
    xmarkCircleFill,
    xmark,
    minusCircle,
};

namespace Symbols {

// The symbol's file in the resources.
QString resourcePath(Symbol symbol);
// The symbol in `tint`, `size` logical pixels square, sharp at the device pixel ratio.
QPixmap pixmap(Symbol symbol, const QColor& tint, int size, qreal devicePixelRatio = 1.0);
// A button icon: the symbol in the palette's button text colour, dimmed when disabled.
QIcon buttonIcon(Symbol symbol, const QPalette& palette, int size = 16);

}  // namespace Symbols
}  // namespace veltrimora
