#pragma once

// The running copy's side of the show-window request: a second launch of the application sends
// a signal on the session bus before it exits, and this copy shows its window when it hears it.

#include <QObject>
#include <QString>

#include <chrono>
#include <cstddef>
#include <deque>

class QDBusMessage;

namespace veltrimora {

class ShowWindowListener final : public QObject {
    Q_OBJECT

  public:
    struct Options {
        // At most `burst` requests are taken within any `window`; the rest are dropped, so that a
        // program on the bus cannot keep raising the window.
        std::size_t burst = 3;
        std::chrono::milliseconds window{1000};
    };

    // Listens on the session bus for the application's own signal: its object path, interface
    // and member. Without a session bus it listens to nothing, and nothing fails: the application
    // runs as before.
    explicit ShowWindowListener(QObject* parent = nullptr);
    explicit ShowWindowListener(Options options, QObject* parent = nullptr);

    bool isListening() const { return listening_; }
    // Requests heard but dropped for coming too fast.
    std::size_t dropped() const { return dropped_; }

  signals:
    // On the GUI thread, once per request taken. `activationToken` is the token the desktop gave
    // the second launch (XDG_ACTIVATION_TOKEN), empty when it gave none.
    void showWindowRequested(const QString& activationToken);

  private slots:
    void onShowWindow(const QDBusMessage& message);

  private:
    using Clock = std::chrono::steady_clock;

    const Options options_;
    bool listening_ = false;
    std::deque<Clock::time_point> taken_;
    std::size_t dropped_ = 0;
};

}  // namespace veltrimora
