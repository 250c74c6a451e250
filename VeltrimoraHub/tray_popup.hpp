#pragma once

// The frameless window that opens under the tray icon and holds the panel, the way a menu-bar
// panel behaves: a click on the icon opens it beside the icon, a second click or a click
// anywhere else closes it, and its height follows its content at a fixed width.

#include <QElapsedTimer>
#include <QFrame>
#include <QRect>

namespace veltrimora {

class TrayPopup : public QFrame {
    Q_OBJECT

  public:
    // Space between the icon and the window.
    static constexpr int gap = 4;

    // Where a window of `size` goes for an icon at `anchor`: under it when the icon sits in the
    // upper half of the screen, above it otherwise, centred on it, and always inside `available`.
    static QPoint placement(const QRect& anchor, const QSize& size, const QRect& available);

    explicit TrayPopup(QWidget* content, QWidget* parent = nullptr);

    // Opens at `anchor` (the icon's area; an empty one counts as the mouse pointer), or closes
    // when open. The click that closed the window by taking the focus away does not reopen it.
    void toggle(const QRect& anchor);
    void popUp(const QRect& anchor);

  protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void fitContent();

    QWidget* content_;
    QRect anchor_;
    QElapsedTimer closedByFocus_;
};

}  // namespace veltrimora
