#include "VeltrimoraHub/divider.hpp"

#include "VeltrimoraHub/text_style.hpp"

namespace veltrimora {

Divider::Divider(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::HLine);
    setFrameShadow(QFrame::Plain);
    // A faint line in the theme's own text colour, light or dark.
    QPalette colours = palette();
    QColor line = TextStyles::secondary(colours);
    line.setAlphaF(0.35f);
    colours.setColor(QPalette::WindowText, line);
    setPalette(colours);
}

}  // namespace veltrimora
