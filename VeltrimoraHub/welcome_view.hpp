#pragma once

// The guide window's content: the hub's state and the pairing (or the open offer's QR code) on
// the left; where the tray icon is, the check of the work folders and the current problems on
// the right; a close button under both, with quit beside it while there is no tray. It reports
// its own size whenever its content changes, so that the window can follow the content's height.

#include <QSize>
#include <QWidget>

#include <functional>

#include "kit/app/folder_access.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace veltrimora {

class HubController;
class PairingPanel;
class WrappedLabel;

class WelcomeView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int outerMargin = 20;
    static constexpr int leftColumnWidth = 310;
    static constexpr int rightColumnWidth = 290;
    static constexpr int columnSpacing = 28;

    static constexpr const char* title = "NAVELIX Hub";
    static constexpr const char* pairingHeading = "iPhone とつなぐ";
    // Linux: "この Mac" becomes "この PC".
    static constexpr const char* pairingExplanation =
        "「つなぐ」を押すと QR が出ます。iPhone の NAVELIX で QR を読むと、この PC "
        "とつながります。";
    static constexpr const char* connectLabel = "つなぐ";
    // Linux: the icon sits in the panel's tray (notification area), not in a menu bar.
    static constexpr const char* trayExplanation =
        "NAVELIX Hub は、パネルのトレイ（通知領域）の電球のアイコンにいます。"
        "押すと状態・つなぐ・つないだ端末が出ます。この窓を閉じても動き続けます。"
        "トレイのアイコンが多いと隠れることがあります。";
    // In its place while the desktop has no tray and the panel has a window of its own instead.
    static constexpr const char* noTrayExplanation =
        "パネルのトレイ（通知領域）が見つかりませんでした。トレイのアイコンの代わりに、"
        "「NAVELIX Hub」の窓が状態・つなぐ・つないだ端末を出します。窓を閉じても動き続けます"
        "（もう 1 度起動すると、その窓が出ます）。止めるときは「終了」を押してください。";
    // Linux: there is no privacy permission to ask for, so the folder section only checks that
    // the three folders can be read, and offers no settings to open.
    static constexpr const char* folderHeading = "作業場所の確認";
    static constexpr const char* folderExplanation =
        "iPhone から新しい会話を始めると、PC で kestrel を作業場所で起こします。"
        "作業場所がデスクトップ・ドキュメント・ダウンロードの中なら、"
        "NAVELIX Hub がそのフォルダを読める必要があります。";
    static constexpr const char* checkLabel = "今確かめる";
    static constexpr const char* checkHelp =
        "デスクトップ・ドキュメント・ダウンロードを 1 度だけ読みに行きます";
    static constexpr const char* checkingText = "確かめています";
    static constexpr const char* readableText = "読めます";
    static constexpr const char* deniedText = "読めません（アクセス権が要ります）";
    static constexpr const char* missingText = "ありません";
    static constexpr const char* deniedHint =
        "読めないフォルダは、ファイルマネージャーでフォルダのアクセス権を見直してください";
    static constexpr const char* closeLabel = "閉じる";
    // Beside the close button while there is no tray to quit from.
    static constexpr const char* quitLabel = "終了";

    // One folder's line: its label, ": " and what the check found.
    static QString folderLine(const QString& label, FolderAccess::Result result);

    using Close = std::function<void()>;
    using SizeReport = std::function<void(QSize)>;

    WelcomeView(HubController& hub, Close close, SizeReport onSize, QWidget* parent = nullptr);

    // The size the content wants at its fixed width; what the last report said.
    QSize contentSize() const;
    // The same: the window that holds the view measures it by its size hint.
    QSize sizeHint() const override { return contentSize(); }
    QSize reportedSize() const { return reported_; }

    const PairingPanel* pairingPanel() const { return pairingPanel_; }

    // Whether the desktop has no tray: the first paragraph of the right column then says so
    // instead of pointing at the tray icon, and a quit button stands beside the close button.
    void setStandsInForTray(bool standsIn);

  signals:
    // The quit button was pressed.
    void quitRequested();

  protected:
    bool event(QEvent* event) override;

  private:
    void showListening();
    void showStatusText();
    void showPairing();
    void showNotice();
    void showFolders();
    void showChecking();
    void showErrors();
    void checkFolders();
    void reportSize();

    HubController& hub_;
    Close close_;
    SizeReport onSize_;
    QSize reported_;

    QLabel* bulb_;
    WrappedLabel* statusText_;
    QWidget* pairingSection_;
    QPushButton* connect_;
    QPushButton* quit_;
    PairingPanel* pairingPanel_;
    WrappedLabel* notice_;
    WrappedLabel* trayText_;
    QPushButton* check_;
    QWidget* checking_;
    QVBoxLayout* folderRows_;
    QWidget* folderBox_;
    WrappedLabel* deniedHint_;
    WrappedLabel* errors_;
};

}  // namespace veltrimora
