/*
 * Builds fonts by scaling a base font and setting a weight, and puts fonts and colours on labels.
 * The proportional and the fixed-width fonts take their factors and weights from the same table.
 * Nothing is cached: the application font is read again on each call that needs it, so fonts
 * already handed out keep their size when it changes.
 */
#include "VeltrimoraHub/text_style.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>

namespace veltrimora::TextStyles {
namespace {

struct StyleMetrics {
    double scale;  // of the body size
    QFont::Weight weight;
};

// Proportions of the familiar native styles, loosened at the small end: Japanese glyphs need a
// few more pixels than Latin ones to stay legible on ordinary screens.
StyleMetrics metrics(TextStyle style) {
    switch (style) {
        case TextStyle::title:
            return {1.7, QFont::Normal};
        case TextStyle::title2:
            return {1.3, QFont::Normal};
        case TextStyle::headline:
            return {1.0, QFont::DemiBold};
        case TextStyle::subheadline:
            return {0.92, QFont::Normal};
        case TextStyle::body:
            return {1.0, QFont::Normal};
        case TextStyle::callout:
            return {0.96, QFont::Normal};
        case TextStyle::caption:
            return {0.88, QFont::Normal};
        case TextStyle::caption2:
            return {0.82, QFont::Normal};
    }
    // Reached only by a value outside the enumerators, which then gets the body style.
    return {1.0, QFont::Normal};
}

// Keeps the unit of the base, as Qt reports a point size of -1 for a font sized in pixels. At
// 0.82, 10 points become 8.2, while 13 pixels become 10.66, rounded to 11. Qt refuses a pixel size
// of zero, hence the minimum of 1.
void setScaledSize(QFont& font, const QFont& base, double scale) {
    if (base.pointSizeF() > 0) {
        font.setPointSizeF(base.pointSizeF() * scale);
    } else {
        font.setPixelSize(qMax(1, qRound(base.pixelSize() * scale)));
    }
}

// The share is the part of the first colour, from 0 to 1: black mixed with white at 0.58 gives
// 0.42 in each channel. Alpha is not carried over, so the result is opaque.
QColor mix(const QColor& a, const QColor& b, double share) {
    return QColor::fromRgbF(static_cast<float>(a.redF() * share + b.redF() * (1 - share)),
                            static_cast<float>(a.greenF() * share + b.greenF() * (1 - share)),
                            static_cast<float>(a.blueF() * share + b.blueF() * (1 - share)));
}

}  // namespace

QFont font(TextStyle style) {
    return font(style, QApplication::font());
}

QFont font(TextStyle style, const QFont& base) {
    const StyleMetrics m = metrics(style);
    QFont result = base;
    setScaledSize(result, base, m.scale);
    result.setWeight(m.weight);
    return result;
}

QFont monospaced(TextStyle style) {
    const QFont base = QApplication::font();
    QFont result = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Scaled from the application font, not from the fixed font's own size, so that both kinds
    // match side by side.
    setScaledSize(result, base, metrics(style).scale);
    result.setWeight(metrics(style).weight);
    return result;
}

QFont monospacedDigits(TextStyle style) {
    QFont result = font(style);
    // Tabular figures keep a column of times from jittering; older Qt leaves the font's own
    // figures, which in the usual desktop fonts are of equal width already.
#if QT_VERSION >= QT_VERSION_CHECK(6, 7, 0)
    result.setFeature("tnum", 1);
#endif
    return result;
}

QFont weighted(TextStyle style, QFont::Weight weight) {
    QFont result = font(style);
    // Replaces the weight from the table, so a headline asked for as Normal is no longer DemiBold.
    result.setWeight(weight);
    return result;
}

QColor secondary(const QPalette& palette) {
    return mix(palette.color(QPalette::WindowText), palette.color(QPalette::Window), 0.58);
}

QColor color(StatusColor color) {
    switch (color) {
        case StatusColor::green:
            return QColor(52, 178, 84);
        case StatusColor::yellow:
            return QColor(236, 178, 0);
        case StatusColor::red:
            return QColor(222, 56, 48);
    }
    return {};
}

void apply(QLabel* label, const QFont& font) {
    label->setFont(font);
}

void applySecondary(QLabel* label, const QFont& font) {
    // Mixed from the label's present palette, so a second call on the same label fades its text
    // further.
    applyColor(label, font, secondary(label->palette()));
}

void applyColor(QLabel* label, const QFont& font, const QColor& color) {
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    label->setPalette(palette);
}

}  // namespace veltrimora::TextStyles
