#pragma once

// An open pairing offer, as the user needs it to get the link onto the phone: what to do, the QR
// code, the six-digit code, the time left, the addresses the link carries, and buttons to copy
// the link and to withdraw the offer.

#include <QImage>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <string>
#include <string_view>

#include "VeltrimoraHub/hub_controller.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace veltrimora {

class HubController;
class QRCodeView;
class WrappedLabel;

class PairingPanel : public QWidget {
    Q_OBJECT

  public:
    using Date = std::chrono::system_clock::time_point;

    static constexpr const char* instruction = "iPhone の NAVELIX で QR を読んでください";
    static constexpr const char* copyLinkLabel = "リンクをコピー";
    static constexpr const char* copyLinkHelp =
        "QR と同じ veltrimora://pair?… を写す（iPhone で貼り付けてつなぐ）";
    static constexpr const char* cancelLabel = "やめる";

    // A code of exactly six characters as two groups of three ("123 456"); any other unchanged.
    static std::string groupedCode(std::string_view code);
    // "あと m:ss": the whole seconds left (cut toward zero, never below 0).
    static std::string remainingText(Date expiresAt, Date now);

    // Its buttons copy the controller's link and withdraw its offer.
    explicit PairingPanel(HubController& hub, QWidget* parent = nullptr);

    // The offer to show; one without a QR image shows everything but the code.
    void setPairing(const HubController::Pairing& pairing);

    // For checks: what is shown.
    QString codeText() const;
    QString remainingShown() const;
    QStringList urlsShown() const;
    const QRCodeView* qrView() const { return qr_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void tick();

    HubController& hub_;
    WrappedLabel* instruction_;
    QRCodeView* qr_;
    QLabel* code_;
    QLabel* remaining_;
    QWidget* urlBox_;
    QVBoxLayout* urlLayout_;
    QPushButton* copyLink_;
    QPushButton* cancel_;
    QTimer timer_;
    Date expiresAt_{};
};

}  // namespace veltrimora
