#include "VeltrimoraHub/window_buttons.hpp"

#include <QStringList>

namespace veltrimora::WindowButtons {

Qt::WindowFlags closeOnly() {
    return Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
}

Qt::WindowFlags guideWindow(const QString& platformName) {
    if (platformName.startsWith(QLatin1String("wayland"))) return closeOnly();
    return closeOnly() | Qt::WindowMinimizeButtonHint;
}

QString describe(Qt::WindowFlags flags) {
    if (!flags.testFlag(Qt::CustomizeWindowHint)) return QStringLiteral("default");
    QStringList buttons;
    if (flags.testFlag(Qt::WindowCloseButtonHint)) buttons << QStringLiteral("close");
    if (flags.testFlag(Qt::WindowMinimizeButtonHint)) buttons << QStringLiteral("minimise");
    if (flags.testFlag(Qt::WindowMaximizeButtonHint)) buttons << QStringLiteral("maximise");
    return buttons.isEmpty() ? QStringLiteral("none") : buttons.join(QLatin1Char(','));
}

}  // namespace veltrimora::WindowButtons
