#include "VeltrimoraHub/show_window_listener.hpp"

#include <QDBusConnection>
#include <QString>

#include <string_view>

#include "kit/app/desktop_names.hpp"

namespace veltrimora {
namespace {

QString text(std::string_view name) {
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

}  // namespace

ShowWindowListener::ShowWindowListener(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    listening_ = bus.connect(QString(), QString(), text(DesktopNames::showWindowInterface),
                             text(DesktopNames::showWindowMember), this, SLOT(onShowWindow()));
}

void ShowWindowListener::onShowWindow() {
    emit showWindowRequested();
}

}  // namespace veltrimora
