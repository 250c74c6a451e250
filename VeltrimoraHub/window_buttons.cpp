/*
 * Turns the platform name into window flags, and a window's flags back into a list of button
 * names. The name test in ownTitleStrip drives both directions: it picks the guide window's flags,
 * and it tells shownOn when a framed window's flags say nothing about its real buttons.
 */
#include "VeltrimoraHub/window_buttons.hpp"

#include <QStringList>
#include <QWidget>
#include <QWindow>

#include "VeltrimoraHub/title_strip.hpp"

namespace veltrimora::WindowButtons {

// A prefix test, so variants such as "wayland-egl" count too.
bool ownTitleStrip(const QString& platformName) {
    return platformName.startsWith(QLatin1String("wayland"));
}

Qt::WindowFlags frameless() {
    return Qt::Window | Qt::FramelessWindowHint;
}

Qt::WindowFlags closeOnly() {
    // CustomizeWindowHint switches off the default decorations, leaving just the hints listed
    // here.
    return Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
}

Qt::WindowFlags guideWindow(const QString& platformName) {
    if (ownTitleStrip(platformName)) return frameless();
    return closeOnly() | Qt::WindowMinimizeButtonHint;
}

QString describe(Qt::WindowFlags flags) {
    // Tested first because frameless() sets no CustomizeWindowHint and would otherwise come out as
    // "default".
    if (flags.testFlag(Qt::FramelessWindowHint)) return QStringLiteral("none");
    if (!flags.testFlag(Qt::CustomizeWindowHint)) return QStringLiteral("default");
    QStringList buttons;
    if (flags.testFlag(Qt::WindowCloseButtonHint)) buttons << QStringLiteral("close");
    if (flags.testFlag(Qt::WindowMinimizeButtonHint)) buttons << QStringLiteral("minimise");
    if (flags.testFlag(Qt::WindowMaximizeButtonHint)) buttons << QStringLiteral("maximise");
    return buttons.isEmpty() ? QStringLiteral("none") : buttons.join(QLatin1Char(','));
}

QString shownOn(const QWidget& window, const QString& platformName) {
    const QWindow* handle = window.windowHandle();
    const Qt::WindowFlags flags = handle != nullptr ? handle->flags() : window.windowFlags();
    if (flags.testFlag(Qt::FramelessWindowHint)) {
        const auto* strip = window.findChild<const TitleStrip*>();
        // isHidden, unlike isVisible, stays false for a strip whose window is not shown yet.
        if (strip != nullptr && !strip->isHidden()) return QString::fromLatin1(TitleStrip::buttons);
        return describe(flags);
    }
    // No Wayland protocol carries the buttons, and the title bar that Qt draws there itself
    // ignores them.
    if (ownTitleStrip(platformName)) return QStringLiteral("desktop");
    return describe(flags);
}

}  // namespace veltrimora::WindowButtons
