#include "VeltrimoraHub/menu_bar_icon.hpp"

#include <QGuiApplication>

#include "VeltrimoraHub/app_resources.hpp"

namespace veltrimora::MenuBarIconArt {

QString resourcePath(bool listening, bool darkPanel) {
    loadAppResources();
    if (listening) {
        return darkPanel ? QStringLiteral(":/icons/tray-lit-dark.svg")
                         : QStringLiteral(":/icons/tray-lit-light.svg");
    }
    return darkPanel ? QStringLiteral(":/icons/tray-off-dark.svg")
                     : QStringLiteral(":/icons/tray-off-light.svg");
}

bool isDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128;
}

QIcon icon(bool listening) {
    return QIcon(resourcePath(listening, isDark(QGuiApplication::palette())));
}

}  // namespace veltrimora::MenuBarIconArt
