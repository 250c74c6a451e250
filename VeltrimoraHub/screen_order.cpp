#include "VeltrimoraHub/screen_order.hpp"

#include <QLayout>
#include <QScrollArea>
#include <QWidget>

namespace veltrimora::ScreenOrder {
namespace {

void visitWidget(QWidget& widget, QList<QWidget*>& controls);

void visitLayout(QLayout& layout, QList<QWidget*>& controls) {
    for (int index = 0; index < layout.count(); ++index) {
        QLayoutItem* item = layout.itemAt(index);
        if (QWidget* widget = item->widget())
            visitWidget(*widget, controls);
        else if (QLayout* inner = item->layout())
            visitLayout(*inner, controls);
    }
}

void visitWidget(QWidget& widget, QList<QWidget*>& controls) {
    if (widget.isWindow()) return;
    // Raising moves the widget to the end of its parent's children, the list a screen reader
    // reads: raised in the layouts' order, the children end up in it. Widgets in layouts never
    // overlap, so their stacking shows nothing.
    widget.raise();
    if (widget.focusPolicy() & Qt::TabFocus) controls.append(&widget);
    if (auto* scroll = qobject_cast<QScrollArea*>(&widget)) {
        if (QWidget* content = scroll->widget()) visitWidget(*content, controls);
    } else if (QLayout* layout = widget.layout()) {
        visitLayout(*layout, controls);
    }
}

}  // namespace

QList<QWidget*> apply(QWidget& root) {
    QList<QWidget*> controls;
    if (QLayout* layout = root.layout()) visitLayout(*layout, controls);
    for (qsizetype index = 1; index < controls.size(); ++index)
        QWidget::setTabOrder(controls[index - 1], controls[index]);
    return controls;
}

QWidget* firstAvailable(const QList<QWidget*>& controls) {
    for (QWidget* control : controls) {
        if (control->isEnabled() && control->isVisibleTo(control->window())) return control;
    }
    return nullptr;
}

}  // namespace veltrimora::ScreenOrder
