#pragma once

// Lists of rows (paired phones, folders, addresses) that a view builds anew whenever the
// controller announces a new list.

#include <QList>

class QLayout;
class QWidget;

namespace veltrimora {

// Takes every row out of the layout, still shown, so that the new rows can be in place (and
// hold the focus) before the old ones go.
QList<QWidget*> takeRows(QLayout* layout);
// Hides the rows taken out; they go once the event at hand is handled, since one of them may hold
// the button whose click changed the list.
void discardRows(const QList<QWidget*>& rows);
// Both at once.
void clearRows(QLayout* layout);

}  // namespace veltrimora
