#include "VeltrimoraHub/app_delegate.hpp"

#include <QFrame>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMetaObject>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>

#include <exception>

#include "VeltrimoraHub/app_log.hpp"
#include "VeltrimoraHub/hub_controller.hpp"
#include "VeltrimoraHub/screen_order.hpp"
#include "VeltrimoraHub/scrolling_list.hpp"
#include "VeltrimoraHub/show_window_listener.hpp"
#include "VeltrimoraHub/title_strip.hpp"
#include "VeltrimoraHub/welcome_geometry.hpp"
#include "VeltrimoraHub/welcome_view.hpp"
#include "VeltrimoraHub/window_activation.hpp"
#include "VeltrimoraHub/window_buttons.hpp"
#include "VeltrimoraHub/window_log.hpp"
#include "kit/support/user_settings.hpp"

namespace veltrimora {

AppDelegate::AppDelegate(QObject* parent) : AppDelegate(Options{}, parent) {}

AppDelegate::AppDelegate(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      quit_([this] { return OrderlyQuit::StopOperation(hub().detachRuntime()); }) {
    if (!options_.makeController)
        options_.makeController = [] { return std::make_unique<HubController>(); };
    if (!options_.settings) options_.settings = std::make_shared<UserSettings>();
    if (!options_.showsOnDisplay) {
        options_.showsOnDisplay = [] {
            const QString platform = QGuiApplication::platformName();
            return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
        };
    }
    if (!options_.makeWelcome) {
        options_.makeWelcome = [](HubController& hub, std::function<void()> close,
                                  std::function<void(QSize)> onSize) -> QWidget* {
            return new WelcomeView(hub, std::move(close), std::move(onSize));
        };
    }
    connect(&quit_, &OrderlyQuit::mayTerminate, this, &AppDelegate::mayTerminate);
}

AppDelegate::~AppDelegate() {
    // The window's content shows the controller, so it goes first.
    delete welcome_.data();
}

HubController& AppDelegate::hub() {
    Q_ASSERT(QThread::currentThread() == thread());
    if (!hub_) hub_ = options_.makeController();
    return *hub_;
}

void AppDelegate::applicationDidFinishLaunching() {
    Q_ASSERT(QThread::currentThread() == thread());
    hub();

    // Launching the application again (from the menu, a terminal or at login) is how a user
    // asks a running copy for its window on Linux: the new copy's launch guard sends this.
    if (showObserver_ == nullptr) {
        showObserver_ = new ShowWindowListener(this);
        connect(showObserver_, &ShowWindowListener::showWindowRequested, this,
                [this](const QString& activationToken) {
                    qCInfo(appLog, "another launch asked for the window%s",
                           activationToken.isEmpty() ? "" : ", with an activation token");
                    if (standsInForTray_)
                        showStandIn(activationToken);
                    else
                        showWelcome(activationToken);
                });
    }

    if (standsInForTray_) showStandIn(QString());
    // The first launch's guide comes on top of the panel's window.
    const bool shown = options_.settings->boolValue(welcomeShownKey).value_or(false);
    if (!shown && !(welcome_ && welcome_->isVisible())) showWelcome();
}

void AppDelegate::showStandIn(const QString& activationToken) {
    if (showPanel_)
        showPanel_(activationToken);
    else
        showWelcome(activationToken);
}

void AppDelegate::recordWelcomeSeen() {
    if (!options_.showsOnDisplay() || !welcome_ || !welcome_->isVisible()) return;
    if (options_.settings->boolValue(welcomeShownKey).value_or(false)) return;
    try {
        options_.settings->setValue(welcomeShownKey, true);
    } catch (const std::exception&) {
        // Not recorded: the window opens by itself again at the next launch.
    }
}

void AppDelegate::setStandsInForTray(bool standsIn, ShowPanel showPanel) {
    standsInForTray_ = standsIn;
    showPanel_ = standsIn ? std::move(showPanel) : ShowPanel();
    if (welcome_) {
        if (auto* view = welcome_->findChild<WelcomeView*>()) view->setStandsInForTray(standsIn);
    }
}

bool AppDelegate::showsOnDisplay() const {
    return options_.showsOnDisplay();
}

void AppDelegate::makeWelcome() {
    const QString platform =
        options_.platformName.isEmpty() ? QGuiApplication::platformName() : options_.platformName;
    const Qt::WindowFlags flags = WindowButtons::guideWindow(platform);
    // A frame, as the panel's window is, so that a screen reader meets a window named after its
    // title rather than an unnamed filler.
    auto* window = new QFrame(nullptr, flags);
    if (flags.testFlag(Qt::FramelessWindowHint)) {
        // Without the desktop's frame, an edge of its own keeps the window apart from what lies
        // behind it.
        window->setFrameShape(QFrame::StyledPanel);
        window->setFrameShadow(QFrame::Plain);
    } else {
        window->setFrameShape(QFrame::NoFrame);
    }
    window->setWindowTitle(QString::fromUtf8(windowTitle));

    const QPointer<AppDelegate> self(this);
    QWidget* content = options_.makeWelcome(
        hub(),
        [self] {
            if (self && self->welcome_) self->welcome_->close();
        },
        [self](QSize size) {
            // After the layout pass that reported it.
            QMetaObject::invokeMethod(
                self.data(),
                [self, size] {
                    if (self) self->resizeWelcome(size);
                },
                Qt::QueuedConnection);
        });

    // The content scrolls when the screen is too short for it; it never resizes the window by
    // itself: resizeWelcome decides.
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidgetResizable(true);
    scroll->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    // Not a stop for Tab, which goes to the content's first control; the content scrolls to the
    // control that takes the focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    ScrollingList::keepFocusInView(*scroll);
    // Measured with the paragraph and the buttons it shows first.
    if (auto* view = qobject_cast<WelcomeView*>(content)) {
        view->setStandsInForTray(standsInForTray_);
        connect(view, &WelcomeView::quitRequested, this, [this] { requestQuit(); });
    }
    content->ensurePolished();
    const QSize measured = content->sizeHint();
    scroll->setWidget(content);

    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(scroll);

    // Where the desktop's title bar would offer minimise and maximise, a frameless window with our
    // own strip; made last, so that the content's first control takes the focus.
    if (flags.testFlag(Qt::FramelessWindowHint)) {
        titleStrip_ = new TitleStrip(*window);
        connect(titleStrip_, &TitleStrip::closeRequested, window, &QWidget::close);
        layout->insertWidget(0, titleStrip_);
    }

    // Read and reached with Tab top to bottom, the first control taking the focus.
    const QList<QWidget*> controls = TitleStrip::orderWindow(*window, titleStrip_);
    if (QWidget* first = ScreenOrder::firstAvailable(controls))
        first->setFocus(Qt::OtherFocusReason);

    // As in the tray's panel, Ctrl+Q quits from the window too.
    auto* quitShortcut = new QShortcut(QKeySequence::Quit, window);
    connect(quitShortcut, &QShortcut::activated, this, [this] { requestQuit(); });

    logWindowShowings(*window, QStringLiteral("guide window"));
    welcome_ = window;
    const QSize size = WelcomeGeometry::initialContentSize(measured) + extraSize();
    window->setFixedSize(size);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        window->move(available.center() - QPoint(size.width() / 2, size.height() / 2));
    }
}

QSize AppDelegate::extraSize() const {
    if (!welcome_) return {};
    const QMargins edge = welcome_->contentsMargins();
    const int strip = titleStrip_ != nullptr ? titleStrip_->sizeHint().height() : 0;
    return {edge.left() + edge.right(), edge.top() + edge.bottom() + strip};
}

void AppDelegate::showWelcome(const QString& activationToken) {
    Q_ASSERT(QThread::currentThread() == thread());
    if (!welcome_) makeWelcome();
    WindowActivation::bringToFront(*welcome_, activationToken);
    recordWelcomeSeen();
}

void AppDelegate::resizeWelcome(QSize contentSize) {
    Q_ASSERT(QThread::currentThread() == thread());
    if (!welcome_) return;
    const QRect frame = welcome_->frameGeometry();
    const QRect inner = welcome_->geometry();
    const QMargins decorations(inner.left() - frame.left(), inner.top() - frame.top(),
                               frame.right() - inner.right(), frame.bottom() - inner.bottom());
    QScreen* screen = welcome_->screen();
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    const std::optional<QRect> available =
        screen != nullptr ? std::optional<QRect>(screen->availableGeometry()) : std::nullopt;
    const auto resized =
        WelcomeGeometry::resizedFrame(frame, decorations, contentSize + extraSize(), available);
    if (!resized) return;
    welcome_->setFixedSize(resized->size().shrunkBy(decorations));
    welcome_->move(resized->topLeft());
}

OrderlyQuit::Reply AppDelegate::requestQuit() {
    return quit_.requestQuit();
}

}  // namespace veltrimora
