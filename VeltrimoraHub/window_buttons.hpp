#pragma once

// Which title-bar buttons the application's own windows ask the desktop for. On Wayland the
// panel and the guide window are small windows that the compositor places, so they carry only a
// close button, as a panel or a small dialog does; on X11 the guide window may be minimised too.

#include <QString>
#include <Qt>

namespace veltrimora::WindowButtons {

// A titled window with a close button only.
Qt::WindowFlags closeOnly();
// The guide window's flags on the toolkit's platform ("wayland", "xcb", ...).
Qt::WindowFlags guideWindow(const QString& platformName);
// The buttons that the flags ask for, as "close", "close,minimise" and the like; "default" when
// the flags leave them to the desktop.
QString describe(Qt::WindowFlags flags);

}  // namespace veltrimora::WindowButtons
