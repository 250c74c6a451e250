#include "VeltrimoraHub/menu_bar_icon.hpp"

#include <QGuiApplication>
#include <QSystemTrayIcon>

#include "VeltrimoraHub/app_resources.hpp"
#include "VeltrimoraHub/hub_controller.hpp"

namespace veltrimora {

QString MenuBarIcon::resourcePath(bool listening, bool darkPanel) {
    loadAppResources();
    if (listening) {
        return darkPanel ? QStringLiteral(":/icons/tray-lit-dark.svg")
                         : QStringLiteral(":/icons/tray-lit-light.svg");
    }
    return darkPanel ? QStringLiteral(":/icons/tray-off-dark.svg")
                     : QStringLiteral(":/icons/tray-off-light.svg");
}

bool MenuBarIcon::isDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128;
}

QIcon MenuBarIcon::icon(bool listening) {
    return QIcon(resourcePath(listening, isDark(QGuiApplication::palette())));
}

MenuBarIcon::MenuBarIcon(HubController& hub, QSystemTrayIcon& tray, QObject* parent)
    : QObject(parent), hub_(hub), tray_(tray) {
    tray_.setToolTip(QString::fromUtf8(accessibleLabel));
    connect(&hub_, &HubController::listeningChanged, this, &MenuBarIcon::update);
    update();
}

void MenuBarIcon::update() {
    tray_.setIcon(icon(hub_.listening()));
}

}  // namespace veltrimora
