/*
 * Empties a layout in two steps, so that callers can add new rows between them.
 */
#include "VeltrimoraHub/row_list.hpp"

#include <QLayout>
#include <QWidget>

namespace veltrimora {

QList<QWidget*> takeRows(QLayout* layout) {
    QList<QWidget*> rows;
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* row = item->widget()) rows.append(row);
        // The caller owns an item once taken; deleting it leaves its widget alive.
        delete item;
    }
    return rows;
}

void discardRows(const QList<QWidget*>& rows) {
    for (QWidget* row : rows) {
        row->hide();
        row->deleteLater();
    }
}

void clearRows(QLayout* layout) {
    discardRows(takeRows(layout));
}

}  // namespace veltrimora
