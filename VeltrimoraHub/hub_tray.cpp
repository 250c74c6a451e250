#include "VeltrimoraHub/hub_tray.hpp"

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include "VeltrimoraHub/hub_controller.hpp"
#include "VeltrimoraHub/menu_bar_icon.hpp"
#include "VeltrimoraHub/menu_content_view.hpp"
#include "VeltrimoraHub/status_row.hpp"
#include "VeltrimoraHub/tray_host.hpp"
#include "VeltrimoraHub/tray_popup.hpp"
#include "VeltrimoraHub/window_log.hpp"

namespace veltrimora {

HubTray::HubTray(HubController& hub, Actions actions, QObject* parent)
    : QObject(parent),
      hub_(hub),
      actions_(std::move(actions)),
      menu_(new QMenu),
      connect_(nullptr),
      host_(new TrayHost(this)),
      tray_(nullptr),
      icon_(nullptr),
      content_(nullptr),
      popup_(nullptr) {
    content_ = makePanel();
    popup_ = new TrayPopup(content_);
    // The lambda keeps its own copy of the panel pointer, so it does not depend on content_ later.
    popup_->setFirstFocus([content = content_] { return content->firstFocus(); });
    logShowings(*popup_, *content_, QStringLiteral("panel"));

    // The same three actions as the panel's buttons, for trays that show only a menu.
    connect_ = menu_->addAction(QString::fromUtf8(MenuContentView::connectLabel));
    connect(connect_, &QAction::triggered, this, [this] {
        hub_.startPairing();
        openGuide();
    });
    connect(menu_->addAction(QString::fromUtf8(MenuContentView::guideLabel)), &QAction::triggered,
            this, &HubTray::openGuide);
    menu_->addSeparator();
    QAction* quitAction = menu_->addAction(QString::fromUtf8(MenuContentView::quitLabel));
    quitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quitAction, &QAction::triggered, this, &HubTray::quit);
    // The signal reports later changes only, so the direct call below sets the state for the id
    // known now.
    connect(&hub_, &HubController::hubIdChanged, this, &HubTray::showConnectEnabled);
    showConnectEnabled();
}

QSystemTrayIcon& HubTray::trayIcon() {
    if (tray_ != nullptr) return *tray_;
    tray_ = new QSystemTrayIcon(this);
    icon_ = new MenuBarIcon(hub_, *tray_, this);
    tray_->setContextMenu(menu_);
    // Only a plain click toggles the panel; double clicks, middle clicks and context requests fall
    // through, the last being served by the context menu set above.
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger) togglePanel(tray_->geometry());
            });
    return *tray_;
}

// These widgets are created without a parent, so they are deleted by hand; the tray icon, its
// picture and the host are children of this object and go with it.
HubTray::~HubTray() {
    delete standIn_;
    delete popup_;
    delete menu_;
}

void HubTray::openGuide() {
    // An empty std::function throws when called, so a callback left unset is skipped.
    if (actions_.openGuide) actions_.openGuide();
}

void HubTray::quit() {
    if (actions_.quit) actions_.quit();
}

MenuContentView* HubTray::makePanel() {
    return new MenuContentView(
        hub_, MenuContentView::Actions{[this] { openGuide(); }, [this] { quit(); }, {}});
}

void HubTray::logShowings(TrayPopup& window, MenuContentView& content, const QString& name) {
    logWindowShowings(window, name, [&window, &content] {
        int rows = 0;
        // isVisibleTo asks whether a row would show if the window did, so rows hidden on purpose
        // are left out whatever the window's own state.
        for (const StatusRow* row : content.findChildren<StatusRow*>())
            rows += row->isVisibleTo(&window) ? 1 : 0;
        return QStringLiteral("rows=%1").arg(rows);
    });
}

bool HubTray::show() {
    if (host_->present()) {
        trayIcon().show();
        return true;
    }
    // Connected before watch() starts, so that a host found right away is not missed.
    connect(host_, &TrayHost::appeared, this, [this] {
        trayIcon().show();
        // The window that stood in stays open; its guide button's tip speaks of the tray now.
        if (standIn_ != nullptr) standIn_->findChild<MenuContentView*>()->setStandsInForTray(false);
        emit trayAppeared();
    });
    host_->watch();
    return false;
}

void HubTray::togglePanel(const QRect& anchor) {
    popup_->toggle(anchor);
}

void HubTray::showStandIn(const QString& activationToken) {
    if (standIn_ == nullptr) {
        // A second view of the same controller: the tray's own panel stays ready for a tray host
        // that may come later, while this window stays open until its user closes it.
        MenuContentView* content = makePanel();
        content->setStandsInForTray(true);
        standIn_ = new TrayPopup(content, TrayPopup::standInFor(QGuiApplication::platformName()));
        standIn_->setFirstFocus([content] { return content->firstFocus(); });
        logShowings(*standIn_, *content, QStringLiteral("panel window"));
    }
    // Reached on each call, so a window that was closed or covered is presented again, not
    // rebuilt.
    standIn_->present(activationToken);
}

void HubTray::showConnectEnabled() {
    connect_->setEnabled(!hub_.hubId().isEmpty());
}

}  // namespace veltrimora
