// A stand-in for a panel's tray host: it owns org.kde.StatusNotifierWatcher on the session bus and
// says that a host is there, which is what makes Qt export a tray icon as a StatusNotifierItem.
// It prints "ready" once it owns the name, then one line per item that registers:
//   item SERVICE pid=PID status=STATUS id=ID
// PID is the process that owns the item's bus name; STATUS and ID are the item's own properties.
// It runs until it is stopped. Exit status 1 when the name cannot be had.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <cstdio>

namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");

void say(const QString& line) {
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

class Watcher final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

  public:
    QStringList registeredItems() const { return items_; }
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

  public slots:
    void RegisterStatusNotifierItem(const QString& serviceOrPath) {
        // An item names its bus name, or only its object path on the sender's connection.
        const QString sender = message().service();
        const bool pathOnly = serviceOrPath.startsWith(QLatin1Char('/'));
        const QString service = pathOnly ? sender : serviceOrPath;
        const QString path = pathOnly ? serviceOrPath : QStringLiteral("/StatusNotifierItem");
        const uint pid = connection().interface()->servicePid(sender).value();
        items_.append(service + path);
        emit StatusNotifierItemRegistered(service + path);
        // Asked after this call has been answered, so the item is free to answer in turn.
        QTimer::singleShot(0, this, [this, service, path, pid] { describe(service, path, pid); });
    }
    void RegisterStatusNotifierHost(const QString&) { emit StatusNotifierHostRegistered(); }

  signals:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();

  private:
    void describe(const QString& service, const QString& path, uint pid) {
        QDBusInterface item(service, path, itemInterface, QDBusConnection::sessionBus());
        say(QStringLiteral("item %1 pid=%2 status=%3 id=%4")
                .arg(service)
                .arg(pid)
                .arg(item.property("Status").toString(), item.property("Id").toString()));
    }

    QStringList items_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    Watcher watcher;
    if (!bus.isConnected() ||
        !bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                QDBusConnection::ExportAllProperties) ||
        !bus.registerService(watcherService)) {
        std::fputs("tray-watcher: cannot own org.kde.StatusNotifierWatcher on the session bus\n",
                   stderr);
        return 1;
    }
    say(QStringLiteral("ready"));
    return QCoreApplication::exec();
}

#include "main.moc"
