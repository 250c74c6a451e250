#include "VeltrimoraHub/row_list.hpp"

#include <QLayout>
#include <QWidget>

namespace veltrimora {

void clearRows(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* row = item->widget()) {
            row->hide();
            row->deleteLater();
        }
        delete item;
    }
}

}  // namespace veltrimora
