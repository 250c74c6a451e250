#include "VeltrimoraHub/title_strip.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include "VeltrimoraHub/divider.hpp"
#include "VeltrimoraHub/hover_tip.hpp"
#include "VeltrimoraHub/icon_button.hpp"
#include "VeltrimoraHub/screen_order.hpp"
#include "VeltrimoraHub/symbols.hpp"
#include "VeltrimoraHub/text_style.hpp"

namespace veltrimora {

TitleStrip::TitleStrip(QWidget& window)
    : QWidget(&window), window_(window), title_(new QLabel), close_(new IconButton) {
    TextStyles::apply(title_, TextStyles::weighted(TextStyle::body, QFont::DemiBold));
    title_->setAlignment(Qt::AlignCenter);
    title_->setText(window.windowTitle());

    close_->setIcon(Symbols::buttonIcon(Symbol::xmark, close_->palette(), 12));
    close_->setAccessibleName(QString::fromUtf8(closeText));
    new HoverTip(*close_, QString::fromUtf8(closeText));
    // Reached with Tab like any other button, after the window's content (see
    // TitleStrip::orderWindow), so that the content's first control takes the focus on opening.
    close_->setFocusPolicy(Qt::StrongFocus);
    connect(close_, &QToolButton::clicked, this, &TitleStrip::closeRequested);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(6, 3, 6, 3);
    // As wide as the button, so that the title sits in the middle of the window.
    row->addSpacing(close_->sizeHint().width());
    row->addWidget(title_, 1);
    row->addWidget(close_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(row);
    Divider::add(*layout, *this);

    window.installEventFilter(this);
}

QString TitleStrip::title() const {
    return title_->text();
}

bool TitleStrip::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &window_ && event->type() == QEvent::WindowTitleChange)
        title_->setText(window_.windowTitle());
    return QWidget::eventFilter(watched, event);
}

void TitleStrip::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    // The compositor moves the window (the only way on Wayland, which lets no client place it).
    QWindow* handle = window_.windowHandle();
    if (handle != nullptr && handle->startSystemMove()) return;
    dragging_ = true;
    grab_ = event->globalPosition().toPoint() - window_.pos();
}

void TitleStrip::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    event->accept();
    window_.move(event->globalPosition().toPoint() - grab_);
}

void TitleStrip::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) dragging_ = false;
    QWidget::mouseReleaseEvent(event);
}

QList<QWidget*> TitleStrip::orderWindow(QWidget& window, TitleStrip* strip) {
    QList<QWidget*> controls = ScreenOrder::apply(window);
    if (strip == nullptr) return controls;
    // Read first, as it stands at the top, but reached with Tab last, as a title bar's button.
    controls.removeAll(strip->close_);
    if (!controls.isEmpty()) QWidget::setTabOrder(controls.back(), strip->close_);
    controls.append(strip->close_);
    return controls;
}

}  // namespace veltrimora
