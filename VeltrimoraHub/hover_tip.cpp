/*
 * Answers the widget's tool-tip event with the text held at that moment, and returns true so that
 * the widget's own tool-tip handling does not run.
 */
#include "VeltrimoraHub/hover_tip.hpp"

#include <QHelpEvent>
#include <QToolTip>
#include <QWidget>

namespace veltrimora {

HoverTip::HoverTip(QWidget& widget, const QString& text)
    : QObject(&widget), widget_(widget), text_(text) {
    widget.installEventFilter(this);
}

bool HoverTip::eventFilter(QObject* watched, QEvent* event) {
    if (watched != &widget_ || event->type() != QEvent::ToolTip) return false;
    if (text_.isEmpty()) {
        // Also takes down a tip still showing.
        QToolTip::hideText();
    } else {
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text_, &widget_);
    }
    return true;
}

}  // namespace veltrimora
