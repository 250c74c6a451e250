#include "VeltrimoraHub/show_window_listener.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>

#include <algorithm>
#include <string_view>

#include "kit/app/desktop_names.hpp"

namespace veltrimora {
namespace {

constexpr qsizetype maximumTokenLength = 512;

QString text(std::string_view name) {
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

}  // namespace

ShowWindowListener::ShowWindowListener(QObject* parent) : ShowWindowListener(Options{}, parent) {}

ShowWindowListener::ShowWindowListener(Options options, QObject* parent)
    : QObject(parent), options_(options) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Any sender: a second launch has a connection of its own that no name identifies.
    listening_ =
        bus.connect(QString(), text(DesktopNames::showWindowObjectPath),
                    text(DesktopNames::showWindowInterface), text(DesktopNames::showWindowMember),
                    this, SLOT(onShowWindow(QDBusMessage)));
}

void ShowWindowListener::onShowWindow(const QDBusMessage& message) {
    const Clock::time_point now = Clock::now();
    while (!taken_.empty() && now - taken_.front() >= options_.window)
        taken_.pop_front();
    if (taken_.size() >= options_.burst) {
        ++dropped_;
        return;
    }
    taken_.push_back(now);
    // A launch without a token sends no argument; anything but one string carries none.
    const QList<QVariant> arguments = message.arguments();
    QString token;
    if (arguments.size() == 1 && arguments.front().metaType().id() == QMetaType::QString)
        token = arguments.front().toString();
    // Tokens are short printable strings; anything else is not passed on to the desktop.
    const bool printable =
        std::all_of(token.cbegin(), token.cend(), [](QChar c) { return c.isPrint(); });
    if (token.size() > maximumTokenLength || !printable) token.clear();
    emit showWindowRequested(token);
}

}  // namespace veltrimora
