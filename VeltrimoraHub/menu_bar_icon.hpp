#pragma once

// The tray icon: a lit light bulb while the LAN server listens, a crossed-out one otherwise,
// each drawn for light and for dark panels.

#include <QIcon>
#include <QPalette>
#include <QString>

namespace veltrimora {

namespace MenuBarIconArt {

inline constexpr const char* accessibleLabel = "NAVELIX Hub";

// The icon file for the state on a panel of the given darkness.
QString resourcePath(bool listening, bool darkPanel);
// Whether the palette reads as a dark theme, by its window colour.
bool isDark(const QPalette& palette);
// The icon for the state, on a panel guessed from the application's palette.
QIcon icon(bool listening);

}  // namespace MenuBarIconArt
}  // namespace veltrimora
