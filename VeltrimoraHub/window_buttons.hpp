#pragma once

// Which title-bar buttons the application's own windows offer. On Wayland the panel and the guide
// window are small windows that the compositor places: they are frameless and carry a title strip
// of our own with a close button only (see title_strip.hpp), as a panel or a small dialog does;
// on X11 the guide window keeps the desktop's title bar, and may be minimised too.

#include <QString>
#include <Qt>

class QWidget;

namespace veltrimora::WindowButtons {

// Whether windows with a title carry our own title strip instead of the desktop's title bar on
// the toolkit's platform ("wayland", "xcb", ...).
bool ownTitleStrip(const QString& platformName);
// A window of its own without the desktop's title bar, for our title strip.
Qt::WindowFlags frameless();
// A titled window with a close button only.
Qt::WindowFlags closeOnly();
// The guide window's flags on the toolkit's platform.
Qt::WindowFlags guideWindow(const QString& platformName);
// The buttons that the flags ask the desktop for, as "close", "close,minimise" and the like;
// "default" when the flags leave them to the desktop, "none" for a frameless window.
QString describe(Qt::WindowFlags flags);
// The buttons that the window shows on the toolkit's platform: those of our title strip on a
// frameless window that has one; on Wayland "desktop" for a window with a title bar, whose
// buttons the desktop chooses whatever the flags say; elsewhere those that its platform window
// (or, before it has one, its flags) asks the desktop for.
QString shownOn(const QWidget& window, const QString& platformName);

}  // namespace veltrimora::WindowButtons
