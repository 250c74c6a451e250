/*
 * Builds the panel once in the constructor and from then on redraws it piece by piece: each
 * controller signal leads to a show method that reads the controller's current value, so no state
 * is copied here apart from what the focus handling needs. User actions go the other way, to the
 * controller or to the callbacks in actions_. The phone rows are the only part rebuilt as a whole,
 * and each rebuild renews the control order. While the panel is shown, a timer lets the controller
 * expire an open pairing offer.
 */
#include "VeltrimoraHub/menu_content_view.hpp"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "VeltrimoraHub/device_row.hpp"
#include "VeltrimoraHub/divider.hpp"
#include "VeltrimoraHub/elided_label.hpp"
#include "VeltrimoraHub/hover_tip.hpp"
#include "VeltrimoraHub/hub_controller.hpp"
#include "VeltrimoraHub/hub_status_rows.hpp"
#include "VeltrimoraHub/icon_button.hpp"
#include "VeltrimoraHub/pairing_panel.hpp"
#include "VeltrimoraHub/row_list.hpp"
#include "VeltrimoraHub/screen_order.hpp"
#include "VeltrimoraHub/scrolling_list.hpp"
#include "VeltrimoraHub/switch_toggle.hpp"
#include "VeltrimoraHub/symbols.hpp"
#include "VeltrimoraHub/text_style.hpp"
#include "VeltrimoraHub/wrapped_label.hpp"

namespace veltrimora {
namespace {

constexpr int margin = 14;
constexpr int bulbSize = 22;

// The labels are plain char constants holding UTF-8, Japanese among them, so they are converted
// explicitly.
QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

}  // namespace

// Widgets get this panel or one of its containers as parent and are freed with it. The device
// layout starts without a parent and gets its owner when it is added to the list's rows below.
MenuContentView::MenuContentView(HubController& hub, Actions actions, QWidget* parent)
    : QWidget(parent),
      hub_(hub),
      actions_(std::move(actions)),
      bulb_(new QLabel(this)),
      statusText_(new WrappedLabel(this)),
      hubId_(new ElidedLabel(this)),
      copyHubId_(new IconButton(this)),
      statusRows_(new HubStatusRows(hub, this)),
      connect_(new QPushButton(text(connectLabel), this)),
      offer_(new QWidget(this)),
      showQR_(new QPushButton(offer_)),
      notice_(new WrappedLabel(this)),
      list_(new ScrollingList(this)),
      deviceList_(new QVBoxLayout),
      noDevices_(new QLabel(text(noDevices), this)),
      errors_(new WrappedLabel(this)),
      loginItem_(new SwitchToggle(text(loginItemLabel), this)),
      approval_(new QWidget(this)),
      guide_(new QPushButton(text(guideLabel), this)),
      keyFile_(new WrappedLabel(this)) {
    setFixedWidth(panelWidth);

    // 1. The name, the state and the hub's id.
    auto* name = new QLabel(text(title), this);
    TextStyles::apply(name, TextStyles::font(TextStyle::headline));
    TextStyles::applySecondary(statusText_, TextStyles::font(TextStyle::caption));
    bulb_->setFixedSize(bulbSize, bulbSize);

    auto* nameAndState = new QVBoxLayout;
    nameAndState->setSpacing(2);
    nameAndState->addWidget(name);
    nameAndState->addWidget(statusText_);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    titleRow->addWidget(bulb_, 0, Qt::AlignVCenter);
    // The stretch gives the text all the width that the fixed-size bulb leaves.
    titleRow->addLayout(nameAndState, 1);

    auto* idLabel = new QLabel(text(hubIdLabel), this);
    TextStyles::applySecondary(idLabel, TextStyles::font(TextStyle::caption));
    hubId_->setFont(TextStyles::monospaced(TextStyle::caption));
    hubId_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    copyHubId_->setIcon(Symbols::buttonIcon(Symbol::copy, palette(), 14));
    copyHubId_->setIconSize(QSize(14, 14));
    copyHubId_->setFixedSize(18, 18);
    // Named by its tip: a screen reader hears the name once, the mouse finds the tip.
    copyHubId_->setAccessibleName(text(copyHubIdHelp));
    new HoverTip(*copyHubId_, text(copyHubIdHelp));
    connect(copyHubId_, &QToolButton::clicked, &hub_, &HubController::copyHubId);
    auto* idRow = new QHBoxLayout;
    idRow->setSpacing(6);
    idRow->addWidget(idLabel);
    idRow->addWidget(hubId_, 1);
    idRow->addWidget(copyHubId_);

    auto* header = new QVBoxLayout;
    header->setSpacing(6);
    header->addLayout(titleRow);
    header->addLayout(idRow);
    TextStyles::applySecondary(keyFile_, TextStyles::font(TextStyle::caption));
    header->addWidget(keyFile_);

    // 4. Pairing: the connect button, or the open offer's hint and buttons.
    connect_->setIcon(Symbols::buttonIcon(Symbol::qrcode, palette()));
    connect_->setMinimumHeight(32);
    connect_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Pairing is asked for before the guide opens, the same order as in the tray menu's connect
    // action.
    connect(connect_, &QPushButton::clicked, this, [this] {
        hub_.startPairing();
        if (actions_.openGuide) actions_.openGuide();
    });

    auto* hint = new WrappedLabel(text(offerHint), offer_);
    TextStyles::apply(hint, TextStyles::font(TextStyle::callout));
    showQR_->setIcon(Symbols::buttonIcon(Symbol::qrcode, palette()));
    showQR_->setText(text(showQRLabel));
    connect(showQR_, &QPushButton::clicked, this, [this] {
        if (actions_.openGuide) actions_.openGuide();
    });
    auto* copyLink = new QPushButton(Symbols::buttonIcon(Symbol::link, palette()),
                                     text(PairingPanel::copyLinkLabel), offer_);
    copyLink->setToolTip(text(PairingPanel::copyLinkHelp));
    connect(copyLink, &QPushButton::clicked, &hub_, &HubController::copyPairingLink);
    auto* cancel = new QPushButton(text(PairingPanel::cancelLabel), offer_);
    connect(cancel, &QPushButton::clicked, &hub_, &HubController::cancelPairing);
    auto* offerButtons = new QHBoxLayout;
    offerButtons->addWidget(showQR_);
    offerButtons->addWidget(copyLink);
    offerButtons->addStretch(1);
    offerButtons->addWidget(cancel);
    auto* offerLayout = new QVBoxLayout(offer_);
    offerLayout->setContentsMargins(0, 0, 0, 0);
    offerLayout->setSpacing(8);
    offerLayout->addWidget(hint);
    offerLayout->addLayout(offerButtons);

    // 5. The last notice.
    TextStyles::applySecondary(notice_, TextStyles::font(TextStyle::callout));

    // 7. The paired phones.
    auto* devicesHeadingLabel = new QLabel(text(devicesHeading), this);
    TextStyles::apply(devicesHeadingLabel,
                      TextStyles::weighted(TextStyle::subheadline, QFont::DemiBold));
    TextStyles::applySecondary(noDevices_, TextStyles::font(TextStyle::caption));
    deviceList_->setSpacing(6);
    list_->setAccessibleName(text(devicesHeading));
    list_->rows().setSpacing(6);
    list_->rows().addWidget(noDevices_);
    // The "no devices" label sits beside the device layout, not in it, so showDevices() can take
    // out all phone rows and leave the label in place.
    list_->rows().addLayout(deviceList_);
    auto* devices = new QVBoxLayout;
    devices->setSpacing(6);
    devices->addWidget(devicesHeadingLabel);
    devices->addWidget(list_);

    // 8. The problems.
    TextStyles::applyColor(errors_, TextStyles::font(TextStyle::caption),
                           TextStyles::color(StatusColor::red));

    // 10. The login item.
    loginItem_->setFont(TextStyles::font(TextStyle::callout));
    // This fires on programmatic changes too, which is why showLoginItem() blocks the switch's
    // signals while it sets the value.
    connect(loginItem_, &SwitchToggle::toggled, &hub_, &HubController::setLoginItem);
    auto* approvalText = new WrappedLabel(text(approvalHint), approval_);
    TextStyles::applySecondary(approvalText, TextStyles::font(TextStyle::caption));
    auto* approvalOpen = new QToolButton(approval_);
    approvalOpen->setText(text(approvalOpenLabel));
    approvalOpen->setAutoRaise(true);
    approvalOpen->setFont(TextStyles::font(TextStyle::caption));
    connect(approvalOpen, &QToolButton::clicked, this, [this] {
        // This callback may be empty: the tray builds its panels without one, and the click then
        // does nothing.
        if (actions_.openLoginItemSettings) actions_.openLoginItemSettings();
    });
    auto* approvalLayout = new QHBoxLayout(approval_);
    approvalLayout->setContentsMargins(0, 0, 0, 0);
    approvalLayout->setSpacing(6);
    approvalLayout->addWidget(approvalText, 1);
    approvalLayout->addWidget(approvalOpen);
    auto* login = new QVBoxLayout;
    login->setSpacing(4);
    login->addWidget(loginItem_);
    login->addWidget(approval_);

    // 11. The guide and quit buttons; Ctrl+Q quits as well, as in every Linux application.
    guide_->setToolTip(text(guideHelp));
    connect(guide_, &QPushButton::clicked, this, [this] {
        if (actions_.openGuide) actions_.openGuide();
    });
    auto* quit = new QPushButton(text(quitLabel), this);
    // One lambda serves both the button and the shortcut, so the two ways to quit cannot drift
    // apart.
    const auto requestQuit = [this] {
        if (actions_.quit) actions_.quit();
    };
    connect(quit, &QPushButton::clicked, this, requestQuit);
    auto* quitKeys = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    // The keys work wherever the focus is inside this window, but not while another window is
    // active.
    quitKeys->setContext(Qt::WindowShortcut);
    connect(quitKeys, &QShortcut::activated, this, requestQuit);
    auto* footer = new QHBoxLayout;
    footer->addWidget(guide_);
    footer->addStretch(1);
    footer->addWidget(quit);

    // The order on screen is decided here, not by the order of creation above. Hidden widgets take
    // no room in a layout, so the connect button and the offer can share one place, with one of
    // them shown at a time.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(12);
    layout->addLayout(header);
    layout->addWidget(statusRows_);
    Divider::add(*layout, *this);
    layout->addWidget(connect_);
    layout->addWidget(offer_);
    layout->addWidget(notice_);
    Divider::add(*layout, *this);
    layout->addLayout(devices);
    layout->addWidget(errors_);
    Divider::add(*layout, *this);
    layout->addLayout(login);
    layout->addLayout(footer);

    connect(&hub_, &HubController::listeningChanged, this, &MenuContentView::showListening);
    connect(&hub_, &HubController::statusTextChanged, this, &MenuContentView::showStatusText);
    // The connect button is enabled only while there is a hub id, so a changed id must refresh the
    // pairing part as well.
    connect(&hub_, &HubController::hubIdChanged, this, [this] {
        showHubId();
        showPairing();
    });
    connect(&hub_, &HubController::pairingChanged, this, &MenuContentView::showPairing);
    connect(&hub_, &HubController::noticeChanged, this, &MenuContentView::showNotice);
    connect(&hub_, &HubController::devicesChanged, this, &MenuContentView::showDevices);
    connect(&hub_, &HubController::errorsChanged, this, &MenuContentView::showErrors);
    connect(&hub_, &HubController::loginItemOnChanged, this, &MenuContentView::showLoginItem);
    connect(&hub_, &HubController::keyFileNoteChanged, this,
            [this] { keyFile_->setShownText(hub_.keyFileNote()); });
    connect(&hub_, &HubController::loginItemNeedsApprovalChanged, this,
            &MenuContentView::showLoginItem);

    // Only the interval is set here; showEvent() starts the timer and hideEvent() stops it, so a
    // hidden panel does not tick.
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &MenuContentView::tick);

    // Signals report later changes only, so every part is filled once from the controller's
    // present values. The control order comes last, when all widgets are in their layouts.
    showListening();
    showStatusText();
    showHubId();
    showPairing();
    showNotice();
    showDevices();
    showErrors();
    showLoginItem();
    keyFile_->setShownText(hub_.keyFileNote());
    orderControls();
}

void MenuContentView::setStandsInForTray(bool standsIn) {
    guide_->setToolTip(text(standsIn ? guideHelpWithoutTray : guideHelp));
}

void MenuContentView::orderControls() {
    // firstFocus() walks this list, so it has to be renewed whenever controls are added or
    // replaced, as showDevices() does.
    controls_ = ScreenOrder::apply(*this);
}

QWidget* MenuContentView::firstFocus() const {
    // Above the phones: the hub id's copy button, the hub row's button, the pairing controls.
    QList<QWidget*> above;
    for (QWidget* control : controls_) {
        // The walk ends at the first control inside the phone list. With no phones paired there is
        // no such control, and the login switch, which sits below the list, ends it instead.
        if (list_->isAncestorOf(control) || control == loginItem_) break;
        above.append(control);
    }
    QWidget* first = ScreenOrder::firstAvailable(above);
    // The guide button is the fallback when none of the controls above the phones can take the
    // focus.
    return first != nullptr ? first : guide_;
}

void MenuContentView::keyPressEvent(QKeyEvent* event) {
    // Buttons outside a dialog leave Enter to their window: here it presses them as Space does.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    auto* button = qobject_cast<QAbstractButton*>(focusWidget());
    // Auto-repeat is left out so that holding Enter presses the button once and not again and
    // again. Every other key, and Enter without an enabled button in focus, goes on to the base
    // class.
    if (enter && !event->isAutoRepeat() && button != nullptr && isAncestorOf(button) &&
        button->isEnabled()) {
        button->animateClick();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MenuContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Asked again at each showing; a changed answer comes back through the login item signals and
    // showLoginItem().
    hub_.refreshLoginItem();
    timer_.start();
}

void MenuContentView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_.stop();
}

void MenuContentView::tick() {
    hub_.expirePairing(HubController::Clock::now());
}

void MenuContentView::showListening() {
    const bool listening = hub_.listening();
    // Drawn for the screen's pixel ratio, so the bulb stays sharp on a scaled display.
    bulb_->setPixmap(Symbols::pixmap(
        listening ? Symbol::lightbulbFill : Symbol::lightbulbSlash,
        listening ? TextStyles::color(StatusColor::yellow) : TextStyles::secondary(palette()),
        bulbSize, devicePixelRatioF()));
}

void MenuContentView::showStatusText() {
    statusText_->setFullText(hub_.statusText());
}

void MenuContentView::showHubId() {
    const QString& id = hub_.hubId();
    // Without an id the label shows a placeholder, and the copy button is disabled so that there
    // is nothing to copy by mistake.
    hubId_->setFullText(id.isEmpty() ? text(noHubId) : id);
    copyHubId_->setEnabled(!id.isEmpty());
}

void MenuContentView::showPairing() {
    // An offer swaps the connect button for the offer's hint and buttons, and its end swaps them
    // back.
    const bool offered = hub_.pairing().has_value();
    connect_->setVisible(!offered);
    const bool hasKey = !hub_.hubId().isEmpty();
    connect_->setEnabled(hasKey);
    // The tip gives the reason only while the button is disabled; the empty string removes it once
    // an id is there.
    connect_->setToolTip(hasKey ? QString() : text(connectNeedsKeyHelp));
    offer_->setVisible(offered);
}

void MenuContentView::showNotice() {
    notice_->setShownText(hub_.notice());
}

void MenuContentView::showDevices() {
    // The old rows stay until the new ones can take the focus that one of them may hold.
    const QList<QWidget*> old = takeRows(deviceList_);
    const HubController::DeviceList& devices = hub_.devices();
    noDevices_->setVisible(devices.empty());
    QList<QPushButton*> removeButtons;
    for (const PairedDevice& device : devices) {
        auto* row = new DeviceRow(device, list_->widget());
        // The row's position in this build, taken before its button is appended: 0 for the first
        // phone, 1 for the second.
        const qsizetype index = removeButtons.size();
        connect(row, &DeviceRow::removeRequested, this, [this, device, index] {
            // Recorded before the controller is asked, because the change may be signalled during
            // the call and showDevices() reads the record.
            removing_ = Removal{device.devId, index};
            hub_.removeDevice(device);
        });
        deviceList_->addWidget(row);
        removeButtons.append(row->removeButton());
    }
    orderControls();

    // A phone just removed hands the focus on to the phone after it, the one before it when it
    // was the last, or the list when none is left, rather than to the top of the window.
    const auto removed = std::exchange(removing_, std::nullopt);
    // If the phone is still listed, it was not removed, and the focus stays where it is.
    const bool gone =
        removed && std::none_of(devices.begin(), devices.end(), [&](const PairedDevice& device) {
            return device.devId == removed->devId;
        });
    if (gone) {
        // The rows after the removed one move up, so its old index now names the phone that
        // followed it. Removing the second of three gives index 1 and two buttons left: min(1, 1)
        // picks the former third. Removing the third gives min(2, 1) = 1, the phone before it.
        // With no buttons left the list itself takes the focus.
        QWidget* next = removeButtons.isEmpty()
                            ? static_cast<QWidget*>(list_)
                            : removeButtons.at(qMin(removed->index, removeButtons.size() - 1));
        next->setFocus(Qt::OtherFocusReason);
    }
    discardRows(old);
}

void MenuContentView::showErrors() {
    const std::optional<std::string> summary = hub_.errors().summary();
    // A missing summary is passed on as no value, which keeps it distinct from an empty text.
    errors_->setShownText(summary ? std::optional<QString>(QString::fromStdString(*summary))
                                  : std::nullopt);
}

void MenuContentView::showLoginItem() {
    {
        // Showing the controller's value is not the user switching it.
        const QSignalBlocker quiet(loginItem_);
        loginItem_->setChecked(hub_.loginItemOn());
    }
    loginItem_->update();
    // The approval hint and its button are a separate widget, so they appear or vanish together,
    // whatever the switch shows.
    approval_->setVisible(hub_.loginItemNeedsApproval());
}

}  // namespace veltrimora
