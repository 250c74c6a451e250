#pragma once

// The application's place in the desktop's tray: the light-bulb icon, the panel that a click on
// it opens, and a short menu (connect, guide, quit) for trays that only ever show a menu. Where
// the desktop has no tray, the same panel in a window of its own stands in for all of them.

#include <QObject>
#include <QRect>

#include <functional>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace veltrimora {

class HubController;
class MenuBarIcon;
class MenuContentView;
class TrayHost;
class TrayPopup;

class HubTray : public QObject {
    Q_OBJECT

  public:
    struct Actions {
        std::function<void()> openGuide;  // shows the guide window
        std::function<void()> quit;       // the application's orderly quit
    };

    HubTray(HubController& hub, Actions actions, QObject* parent = nullptr);
    ~HubTray() override;

    // Puts the icon into the tray; false when the desktop has no tray to show it in. Then a tray
    // host that appears later gets the icon, and `trayAppeared` says so.
    bool show();

    // Opens or closes the panel beside `anchor` (the icon's area; empty: the mouse pointer).
    void togglePanel(const QRect& anchor = QRect());

    // The panel in an ordinary window of its own, for a desktop without a tray, brought to the
    // front (see TrayPopup::present). The window is made on first use and kept: closing it only
    // hides it.
    void showStandIn(const QString& activationToken = QString());
    // The window once made.
    TrayPopup* standInWindow() { return standIn_; }

    // Made on first use: the toolkit picks its kind of tray icon once, when the first is made.
    QSystemTrayIcon& trayIcon();
    QMenu& menu() { return *menu_; }
    TrayPopup& panelWindow() { return *popup_; }
    MenuContentView& panel() { return *content_; }

  signals:
    // The icon went into a tray that was not there when `show` was asked.
    void trayAppeared();

  private:
    void openGuide();
    void quit();
    MenuContentView* makePanel();
    // Says when the window reaches the screen and how many status rows it shows then.
    void logShowings(TrayPopup& window, MenuContentView& content, const QString& name);
    void showConnectEnabled();

    HubController& hub_;
    Actions actions_;
    QMenu* menu_;
    QAction* connect_;
    TrayHost* host_;
    QSystemTrayIcon* tray_;
    MenuBarIcon* icon_;
    MenuContentView* content_;
    TrayPopup* popup_;
    TrayPopup* standIn_ = nullptr;
};

}  // namespace veltrimora
