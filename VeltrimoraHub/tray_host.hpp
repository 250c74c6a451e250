#pragma once

// Whether the desktop has a tray to put the icon in, and when one turns up later. At login the
// application often starts before the panel's tray host (KDE Plasma, Xfce), so a tray missing at
// start is watched for: a StatusNotifier host appears as the watcher's name on the session bus.
//
// The toolkit decides once, for the life of the process, whether tray icons go over the session
// bus, the first time an icon is made. So no icon may be made before a host is known to be
// there: this class asks the bus (and on X11 the display's tray manager) itself.

#include <QObject>

#include <chrono>
#include <functional>

class QDBusServiceWatcher;

namespace veltrimora {

class TrayHost final : public QObject {
    Q_OBJECT

  public:
    struct Options {
        // Limits the question to the watcher on the bus.
        std::chrono::milliseconds busTimeout{2000};
    };

    explicit TrayHost(QObject* parent = nullptr);
    explicit TrayHost(Options options, QObject* parent = nullptr);

    // A StatusNotifier host is registered on the session bus, or, on X11, a tray manager owns
    // the display's system-tray selection. Never on a platform without a display.
    bool present() const;

    // From now on, `appeared` follows once when a StatusNotifier host registers.
    void watch();

    // Whether the toolkit's platform shows windows at all (not offscreen or minimal).
    static bool platformHasDisplay();

    // The same question as `present` before the toolkit has started (for --help): the session
    // bus's StatusNotifier host, or a tray manager on the X display that the toolkit would use.
    // Needs a QCoreApplication for the bus; no display is opened but the X one asked.
    static bool presentWithoutToolkit();

  signals:
    void appeared();

  private slots:
    void check();

  private:
    static bool statusNotifierHostPresent(std::chrono::milliseconds busTimeout);

    const Options options_;
    QDBusServiceWatcher* watcher_ = nullptr;
    bool reported_ = false;
};

}  // namespace veltrimora
