#pragma once

// The tray icon's picture: a lit light bulb while the LAN server listens, a crossed-out one
// otherwise, each drawn for light and for dark panels. It follows the controller.

#include <QIcon>
#include <QObject>
#include <QPalette>
#include <QString>

class QSystemTrayIcon;

namespace veltrimora {

class HubController;

class MenuBarIcon : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* accessibleLabel = "NAVELIX Hub";

    // The icon file for the state on a panel of the given darkness.
    static QString resourcePath(bool listening, bool darkPanel);
    // Whether the palette reads as a dark theme, by its window colour.
    static bool isDark(const QPalette& palette);
    // The icon for the state, on a panel guessed from the application's palette.
    static QIcon icon(bool listening);

    MenuBarIcon(HubController& hub, QSystemTrayIcon& tray, QObject* parent = nullptr);

  private:
    void update();

    HubController& hub_;
    QSystemTrayIcon& tray_;
};

}  // namespace veltrimora
