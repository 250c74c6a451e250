/*
 * Watches a widget through event filters and logs when it is exposed and when it is closed. A Show
 * event arms a pending flag and hooks the widget's platform window; the first exposure after that
 * writes the line and disarms the flag.
 */
#include "VeltrimoraHub/window_log.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include "VeltrimoraHub/window_buttons.hpp"

namespace veltrimora {

Q_LOGGING_CATEGORY(windowLog, "veltrimora-hub.windows", QtWarningMsg)

namespace {

class ShowingsLog final : public QObject {
  public:
    ShowingsLog(QWidget& window, QString name, std::function<QString()> details)
        : QObject(&window), window_(window), name_(std::move(name)), details_(std::move(details)) {
        window.installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &window_) {
            if (event->type() == QEvent::Show) {
                pending_ = true;
                // The platform window exists from the first showing on; it learns when the
                // desktop really puts it on the screen.
                QWindow* handle = window_.windowHandle();
                // A recreated platform window needs the filter again; the QPointer turns null when
                // the old one is destroyed, so a stale address never matches.
                if (handle != nullptr && handle != handle_) {
                    handle->installEventFilter(this);
                    handle_ = handle;
                }
                // Covers a platform window that is already exposed when Show arrives.
                if (handle != nullptr && handle->isExposed()) reportShown();
            } else if (event->type() == QEvent::Hide && !event->spontaneous()) {
                // Hides that come from the window system, such as minimising, are spontaneous and
                // not logged as closing.
                pending_ = false;
                qCInfo(windowLog, "%s closed", qUtf8Printable(name_));
            }
        } else if (watched == handle_ && event->type() == QEvent::Expose && handle_->isExposed()) {
            reportShown();
        }
        // Only observes: each event still reaches its target.
        return false;
    }

  private:
    QWidget& window_;
    const QString name_;
    const std::function<QString()> details_;
    QPointer<QWindow> handle_;
    bool pending_ = false;

    void reportShown() {
        // Expose can repeat while a window stays open, so only the first one after a Show is
        // logged.
        if (!pending_) return;
        pending_ = false;
        const QString details = details_ ? QLatin1Char(' ') + details_() : QString();
        qCInfo(windowLog, "%s on screen: %dx%d%s buttons=%s", qUtf8Printable(name_),
               window_.width(), window_.height(), qUtf8Printable(details),
               qUtf8Printable(WindowButtons::shownOn(window_, QGuiApplication::platformName())));
    }
};

}  // namespace

void logWindowShowings(QWidget& window, const QString& name, std::function<QString()> details) {
    // The window becomes the parent and deletes the logger, so the reference it holds needs no
    // other care.
    new ShowingsLog(window, name, std::move(details));
}

}  // namespace veltrimora
