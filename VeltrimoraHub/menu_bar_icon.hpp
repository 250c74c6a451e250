#pragma once

// The tray icon's picture and tooltip: a lit light bulb while the LAN server listens, a
// crossed-out one otherwise. Trays do not say whether their panel is light or dark, so each
// picture is drawn in dark lines on a light halo that reads on either. The tooltip is the panel's
// state line. It follows the controller.

#include <QIcon>
#include <QObject>
#include <QString>

class QSystemTrayIcon;

namespace veltrimora {

class HubController;

class MenuBarIcon : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* accessibleLabel = "NAVELIX Hub";

    // The icon file for the state.
    static QString resourcePath(bool listening);
    static QIcon icon(bool listening);
    // The tooltip for the panel's state line: the line itself, or the application's name while
    // there is none.
    static QString toolTip(const QString& stateLine);

    MenuBarIcon(HubController& hub, QSystemTrayIcon& tray, QObject* parent = nullptr);

  private:
    void update();
    void updateToolTip();

    HubController& hub_;
    QSystemTrayIcon& tray_;
};

}  // namespace veltrimora
