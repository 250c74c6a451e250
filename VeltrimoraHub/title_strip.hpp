#pragma once

// The title bar of our own that the panel and the guide window carry where the desktop's would
// offer more than they should. On Wayland, Qt draws the title bar itself wherever the compositor
// draws none (GNOME, weston), and that one always shows minimise and maximise whatever the window
// asks for; a frameless window with this strip shows its title and a close button only, as a
// panel or a small dialog does. Dragging the strip moves the window through the compositor.

#include <QPoint>
#include <QWidget>

class QLabel;
class QToolButton;

namespace veltrimora {

class TitleStrip : public QWidget {
    Q_OBJECT

  public:
    // The close button's accessible name and tool tip.
    static constexpr const char* closeText = "閉じる";
    // The buttons it offers, as the window log names them.
    static constexpr const char* buttons = "close";

    // A strip for `window`, whose title it shows and keeps up to date, and which it moves.
    explicit TitleStrip(QWidget& window);

    QString title() const;
    QToolButton* closeButton() const { return close_; }

    // Puts the window's widgets in screen order for Tab and a screen reader (see screen_order.hpp),
    // with the strip's close button, where the window has the strip, last for Tab. The controls in
    // Tab's order.
    static QList<QWidget*> orderWindow(QWidget& window, TitleStrip* strip);

  signals:
    // The close button was pressed (clicked, or Space while it has the focus).
    void closeRequested();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    QWidget& window_;
    QLabel* title_;
    QToolButton* close_;
    // Set while the window follows the pointer itself: where the platform cannot move it.
    bool dragging_ = false;
    QPoint grab_;
};

}  // namespace veltrimora
