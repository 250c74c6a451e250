#pragma once

// The panel that opens under the tray icon: the hub's state and id, the status rows, the
// pairing controls, the last notice, the paired phones, the current problems, the login-item
// switch, and the guide and quit buttons, top to bottom. It holds no state of its own: every
// change the controller announces redraws the part that shows it.
//
// The phones scroll in a list of their own when the window cannot grow to show them all, so that
// the rows above and the controls below stay in view. Tab and a screen reader follow the screen
// from top to bottom; Enter presses the focused button as Space does; the focus that a removed
// phone's button held goes to the next phone's.

#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace veltrimora {

class ElidedLabel;
class HoverTip;
class ScrollingList;
class HubController;
class HubStatusRows;
class SwitchToggle;
class WrappedLabel;

class MenuContentView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int panelWidth = 340;

    static constexpr const char* title = "NAVELIX Hub";
    static constexpr const char* hubIdLabel = "ハブの ID";
    static constexpr const char* noHubId = "—";
    static constexpr const char* copyHubIdHelp = "ハブの ID を写す";
    static constexpr const char* connectLabel = "つなぐ";
    // The help of つなぐ while it is disabled: until the hub key is read (the keyring's window
    // may be waiting for an answer) there is nothing to offer a phone.
    static constexpr const char* connectNeedsKeyHelp = "ハブの鍵が読めるまではつなげない";
    static constexpr const char* offerHint =
        "QR は「QR を見る」で開く案内の窓に出ます。iPhone の NAVELIX で読んでください。";
    static constexpr const char* showQRLabel = "QR を見る";
    static constexpr const char* devicesHeading = "つないだ端末";
    static constexpr const char* noDevices = "まだありません";
    static constexpr const char* loginItemLabel = "ログイン時に開く";
    // Shown only while the system waits for the user to approve the login item, which a Linux
    // desktop never does.
    static constexpr const char* approvalHint = "システム設定の「ログイン項目」で許可が要ります";
    static constexpr const char* approvalOpenLabel = "開く";
    static constexpr const char* guideLabel = "案内";
    // Linux: the light bulb sits in the panel's tray, and the folder section is a check.
    static constexpr const char* guideHelp =
        "状態・QR・トレイの電球の場所・作業場所の確認の窓を開く";
    // In its place while the desktop has no tray and the panel is a window of its own.
    static constexpr const char* guideHelpWithoutTray =
        "状態・QR・この窓の出し方・作業場所の確認の窓を開く";
    static constexpr const char* quitLabel = "終了";

    struct Actions {
        std::function<void()> openGuide;  // shows the guide window
        std::function<void()> quit;       // the application's orderly quit
        // Opens the system's login-item settings; only ever offered with the approval hint.
        std::function<void()> openLoginItemSettings;
    };

    MenuContentView(HubController& hub, Actions actions, QWidget* parent = nullptr);

    // Whether this panel stands in for a tray that the desktop lacks: the guide button's tip
    // then speaks of this window.
    void setStandsInForTray(bool standsIn);

    // Where the focus goes when the window opens or comes back: the first control, but never one
    // whose Space changes a setting or unpairs a phone; the guide button when nothing above the
    // phones can be used.
    QWidget* firstFocus() const;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void showListening();
    void showStatusText();
    void showHubId();
    void showPairing();
    void showNotice();
    void showDevices();
    void showErrors();
    void showLoginItem();
    void tick();
    void orderControls();

    HubController& hub_;
    Actions actions_;

    QLabel* bulb_;
    WrappedLabel* statusText_;
    ElidedLabel* hubId_;
    QToolButton* copyHubId_;
    HubStatusRows* statusRows_;
    QPushButton* connect_;
    QWidget* offer_;
    QPushButton* showQR_;
    WrappedLabel* notice_;
    ScrollingList* list_;
    QVBoxLayout* deviceList_;
    QLabel* noDevices_;
    WrappedLabel* errors_;
    SwitchToggle* loginItem_;
    QWidget* approval_;
    QPushButton* guide_;
    // Where the hub key is kept, only when it is in a file rather than a keyring.
    WrappedLabel* keyFile_;
    QTimer timer_;
    // The controls that Tab reaches, top to bottom.
    QList<QWidget*> controls_;
    // The phone whose 外す was pressed and its place in the list, until the list has changed.
    struct Removal {
        std::string devId;
        qsizetype index;
    };
    std::optional<Removal> removing_;
};

}  // namespace veltrimora
