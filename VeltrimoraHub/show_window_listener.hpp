#pragma once

// The running copy's side of the show-window request: a second launch of the application sends
// a signal on the session bus before it exits, and this copy shows its window when it hears it.

#include <QObject>

namespace veltrimora {

class ShowWindowListener final : public QObject {
    Q_OBJECT

  public:
    // Listens on the session bus for the signal from any sender and any object. Without a
    // session bus it listens to nothing, and nothing fails: the application runs as before.
    explicit ShowWindowListener(QObject* parent = nullptr);

    bool isListening() const { return listening_; }

  signals:
    // On the GUI thread, once per request heard.
    void showWindowRequested();

  private slots:
    void onShowWindow();

  private:
    bool listening_ = false;
};

}  // namespace veltrimora
