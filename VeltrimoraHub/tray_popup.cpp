/*
 * Sizes, places, shows and hides the panel's window, in a kind that is fixed at construction. Both
 * ways of opening fit the size to the content first, then show the window and hand on the focus;
 * later layout requests run the same fitting, so a panel that grows keeps its place at the icon. A
 * transient window hides when it loses activation and starts a timer, which toggle reads to tell a
 * fresh click from the one that closed it. A null anchor means that the desktop chooses the
 * position.
 */
#include "VeltrimoraHub/tray_popup.hpp"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include "VeltrimoraHub/title_strip.hpp"
#include "VeltrimoraHub/window_activation.hpp"
#include "VeltrimoraHub/window_buttons.hpp"

namespace veltrimora {
namespace {

// A deactivation this recent was the icon click itself, which must not open the window again.
constexpr qint64 reopenGuardMilliseconds = 300;

// An icon whose centre lies on no screen falls back to the primary one. Without any screen the
// result is empty, which makes placement skip its clamping.
QRect screenArea(const QRect& anchor) {
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

}  // namespace

QPoint TrayPopup::placement(const QRect& anchor, const QSize& size, const QRect& available) {
    const bool iconAtTop = anchor.center().y() < available.center().y();
    int x = anchor.center().x() - size.width() / 2;
    // QRect::bottom() is the last row inside, hence the + 1. An icon at y 0, 24 high, gives 23 + 1
    // + 4 = 28; one at y 1056 with a window 400 high gives 1056 - 4 - 400 = 652.
    int y = iconAtTop ? anchor.bottom() + 1 + gap : anchor.top() - gap - size.height();
    if (!available.isEmpty()) {
        // For a 1920 wide area from 0 and a 360 wide window the upper bound is 1560, so a wanted x
        // of 1720 becomes 1560. The qMax keeps that bound from dropping below the lower one when
        // the window is larger than the area; it then starts at the left edge.
        x = qBound(available.left(), x,
                   qMax(available.left(), available.right() + 1 - size.width()));
        y = qBound(available.top(), y,
                   qMax(available.top(), available.bottom() + 1 - size.height()));
    }
    return {x, y};
}

TrayPopup::Kind TrayPopup::kindFor(const QString& platformName) {
    return platformName.startsWith(QLatin1String("wayland")) ? Kind::placedByCompositor
                                                             : Kind::besideIcon;
}

TrayPopup::Kind TrayPopup::standInFor(const QString& platformName) {
    return WindowButtons::ownTitleStrip(platformName) ? Kind::ownWindowWithStrip : Kind::ownWindow;
}

namespace {

// Takes the kind as a parameter because the base class needs the flags before kind_ is
// initialised.
Qt::WindowFlags flagsFor(TrayPopup::Kind kind) {
    switch (kind) {
        case TrayPopup::Kind::besideIcon:
            return Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
        case TrayPopup::Kind::ownWindow:
            // The desktop's title bar, with close and minimise as the guide window's.
            return WindowButtons::closeOnly() | Qt::WindowMinimizeButtonHint;
        case TrayPopup::Kind::placedByCompositor:
        case TrayPopup::Kind::ownWindowWithStrip:
            break;
    }
    return WindowButtons::frameless();
}

}  // namespace

TrayPopup::TrayPopup(QWidget* content, QWidget* parent)
    : TrayPopup(content, kindFor(QGuiApplication::platformName()), parent) {}

TrayPopup::TrayPopup(QWidget* content, Kind kind, QWidget* parent)
    : QFrame(parent, flagsFor(kind)), kind_(kind), content_(content) {
    // Under the desktop's title bar the window needs no edge of its own.
    if (kind_ != Kind::ownWindow) {
        setFrameShape(QFrame::StyledPanel);
        setFrameShadow(QFrame::Plain);
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // With the default constraint the layout would impose its minimum size on the window, and
    // fitContent could not make it shorter than that on a low screen.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    layout->addWidget(content_);
    if (kind_ != Kind::besideIcon) setWindowTitle(QString::fromUtf8(titleText));
    TitleStrip* strip = nullptr;
    if (kind_ == Kind::placedByCompositor || kind_ == Kind::ownWindowWithStrip) {
        // Made after the content, so that the content's first control takes the focus.
        strip = new TitleStrip(*this);
        connect(strip, &TitleStrip::closeRequested, this, &QWidget::hide);
        layout->insertWidget(0, strip);
    }
    TitleStrip::orderWindow(*this, strip);
}

bool TrayPopup::transient() const {
    return kind_ == Kind::besideIcon || kind_ == Kind::placedByCompositor;
}

void TrayPopup::toggle(const QRect& anchor) {
    if (isVisible()) {
        hide();
        return;
    }
    // The timer is invalid until a deactivation has hidden the window. A click 120 ms after that
    // is ignored, one after 400 ms opens it.
    if (closedByFocus_.isValid() && closedByFocus_.elapsed() < reopenGuardMilliseconds) return;
    popUp(anchor);
}

void TrayPopup::popUp(const QRect& anchor) {
    if (kind_ == Kind::besideIcon)
        anchor_ = anchor.isEmpty() ? QRect(QCursor::pos(), QSize(1, 1)) : anchor;
    fitContent();
    show();
    raise();
    activateWindow();
    focusFirst();
}

void TrayPopup::present(const QString& activationToken) {
    fitContent();
    WindowActivation::bringToFront(*this, activationToken);
    focusFirst();
}

void TrayPopup::focusFirst() {
    if (!firstFocus_) return;
    if (QWidget* first = firstFocus_()) first->setFocus(Qt::ActiveWindowFocusReason);
}

int TrayPopup::fittedHeight(int wanted, int available, int frame) {
    // availableHeight returns 0 when there is no screen, so nothing limits the height. Otherwise,
    // wanted 900 with 800 available and a frame of 30 gives 770.
    if (available <= 0) return wanted;
    return qMax(0, qMin(wanted, available - frame));
}

int TrayPopup::availableHeight() const {
    QScreen* screen = nullptr;
    if (!anchor_.isNull()) screen = QGuiApplication::screenAt(anchor_.center());
    if (screen == nullptr) screen = this->screen();
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->availableGeometry().height() : 0;
}

int TrayPopup::frameHeight() const {
    if (kind_ != Kind::ownWindow) return 0;
    // Known once the desktop has framed the shown window; until then, a title bar's height.
    const int framed = frameGeometry().height() - geometry().height();
    if (isVisible() && framed > 0) return framed;
    return style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this);
}

bool TrayPopup::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::WindowDeactivate:
            // The visibility test keeps a deactivation that arrives after another way of hiding
            // from starting the timer and swallowing the next click on the icon.
            if (transient() && isVisible()) {
                closedByFocus_.start();
                hide();
            }
            break;
        case QEvent::LayoutRequest:
            fitContent();
            break;
        case QEvent::Move:
            // The desktop's frame around a window of its own is known once it has placed it.
            if (kind_ == Kind::ownWindow) fitContent();
            break;
        default:
            break;
    }
    return QFrame::event(event);
}

void TrayPopup::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && transient()) {
        hide();
        return;
    }
    QFrame::keyPressEvent(event);
}

void TrayPopup::fitContent() {
    const QMargins margins = contentsMargins() + layout()->contentsMargins();
    const int contentWidth =
        content_->minimumWidth() > 0 ? content_->minimumWidth() : content_->sizeHint().width();
    const int width = contentWidth + margins.left() + margins.right();
    const int wanted = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width)
                                                     : layout()->totalSizeHint().height();
    const QSize size(width, fittedHeight(wanted, availableHeight(), frameHeight()));
    // A window of its own, placed by the desktop: a fixed size tells the desktop that it has
    // nothing to resize or maximise.
    if (kind_ != Kind::besideIcon) {
        // A fixed size is an equal minimum and maximum, so both are compared. Setting it only on a
        // change keeps the layout requests that lead here from feeding themselves.
        if (minimumSize() != size || maximumSize() != size) setFixedSize(size);
    } else if (this->size() != size) {
        resize(size);
    }
    // Placed again after each fitting: above an icon at y 1056, growing from 400 to 450 moves the
    // top from 652 to 602 and keeps the gap.
    if (!anchor_.isNull()) move(placement(anchor_, size, screenArea(anchor_)));
}

}  // namespace veltrimora
