#pragma once

// The application's delegate: it owns the one HubController (made on first use), the welcome
// window that also serves as the guide, the answer to another launch's show-window request, and
// the orderly quit: the panel's quit button, Ctrl+Q and the quit signals all end here, where the
// hub runtime is taken from the controller and stopped off the GUI thread before the application
// may end. Everything here runs on the GUI thread.

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

#include "VeltrimoraHub/orderly_quit.hpp"

namespace veltrimora {

class HubController;
class ShowWindowListener;
class TitleStrip;
class UserSettings;

class AppDelegate final : public QObject {
    Q_OBJECT

  public:
    // The user setting that records that the welcome window has opened by itself once.
    static constexpr const char* welcomeShownKey = "welcomeShown";
    static constexpr const char* windowTitle = "NAVELIX Hub";

    // The welcome content for the controller: `close` closes the window, `onSize` takes the
    // content's size whenever its layout changes.
    using WelcomeMaker = std::function<QWidget*(HubController& hub, std::function<void()> close,
                                                std::function<void(QSize)> onSize)>;

    struct Options {
        // Empty: the application's controller with the real runtime.
        std::function<std::unique_ptr<HubController>()> makeController;
        // Empty: the user's settings file.
        std::shared_ptr<UserSettings> settings;
        // Empty: the welcome view.
        WelcomeMaker makeWelcome;
        // Whether a window shown now is seen by someone. Empty: whether the toolkit's platform
        // is a display (not Qt's offscreen or minimal platform).
        std::function<bool()> showsOnDisplay;
        // The platform whose title bars the guide window follows ("wayland", "xcb", ...). Empty:
        // the toolkit's.
        QString platformName;
    };

    explicit AppDelegate(QObject* parent = nullptr);
    explicit AppDelegate(Options options, QObject* parent = nullptr);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The controller; the first call makes it, which builds and starts the hub runtime.
    HubController& hub();
    bool hasHub() const { return hub_ != nullptr; }

    // After the event loop has started: makes the controller, listens for the show-window
    // request and opens the welcome window at the user's very first launch.
    void applicationDidFinishLaunching();

    // Opens the panel in a window of its own, in front; with the activation token of the launch
    // that asked for it (see showWelcome).
    using ShowPanel = std::function<void(const QString& activationToken)>;
    // While the desktop has no tray, `showPanel` stands in for the tray icon: it opens the panel at
    // launch and at every other launch's request, and the guide window says so and offers quit.
    // Without `showPanel` the guide window itself opens in its place.
    void setStandsInForTray(bool standsIn, ShowPanel showPanel = {});
    // Whether a window shown now is seen by someone (see Options::showsOnDisplay).
    bool showsOnDisplay() const;

    // The welcome window once made; it is kept (closing only hides it).
    QWidget* welcomeWindow() const { return welcome_; }
    bool terminating() const { return quit_.terminating(); }

  public slots:
    // Makes the welcome window if needed and brings it to the front. `activationToken`: the
    // desktop's permission to take the focus, from the launch that asked for the window (on
    // Wayland a window cannot take the focus without one); empty when there is none.
    void showWelcome(const QString& activationToken = QString());
    // The one quit path: the first call stops the runtime off the GUI thread and `mayTerminate`
    // follows when it is done; later calls start nothing.
    OrderlyQuit::Reply requestQuit();
    // Fits the window to the content's reported size.
    void resizeWelcome(QSize contentSize);

  signals:
    // Once, when the application may end (the runtime has stopped).
    void mayTerminate();

  private:
    void makeWelcome();
    // Records that the user has seen the guide once it was shown on a display: a run without
    // one (a server, CI) leaves the first-launch guide for the first run where it can be seen.
    void recordWelcomeSeen();
    // What stands in for the tray icon when another launch asks for the window, or this one
    // has just started.
    void showStandIn(const QString& activationToken);
    // The window's size beyond the welcome content: our title strip and the edge around it where
    // the window has them.
    QSize extraSize() const;

    Options options_;
    std::unique_ptr<HubController> hub_;
    QPointer<QWidget> welcome_;
    TitleStrip* titleStrip_ = nullptr;
    bool standsInForTray_ = false;
    ShowPanel showPanel_;
    ShowWindowListener* showObserver_ = nullptr;
    OrderlyQuit quit_;
};

}  // namespace veltrimora
