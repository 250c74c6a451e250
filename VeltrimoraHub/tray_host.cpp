#include "VeltrimoraHub/tray_host.hpp"

#include <xcb/xcb.h>

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>

#include <cstdlib>
#include <memory>

namespace veltrimora {
namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");

// The screen that DISPLAY names (":0.1" is screen 1); the first without one.
int displayScreen() {
    const QByteArray display = qgetenv("DISPLAY");
    const qsizetype colon = display.lastIndexOf(':');
    const qsizetype dot = display.indexOf('.', colon < 0 ? 0 : colon);
    if (dot < 0) return 0;
    bool ok = false;
    const int screen = display.mid(dot + 1).toInt(&ok);
    return ok && screen >= 0 ? screen : 0;
}

// An X11 tray manager (the XEmbed system tray) owns the selection "_NET_SYSTEM_TRAY_S<screen>".
bool x11TrayManagerPresent(xcb_connection_t* connection, int screen) {
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen);
    const xcb_intern_atom_cookie_t atomCookie =
        xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.constData());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(connection, atomCookie, nullptr), &std::free);
    if (!atom || atom->atom == XCB_NONE) return false;
    const xcb_get_selection_owner_cookie_t ownerCookie =
        xcb_get_selection_owner(connection, atom->atom);
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection, ownerCookie, nullptr), &std::free);
    return owner && owner->owner != XCB_NONE;
}

bool x11TrayManagerPresent() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return false;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return false;
    return x11TrayManagerPresent(x11->connection(), displayScreen());
}

// Whether the toolkit, not started yet, would show its windows on X11: asked for it, or not on
// Wayland where there is an X display.
bool toolkitWouldUseX11() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty()) return platform.startsWith("xcb");
    return qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
           !qEnvironmentVariableIsEmpty("DISPLAY");
}

bool x11TrayManagerOnDisplay() {
    if (!toolkitWouldUseX11()) return false;
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen);
    const bool present =
        xcb_connection_has_error(connection) == 0 && x11TrayManagerPresent(connection, screen);
    xcb_disconnect(connection);
    return present;
}

}  // namespace

TrayHost::TrayHost(QObject* parent) : TrayHost(Options{}, parent) {}

TrayHost::TrayHost(Options options, QObject* parent) : QObject(parent), options_(options) {}

bool TrayHost::platformHasDisplay() {
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

bool TrayHost::present() const {
    if (!platformHasDisplay()) return false;
    return statusNotifierHostPresent(options_.busTimeout) || x11TrayManagerPresent();
}

bool TrayHost::presentWithoutToolkit() {
    return statusNotifierHostPresent(Options{}.busTimeout) || x11TrayManagerOnDisplay();
}

bool TrayHost::statusNotifierHostPresent(std::chrono::milliseconds busTimeout) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr ||
        !bus.interface()->isServiceRegistered(watcherService).value()) {
        return false;
    }
    // The watcher may own its name before any panel has registered as its host; the toolkit
    // makes a bus icon only once a host is there.
    QDBusMessage get = QDBusMessage::createMethodCall(
        watcherService, watcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    get << watcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusMessage reply = bus.call(get, QDBus::Block, static_cast<int>(busTimeout.count()));
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().front().value<QDBusVariant>().variant().toBool();
}

void TrayHost::watch() {
    if (watcher_ != nullptr || !platformHasDisplay()) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    watcher_ = new QDBusServiceWatcher(watcherService, bus,
                                       QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this, &TrayHost::check);
    // A watcher that was there without a host says when a panel registers as one.
    bus.connect(watcherService, watcherPath, watcherService,
                QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(check()));
    // It may have come between the first look and now.
    check();
}

void TrayHost::check() {
    if (reported_ || !statusNotifierHostPresent(options_.busTimeout)) return;
    reported_ = true;
    emit appeared();
}

}  // namespace veltrimora
