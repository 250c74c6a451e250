/*
 * Shows one pairing offer and counts down to its expiry. setPairing stores the expiry time and
 * refills the widgets, and may be called again with another offer. A one-second timer runs only
 * between the show and hide events and calls tick, which recomputes the time left from the system
 * clock, so missed ticks add no error. The countdown only changes the text: at 0:00 nothing here
 * withdraws the offer. Copying and cancelling go straight from the buttons to the controller.
 */
#include "VeltrimoraHub/pairing_panel.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

#include "VeltrimoraHub/elided_label.hpp"
#include "VeltrimoraHub/qr_code_view.hpp"
#include "VeltrimoraHub/row_list.hpp"
#include "VeltrimoraHub/symbols.hpp"
#include "VeltrimoraHub/text_style.hpp"
#include "VeltrimoraHub/wrapped_label.hpp"
#include "kit/support/unicode_text.hpp"

namespace veltrimora {
namespace {

constexpr int codePixelSize = 30;

}  // namespace

std::string PairingPanel::groupedCode(std::string_view code) {
    // The boundaries are byte offsets into the repaired text, so the split below must cut that
    // text and not the raw argument.
    const std::string text = UnicodeText::repairUTF8(code);
    const std::vector<std::size_t> bounds = UnicodeText::characterBoundaries(text);
    // Six characters have seven boundaries, the end included: "123456" gives 0 to 6, and cutting
    // at bounds[3] = 3 yields "123 456". Counting characters rather than bytes keeps a multi-byte
    // character whole.
    if (bounds.size() != 7) return text;
    return text.substr(0, bounds[3]) + " " + text.substr(bounds[3]);
}

std::string PairingPanel::remainingText(Date expiresAt, Date now) {
    // With 89.9 seconds left the cast gives 89, shown as 1:29; an expiry already past gives 0:00.
    const long long seconds = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::seconds>(expiresAt - now).count());
    char clock[32];
    std::snprintf(clock, sizeof clock, "%lld:%02lld", seconds / 60, seconds % 60);
    return std::string("あと ") + clock;
}

// Members are initialised in declaration order, so urlBox_ must stay declared before urlLayout_,
// which is built on it.
PairingPanel::PairingPanel(HubController& hub, QWidget* parent)
    : QWidget(parent),
      hub_(hub),
      instruction_(new WrappedLabel(QString::fromUtf8(instruction), this)),
      qr_(new QRCodeView(this)),
      code_(new QLabel(this)),
      remaining_(new QLabel(this)),
      urlBox_(new QWidget(this)),
      urlLayout_(new QVBoxLayout(urlBox_)),
      copyLink_(new QPushButton(QString::fromUtf8(copyLinkLabel), this)),
      cancel_(new QPushButton(QString::fromUtf8(cancelLabel), this)) {
    TextStyles::apply(instruction_, TextStyles::font(TextStyle::callout));
    instruction_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    QFont codeFont = TextStyles::monospaced(TextStyle::body);
    // Replaces the size that came with the body style, so it has to follow the call that makes the
    // font.
    codeFont.setPixelSize(codePixelSize);
    codeFont.setWeight(QFont::DemiBold);
    code_->setFont(codeFont);
    code_->setTextFormat(Qt::PlainText);
    code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    code_->setAlignment(Qt::AlignCenter);

    TextStyles::applySecondary(remaining_, TextStyles::monospacedDigits(TextStyle::caption));
    remaining_->setAlignment(Qt::AlignCenter);

    urlLayout_->setContentsMargins(0, 0, 0, 0);
    urlLayout_->setSpacing(2);

    copyLink_->setIcon(Symbols::buttonIcon(Symbol::link, palette()));
    copyLink_->setToolTip(QString::fromUtf8(copyLinkHelp));
    connect(copyLink_, &QPushButton::clicked, &hub_, &HubController::copyPairingLink);
    connect(cancel_, &QPushButton::clicked, &hub_, &HubController::cancelPairing);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch(1);
    buttons->addWidget(copyLink_);
    buttons->addWidget(cancel_);
    buttons->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(instruction_);
    layout->addWidget(qr_, 0, Qt::AlignHCenter);
    layout->addWidget(code_);
    layout->addWidget(remaining_);
    layout->addWidget(urlBox_);
    layout->addLayout(buttons);

    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &PairingPanel::tick);
}

void PairingPanel::setPairing(const HubController::Pairing& pairing) {
    expiresAt_ = pairing.expiresAt;
    code_->setText(QString::fromStdString(groupedCode(pairing.code.toStdString())));
    // An offer without an image stores a null one, so the previous offer's code does not linger in
    // the hidden view.
    qr_->setImage(pairing.qr.value_or(QImage()));
    qr_->setVisible(pairing.qr.has_value() && !pairing.qr->isNull());

    clearRows(urlLayout_);
    for (const QString& url : pairing.urls) {
        auto* row = new ElidedLabel(urlBox_);
        TextStyles::applySecondary(row, TextStyles::monospaced(TextStyle::caption2));
        row->setFullText(url);
        urlLayout_->addWidget(row);
    }
    // Without this a visible panel would show the previous offer's time until the next timeout.
    tick();
}

QString PairingPanel::codeText() const {
    return code_->text();
}

QString PairingPanel::remainingShown() const {
    return remaining_->text();
}

QStringList PairingPanel::urlsShown() const {
    QStringList shown;
    for (int i = 0; i < urlLayout_->count(); ++i) {
        // The full text is read back because the label may display a shortened address.
        if (auto* row = qobject_cast<ElidedLabel*>(urlLayout_->itemAt(i)->widget()))
            shown << row->fullText();
    }
    return shown;
}

void PairingPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The text went stale while the timer was stopped, and the first timeout is a second away.
    tick();
    timer_.start();
}

void PairingPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_.stop();
}

void PairingPanel::tick() {
    remaining_->setText(
        QString::fromStdString(remainingText(expiresAt_, std::chrono::system_clock::now())));
}

}  // namespace veltrimora
