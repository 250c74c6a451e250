#pragma once

// Keyboard and screen-reader order that follow the screen. Tab moves the focus in the order the
// widgets were made, and a screen reader reads a widget's children in that same order: rows made
// later (the phones) or parts made out of their place would make both jump about the window.
// ScreenOrder walks the layouts instead, top to bottom and left to right, as the eye does.

#include <QList>

class QWidget;

namespace veltrimora::ScreenOrder {

// Puts the widgets that the layouts under `root` place (and the content of a scroll area among
// them) in their layouts' order: as the children that a screen reader reads, and, of those that
// Tab reaches, as the focus chain. The controls that Tab reaches, in that order.
QList<QWidget*> apply(QWidget& root);

// The first of `controls` that can take the focus now (shown and enabled), or none.
QWidget* firstAvailable(const QList<QWidget*>& controls);

}  // namespace veltrimora::ScreenOrder
