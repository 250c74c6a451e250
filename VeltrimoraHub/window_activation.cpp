#include "VeltrimoraHub/window_activation.hpp"

#include <QGuiApplication>
#include <QWidget>

namespace veltrimora::WindowActivation {

void bringToFront(QWidget& window, const QString& activationToken) {
    window.showNormal();
    window.raise();
    // Qt's Wayland platform activates a window with the token it finds here, once.
    if (!activationToken.isEmpty() &&
        QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    window.activateWindow();
}

}  // namespace veltrimora::WindowActivation
