#pragma once

// The named text styles and colours of the panel and the guide window, mapped to Qt fonts and
// colours in this one place, so that every view says "caption, secondary" instead of a size.
// Sizes follow the desktop's own font: the body style is the application font, and the others
// keep the proportions that people know from native panels.

#include <QColor>
#include <QFont>
#include <QPalette>

class QLabel;
class QWidget;

namespace veltrimora {

enum class TextStyle {
    title,        // the guide window's light bulb
    title2,       // the guide window's heading
    headline,     // section headings, the panel's name
    subheadline,  // "つないだ端末"
    body,         // buttons and plain rows
    callout,      // explanations, notices
    caption,      // status rows, details
    caption2,     // the log tail, the pairing URLs, the device detail line
};

// Colours with a meaning of their own.
enum class StatusColor { green, yellow, red };

namespace TextStyles {

// The style's font, derived from `base` (the application font when omitted).
QFont font(TextStyle style);
QFont font(TextStyle style, const QFont& base);
// The same size in the desktop's fixed-width family.
QFont monospaced(TextStyle style);
// The style's font with digits of equal width, where the font offers them.
QFont monospacedDigits(TextStyle style);
// The style's font at the given weight.
QFont weighted(TextStyle style, QFont::Weight weight);

// Dimmed text for details, in the widget's palette.
QColor secondary(const QPalette& palette);
// A status or accent colour that reads on light and dark backgrounds alike.
QColor color(StatusColor color);

// Applies a font and, optionally, the secondary colour or an accent colour to a label.
void apply(QLabel* label, const QFont& font);
void applySecondary(QLabel* label, const QFont& font);
void applyColor(QLabel* label, const QFont& font, const QColor& color);

}  // namespace TextStyles
}  // namespace veltrimora
