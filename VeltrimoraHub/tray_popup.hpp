#pragma once

// The frameless window that opens under the tray icon and holds the panel, the way a menu-bar
// panel behaves: a click on the icon opens it beside the icon, a second click or a click
// anywhere else closes it, and its height follows its content at a fixed width.
//
// Wayland lets no client place its windows, and gives the focus only to windows it chose to
// activate: a window there opens wherever the compositor likes, and one that never had the focus
// never loses it, so it would never close. There the panel is a small window of its own that the
// compositor places like any other, with our title strip (its title and a close button only, see
// title_strip.hpp) in place of a title bar: it closes with that button, a second click on the
// icon, Escape, or once it has had the focus, a click elsewhere, and it moves by its strip.
//
// A desktop without a tray (GNOME without an AppIndicator extension) gets the same panel in an
// ordinary window of its own instead: the desktop's title bar (our title strip on Wayland), placed
// by the desktop, kept open while the user works elsewhere, and closed by its close button.
//
// Whatever its kind, the window is never taller than the screen it opens on leaves room for: a
// content taller than that gives way inside (the panel's list of phones scrolls).

#include <QElapsedTimer>
#include <QFrame>
#include <QRect>

#include <functional>

namespace veltrimora {

class TrayPopup : public QFrame {
    Q_OBJECT

  public:
    // Space between the icon and the window.
    static constexpr int gap = 4;
    // The title of the panel's window where it has one.
    static constexpr const char* titleText = "NAVELIX Hub";

    // Where a window of `size` goes for an icon at `anchor`: under it when the icon sits in the
    // upper half of the screen, above it otherwise, centred on it, and always inside `available`.
    static QPoint placement(const QRect& anchor, const QSize& size, const QRect& available);

    enum class Kind {
        besideIcon,          // frameless, placed at the icon, closed by a click elsewhere
        placedByCompositor,  // with our title strip, placed by the compositor (Wayland)
        ownWindow,           // without a tray: with the desktop's title bar, open until closed
        ownWindowWithStrip,  // the same with our title strip in place of the title bar (Wayland)
    };
    // The kind that works on the toolkit's platform ("wayland", "xcb", ...).
    static Kind kindFor(const QString& platformName);
    // The kind that stands in for the tray on that platform.
    static Kind standInFor(const QString& platformName);

    // Of the kind for the running platform.
    explicit TrayPopup(QWidget* content, QWidget* parent = nullptr);
    TrayPopup(QWidget* content, Kind kind, QWidget* parent = nullptr);

    Kind kind() const { return kind_; }

    // Opens at `anchor` (the icon's area; an empty one counts as the mouse pointer), or closes
    // when open. The click that closed the window by taking the focus away does not reopen it.
    void toggle(const QRect& anchor);
    void popUp(const QRect& anchor);
    // Shows the window (a window of its own: un-minimised) in front. `activationToken`: the
    // desktop's permission to take the focus, from the launch that asked for the window.
    void present(const QString& activationToken = QString());

    // Where the focus goes each time the window opens or comes back; none: where Qt puts it.
    void setFirstFocus(std::function<QWidget*()> firstFocus) {
        firstFocus_ = std::move(firstFocus);
    }

    // The height a window of `wanted` content height takes on a screen that leaves `available`
    // pixels of height, with `frame` pixels of the desktop's title bar and edges around it.
    static int fittedHeight(int wanted, int available, int frame);

  protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    // Whether the window closes by itself (a click elsewhere, Escape), as a panel at an icon does.
    bool transient() const;
    void fitContent();
    void focusFirst();
    // The height the screen that the window opens on leaves for the window with its frame.
    int availableHeight() const;
    // The height that the desktop's title bar and edges add to the window.
    int frameHeight() const;

    const Kind kind_;
    QWidget* content_;
    QRect anchor_;
    QElapsedTimer closedByFocus_;
    std::function<QWidget*()> firstFocus_;
};

}  // namespace veltrimora
