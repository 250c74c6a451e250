#pragma once

// The two status lines of the panel: the relay link's and the hub program's state as a coloured
// dot and a sentence, with the countdown to the next automatic attempt, the one button that
// fixes what the user can fix, and the hub's last output once it has been given up.
//
// The texts, colours and the button are pure functions of the phase and the time, so that every
// phase is checked without a window; the widget only lays them out and redraws every second
// while it is shown.

#include <QTimer>
#include <QWidget>

#include <chrono>
#include <optional>
#include <string>

#include "VeltrimoraHub/text_style.hpp"
#include "kit/hub/hub_process.hpp"
#include "kit/reach/relay_client.hpp"

class QPushButton;

namespace veltrimora {

class HubController;
class LogTailBox;
class StatusRow;

class HubStatusRows : public QWidget {
    Q_OBJECT

  public:
    using Date = std::chrono::system_clock::time_point;

    static constexpr const char* relayTitle = "中継";
    static constexpr const char* hubTitle = "ハブ";
    // The hub row while the hub key waits for the keyring, which may be showing its window (to
    // unlock it, to make one) and answers once the user does.
    static constexpr const char* keyringWaitText = "（Python）鍵束の画面への答えを待っている";
    // The hub row's texts for the two states of the platform's developer tools are the status
    // file's (kit/app/hub_status.hpp). Linux has neither state; the hub supervisor reaches them
    // only when a check says so.
    static constexpr const char* installToolsHelp =
        "macOS のコマンドラインツール（Python を含む）を入れる画面を出す";
    static constexpr const char* copyLicenseHelp =
        "sudo xcodebuild -license accept を写す（ターミナルに貼って実行する）";

    // Whole seconds until `until`, rounded up; 0 once less than a second is left.
    static long long countdown(Date until, Date now);
    // Rounded up and never negative, written as minutes " 分 " seconds from one minute up.
    static std::string longCountdown(Date until, Date now);

    static std::string relayText(const RelayClient::Phase& phase, Date now);
    // The relay row as shown: relayText, and while the link waits for its next attempt or
    // makes it, why its proxy failed last as a second line.
    static std::string relayRowText(const RelayClient::Phase& phase,
                                    const std::optional<std::string>& proxyNote, Date now);
    static StatusColor relayColor(const RelayClient::Phase& phase);

    static std::string hubText(const HubProcess::Phase& phase, Date now);
    static StatusColor hubColor(const HubProcess::Phase& phase);
    // The same with the hub client's finding of another user's program on the hub's port
    // (showsOtherUserPort tells where it replaces the phase's own line).
    static std::string hubText(const HubProcess::Phase& phase, std::optional<int> otherUserPort,
                               Date now);
    static StatusColor hubColor(const HubProcess::Phase& phase, std::optional<int> otherUserPort);

    // The button beside the hub row.
    struct HubButton {
        enum class Action {
            restartHub,             // start the runtime's hub process again
            installDeveloperTools,  // open the platform's installer of the tools Python comes with
            copyLicenseCommand,     // put the licence command on the clipboard
        };
        std::string label;
        std::optional<std::string> help;
        Action action = Action::restartHub;
        friend bool operator==(const HubButton&, const HubButton&) = default;
    };
    static std::optional<HubButton> hubButton(const HubProcess::Phase& phase);

    // The hub's output after it was given up, when there is any.
    static std::optional<std::string> logTail(const HubProcess::Phase& phase);

    explicit HubStatusRows(HubController& hub, QWidget* parent = nullptr);

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    // Shows the controller's phases at the present time.
    void redraw();
    void press();

    HubController& hub_;
    QTimer timer_;
    StatusRow* relayRow_;
    StatusRow* hubRow_;
    QPushButton* button_;
    LogTailBox* logTail_;
    std::optional<HubButton> shownButton_;
};

}  // namespace veltrimora
