/*
 * Keeps a tray icon's picture and tooltip in step with the controller: each of two signals leads
 * to one update method, which reads the current value and sets it on the icon.
 */
#include "VeltrimoraHub/menu_bar_icon.hpp"

#include <QSystemTrayIcon>

#include "VeltrimoraHub/app_resources.hpp"
#include "VeltrimoraHub/hub_controller.hpp"

namespace veltrimora {

QString MenuBarIcon::resourcePath(bool listening) {
    // Runs before the path is handed out, since a ":/" path resolves only once its resources are
    // registered.
    loadAppResources();
    return listening ? QStringLiteral(":/icons/tray-lit.svg")
                     : QStringLiteral(":/icons/tray-off.svg");
}

QIcon MenuBarIcon::icon(bool listening) {
    return QIcon(resourcePath(listening));
}

QString MenuBarIcon::toolTip(const QString& stateLine) {
    return stateLine.isEmpty() ? QString::fromUtf8(accessibleLabel) : stateLine;
}

MenuBarIcon::MenuBarIcon(HubController& hub, QSystemTrayIcon& tray, QObject* parent)
    : QObject(parent), hub_(hub), tray_(tray) {
    connect(&hub_, &HubController::listeningChanged, this, &MenuBarIcon::update);
    connect(&hub_, &HubController::statusTextChanged, this, &MenuBarIcon::updateToolTip);
    // The signals tell of changes only, so the first picture and tooltip are set here.
    update();
    updateToolTip();
}

void MenuBarIcon::update() {
    tray_.setIcon(icon(hub_.listening()));
}

void MenuBarIcon::updateToolTip() {
    tray_.setToolTip(toolTip(hub_.statusText()));
}

}  // namespace veltrimora
