#include "VeltrimoraHub/scrolling_list.hpp"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace veltrimora {

ScrollingList::ScrollingList(QWidget* parent) : QScrollArea(parent), rows_(new QVBoxLayout) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWidgetResizable(true);
    // Not a stop of its own for Tab, which goes from row to row; the focus comes to the list
    // itself only when its last row has gone.
    setFocusPolicy(Qt::ClickFocus);
    auto* content = new QWidget;
    rows_->setContentsMargins(0, 0, 0, 0);
    content->setLayout(rows_);
    setWidget(content);
    content->installEventFilter(this);
    keepFocusInView(*this);
}

QSize ScrollingList::sizeHint() const {
    const QMargins frame = contentsMargins();
    return widget()->sizeHint().grownBy(frame);
}

namespace {

// The height of the first row that is shown, looking into nested layouts; none without one.
int firstRowHeight(const QLayout& layout) {
    for (int index = 0; index < layout.count(); ++index) {
        QLayoutItem* item = layout.itemAt(index);
        if (item->isEmpty()) continue;
        if (const QLayout* inner = item->layout()) {
            if (const int height = firstRowHeight(*inner); height > 0) return height;
        } else if (item->widget() != nullptr) {
            return item->sizeHint().height();
        }
    }
    return 0;
}

}  // namespace

QSize ScrollingList::minimumSizeHint() const {
    // One row, or the whole list when it is shorter.
    const int whole = sizeHint().height();
    const int row = firstRowHeight(*rows_);
    return {0, row > 0 ? qMin(whole, row) : whole};
}

bool ScrollingList::eventFilter(QObject* watched, QEvent* event) {
    // New or removed rows change the height the list asks of the window.
    if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
    // Drawn on the rows' background, around the part in view.
    if (watched == widget() && event->type() == QEvent::Paint && hasFocus()) {
        QPainter painter(widget());
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        const QRect inView(-widget()->pos(), viewport()->size());
        painter.drawRoundedRect(QRectF(inView).adjusted(1, 1, -1, -1), 4, 4);
    }
    return QScrollArea::eventFilter(watched, event);
}

void ScrollingList::focusInEvent(QFocusEvent* event) {
    QScrollArea::focusInEvent(event);
    widget()->update();
}

void ScrollingList::focusOutEvent(QFocusEvent* event) {
    QScrollArea::focusOutEvent(event);
    widget()->update();
}

void ScrollingList::keepFocusInView(QScrollArea& area) {
    const QPointer<QScrollArea> guarded(&area);
    QObject::connect(qApp, &QApplication::focusChanged, &area, [guarded](QWidget*, QWidget* now) {
        if (!guarded || now == nullptr || guarded->widget() == nullptr) return;
        if (guarded->widget()->isAncestorOf(now)) guarded->ensureWidgetVisible(now, 0, 0);
    });
}

}  // namespace veltrimora
