#pragma once

// SIGINT, SIGTERM, SIGHUP and SIGQUIT as a Qt signal on the GUI thread, so that a terminal's
// Ctrl+C, a closed terminal and the session's SIGTERM at logout take the same orderly quit as the
// quit button. The handler does
// the one thing a handler may: it writes the signal's number into a pipe, which a socket notifier
// reads on the event loop.

#include <QObject>

class QSocketNotifier;

namespace veltrimora {

class QuitSignals final : public QObject {
    Q_OBJECT

  public:
    // Installs the handlers. One object at a time per process (std::logic_error otherwise);
    // std::system_error when the pipe or a handler cannot be set up.
    explicit QuitSignals(QObject* parent = nullptr);
    // Puts the handlers that were there before back.
    ~QuitSignals() override;
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

  signals:
    // On the GUI thread, once for each signal taken.
    void received(int signalNumber);

  private:
    void drain();

    int readEnd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace veltrimora
