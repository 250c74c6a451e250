/*
 * Builds the guide's two columns and footer and keeps them in step with the hub controller.
 * Controller signals lead to show methods that read the current value afresh, and the constructor
 * calls these once itself, so the first picture needs no signal. Clicks go the other way, to the
 * controller, to the close callback or out as a signal. When a change alters the layout, the view
 * works out its height at a fixed width and passes a new size to its owner through a callback
 * instead of resizing the window itself.
 */
#include "VeltrimoraHub/welcome_view.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "VeltrimoraHub/divider.hpp"
#include "VeltrimoraHub/hub_controller.hpp"
#include "VeltrimoraHub/menu_content_view.hpp"
#include "VeltrimoraHub/pairing_panel.hpp"
#include "VeltrimoraHub/row_list.hpp"
#include "VeltrimoraHub/screen_order.hpp"
#include "VeltrimoraHub/symbols.hpp"
#include "VeltrimoraHub/text_style.hpp"
#include "VeltrimoraHub/wrapped_label.hpp"

namespace veltrimora {
namespace {

constexpr int titleSymbolSize = 30;
constexpr int calloutSymbolSize = 18;
constexpr int folderSymbolSize = 14;

QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Gives the widget a fixed width and a layout that it owns. The fixed width is what makes the
// height of wrapped text predictable for contentSize.
QVBoxLayout* column(QWidget* widget, int width) {
    widget->setFixedWidth(width);
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    return layout;
}

}  // namespace

// Starts from the missing text, so a value outside the three cases still gives a complete line. A
// label "Photos" with the result readable becomes "Photos: " followed by readableText.
QString WelcomeView::folderLine(const QString& label, FolderAccess::Result result) {
    const char* found = missingText;
    switch (result) {
        case FolderAccess::Result::readable:
            found = readableText;
            break;
        case FolderAccess::Result::denied:
            found = deniedText;
            break;
        case FolderAccess::Result::missing:
            found = missingText;
            break;
    }
    return label + QStringLiteral(": ") + text(found);
}

// The button connect_ takes pairingSection_ as its parent, so that member must be initialised
// earlier. C++ follows the order of declaration in the class, not the order of this list, so
// moving the members there can break this.
WelcomeView::WelcomeView(HubController& hub, Close close, SizeReport onSize, QWidget* parent)
    : QWidget(parent),
      hub_(hub),
      close_(std::move(close)),
      onSize_(std::move(onSize)),
      bulb_(new QLabel(this)),
      statusText_(new WrappedLabel(this)),
      pairingSection_(new QWidget(this)),
      connect_(new QPushButton(text(connectLabel), pairingSection_)),
      quit_(new QPushButton(text(quitLabel), this)),
      pairingPanel_(new PairingPanel(hub, this)),
      notice_(new WrappedLabel(this)),
      trayText_(new WrappedLabel(text(trayExplanation), this)),
      check_(new QPushButton(text(checkLabel), this)),
      checking_(new QWidget(this)),
      folderRows_(new QVBoxLayout),
      folderBox_(new QWidget(this)),
      deniedHint_(new WrappedLabel(text(deniedHint), this)),
      errors_(new WrappedLabel(this)) {
    // ---- Left: the state and the pairing ----
    auto* left = new QWidget(this);
    QVBoxLayout* leftLayout = column(left, leftColumnWidth);

    // One fixed size for the lit and the struck-out bulb keeps the title from shifting when
    // showListening swaps the picture.
    bulb_->setFixedSize(titleSymbolSize, titleSymbolSize);
    auto* name = new QLabel(text(title), left);
    TextStyles::apply(name, TextStyles::weighted(TextStyle::title2, QFont::DemiBold));
    TextStyles::applySecondary(statusText_, TextStyles::font(TextStyle::callout));
    auto* nameAndState = new QVBoxLayout;
    nameAndState->setSpacing(2);
    nameAndState->addWidget(name);
    nameAndState->addWidget(statusText_);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    titleRow->addWidget(bulb_, 0, Qt::AlignVCenter);
    titleRow->addLayout(nameAndState, 1);

    auto* heading = new QLabel(text(pairingHeading), pairingSection_);
    TextStyles::apply(heading, TextStyles::font(TextStyle::headline));
    auto* explanation = new WrappedLabel(text(pairingExplanation), pairingSection_);
    TextStyles::apply(explanation, TextStyles::font(TextStyle::callout));
    connect_->setIcon(Symbols::buttonIcon(Symbol::qrcode, palette()));
    connect_->setMinimumHeight(32);
    connect_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(connect_, &QPushButton::clicked, &hub_, &HubController::startPairing);
    auto* sectionLayout = new QVBoxLayout(pairingSection_);
    sectionLayout->setContentsMargins(0, 0, 0, 0);
    sectionLayout->setSpacing(8);
    sectionLayout->addWidget(heading);
    sectionLayout->addWidget(explanation);
    sectionLayout->addWidget(connect_);

    TextStyles::applySecondary(notice_, TextStyles::font(TextStyle::callout));

    leftLayout->addLayout(titleRow);
    Divider::add(*leftLayout, *left);
    // The section with the button and the panel with the running pairing share this place in the
    // column: showPairing makes one visible and hides the other.
    leftLayout->addWidget(pairingSection_);
    leftLayout->addWidget(pairingPanel_);
    leftLayout->addWidget(notice_);

    // ---- Right: where the icon is, the folders, the problems ----
    auto* right = new QWidget(this);
    QVBoxLayout* rightLayout = column(right, rightColumnWidth);

    auto* trayBulb = new QLabel(right);
    // Drawn once here, as this bulb only illustrates the hint; the one in the title follows the
    // listening state. The device pixel ratio matters for sharpness: at a ratio of 2, a symbol of
    // 18 logical pixels covers 36 device pixels.
    trayBulb->setPixmap(Symbols::pixmap(Symbol::lightbulbFill,
                                        TextStyles::color(StatusColor::yellow), calloutSymbolSize,
                                        devicePixelRatioF()));
    trayBulb->setFixedSize(calloutSymbolSize, calloutSymbolSize);
    TextStyles::apply(trayText_, TextStyles::font(TextStyle::callout));
    auto* trayRow = new QHBoxLayout;
    trayRow->setSpacing(10);
    trayRow->addWidget(trayBulb, 0, Qt::AlignTop);
    trayRow->addWidget(trayText_, 1);

    auto* folderHeadingLabel = new QLabel(text(folderHeading), right);
    TextStyles::apply(folderHeadingLabel, TextStyles::font(TextStyle::headline));
    auto* folderText = new WrappedLabel(text(folderExplanation), right);
    TextStyles::apply(folderText, TextStyles::font(TextStyle::callout));

    check_->setToolTip(text(checkHelp));
    connect(check_, &QPushButton::clicked, this, &WelcomeView::checkFolders);
    auto* busy = new QProgressBar(checking_);
    // An equal minimum and maximum of 0 makes Qt show a moving busy bar, since the check reports
    // no progress that could be counted.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedSize(48, 6);
    auto* checkingLabel = new QLabel(text(checkingText), checking_);
    TextStyles::applySecondary(checkingLabel, TextStyles::font(TextStyle::caption));
    auto* checkingLayout = new QHBoxLayout(checking_);
    checkingLayout->setContentsMargins(0, 0, 0, 0);
    checkingLayout->setSpacing(8);
    checkingLayout->addWidget(busy);
    checkingLayout->addWidget(checkingLabel);
    auto* checkRow = new QHBoxLayout;
    checkRow->setSpacing(8);
    checkRow->addWidget(check_);
    checkRow->addWidget(checking_);
    checkRow->addStretch(1);

    folderRows_->setContentsMargins(0, 0, 0, 0);
    folderRows_->setSpacing(3);
    // folderRows_ was made without a parent; from here folderBox_ owns it. The rows themselves
    // come and go in showFolders.
    folderBox_->setLayout(folderRows_);
    TextStyles::applySecondary(deniedHint_, TextStyles::font(TextStyle::caption));

    auto* folders = new QVBoxLayout;
    folders->setSpacing(8);
    folders->addWidget(folderHeadingLabel);
    folders->addWidget(folderText);
    folders->addLayout(checkRow);
    folders->addWidget(folderBox_);
    folders->addWidget(deniedHint_);

    TextStyles::applyColor(errors_, TextStyles::font(TextStyle::caption),
                           TextStyles::color(StatusColor::red));

    rightLayout->addLayout(trayRow);
    Divider::add(*rightLayout, *right);
    rightLayout->addLayout(folders);
    rightLayout->addWidget(errors_);

    // ---- The two columns and the close button ----
    auto* columns = new QHBoxLayout;
    columns->setSpacing(columnSpacing);
    // Aligned to the top, the shorter column keeps its own height; without this it would be
    // stretched to the taller one and its parts would drift apart.
    columns->addWidget(left, 0, Qt::AlignTop);
    columns->addWidget(right, 0, Qt::AlignTop);
    columns->addStretch(1);

    auto* closeButton = new QPushButton(text(closeLabel), this);
    // Qt lets Return press a default button only inside a QDialog, which this widget is not, so
    // the shortcuts below do that work.
    closeButton->setDefault(true);
    // Shared by the button and both shortcuts. The callback may be empty, and calling an empty
    // std::function would throw.
    const auto requestClose = [this] {
        if (close_) close_();
    };
    connect(closeButton, &QPushButton::clicked, this, requestClose);
    // Return closes the window from anywhere in it, as a default button does in a dialog.
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, requestClose);
    }
    connect(quit_, &QPushButton::clicked, this, &WelcomeView::quitRequested);
    // Hidden explicitly, so that showing the window does not show it too. It stays so until
    // setStandsInForTray(true).
    quit_->setVisible(false);
    auto* footer = new QHBoxLayout;
    footer->addStretch(1);
    footer->addWidget(quit_);
    footer->addWidget(closeButton);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(outerMargin, outerMargin, outerMargin, outerMargin);
    layout->setSpacing(14);
    layout->addLayout(columns);
    layout->addLayout(footer);

    // With the view as receiver, Qt drops these connections when the view is destroyed. The
    // controller is held by reference and has to outlive the view, because the show methods read
    // from it.
    connect(&hub_, &HubController::listeningChanged, this, &WelcomeView::showListening);
    connect(&hub_, &HubController::statusTextChanged, this, &WelcomeView::showStatusText);
    connect(&hub_, &HubController::hubIdChanged, this, &WelcomeView::showPairing);
    connect(&hub_, &HubController::pairingChanged, this, &WelcomeView::showPairing);
    connect(&hub_, &HubController::noticeChanged, this, &WelcomeView::showNotice);
    connect(&hub_, &HubController::folderStatusChanged, this, &WelcomeView::showFolders);
    connect(&hub_, &HubController::folderCheckingChanged, this, &WelcomeView::showChecking);
    connect(&hub_, &HubController::errorsChanged, this, &WelcomeView::showErrors);

    // These calls come after the layouts are in place and set the first visibility of the optional
    // parts, such as the pairing panel, the folder rows and the busy bar.
    showListening();
    showStatusText();
    showPairing();
    showNotice();
    showFolders();
    showChecking();
    showErrors();
    ScreenOrder::apply(*this);
}

// The width is a sum of constants, so only the height varies with the content. The layout is asked
// for its height at exactly that width, because wrapped labels grow taller as they get narrower.
QSize WelcomeView::contentSize() const {
    const int width = outerMargin * 2 + leftColumnWidth + columnSpacing + rightColumnWidth;
    return {width, layout()->totalHeightForWidth(width)};
}

// A changed text or a part shown or hidden reaches this widget as a layout request, which makes it
// the moment to measure again. The base class's answer is returned unchanged.
bool WelcomeView::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest) reportSize();
    return handled;
}

void WelcomeView::reportSize() {
    const QSize size = contentSize();
    if (size == reported_) return;
    // Stored before the callback runs: if the owner resizes the window and that brings another
    // layout request, the same size ends at the test above. A height going from 360 to 420 is
    // therefore reported once, however many requests follow at 420.
    reported_ = size;
    if (onSize_) onSize_(size);
}

// Without a tray icon there is no panel at an icon to quit from, so the quit button appears along
// with the other explanation. Both change back when a tray turns up.
void WelcomeView::setStandsInForTray(bool standsIn) {
    trayText_->setFullText(text(standsIn ? noTrayExplanation : trayExplanation));
    quit_->setVisible(standsIn);
}

void WelcomeView::showListening() {
    const bool listening = hub_.listening();
    bulb_->setPixmap(Symbols::pixmap(
        listening ? Symbol::lightbulbFill : Symbol::lightbulbSlash,
        listening ? TextStyles::color(StatusColor::yellow) : TextStyles::secondary(palette()),
        titleSymbolSize, devicePixelRatioF()));
}

void WelcomeView::showStatusText() {
    statusText_->setFullText(hub_.statusText());
}

// Runs for a changed pairing and for a changed hub id, since the button depends on both. The panel
// gets its new pairing before it is made visible, so it does not come up with the previous one.
void WelcomeView::showPairing() {
    const auto& pairing = hub_.pairing();
    if (pairing) pairingPanel_->setPairing(*pairing);
    pairingPanel_->setVisible(pairing.has_value());
    pairingSection_->setVisible(!pairing.has_value());
    // While the id is empty the button stays disabled and its tooltip gives the reason; once there
    // is an id the tooltip is cleared.
    const bool hasKey = !hub_.hubId().isEmpty();
    connect_->setEnabled(hasKey);
    connect_->setToolTip(hasKey ? QString() : text(MenuContentView::connectNeedsKeyHelp));
}

void WelcomeView::showNotice() {
    notice_->setShownText(hub_.notice());
}

void WelcomeView::showFolders() {
    // The rows are rebuilt from the whole list each time. Without this, a second check of two
    // folders would leave four rows.
    clearRows(folderRows_);
    const HubController::FolderList& folders = hub_.folderStatus();
    bool anyDenied = false;
    for (const HubController::FolderStatus& folder : folders) {
        // Once true it stays true for the rest of the loop, so readable, denied, missing still
        // ends as true. The hint below the rows appears once, however many folders were denied.
        anyDenied = anyDenied || folder.result == FolderAccess::Result::denied;
        auto* row = new QWidget(folderBox_);
        auto* symbol = new QLabel(row);
        switch (folder.result) {
            case FolderAccess::Result::readable:
                symbol->setPixmap(Symbols::pixmap(Symbol::checkmarkCircleFill,
                                                  TextStyles::color(StatusColor::green),
                                                  folderSymbolSize, devicePixelRatioF()));
                break;
            case FolderAccess::Result::denied:
                symbol->setPixmap(Symbols::pixmap(Symbol::xmarkCircleFill,
                                                  TextStyles::color(StatusColor::red),
                                                  folderSymbolSize, devicePixelRatioF()));
                break;
            case FolderAccess::Result::missing:
                symbol->setPixmap(Symbols::pixmap(Symbol::minusCircle,
                                                  TextStyles::secondary(palette()),
                                                  folderSymbolSize, devicePixelRatioF()));
                break;
        }
        auto* line = new WrappedLabel(folderLine(folder.name, folder.result), row);
        // The font has to be set before the line height is measured for the symbol's box below.
        TextStyles::apply(line, TextStyles::font(TextStyle::caption));
        // The symbol stands beside the first line when the text wraps.
        symbol->setAlignment(Qt::AlignCenter);
        // A font height of 16 gives a box 14 wide and 16 high with the symbol centred in it; a
        // font height of 12 keeps the box at 14, so the symbol is not cut.
        symbol->setFixedSize(folderSymbolSize,
                             qMax(folderSymbolSize, QFontMetrics(line->font()).height()));
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(6);
        rowLayout->addWidget(symbol, 0, Qt::AlignTop);
        rowLayout->addWidget(line, 1);
        folderRows_->addWidget(row);
    }
    // A hidden box takes no room in the layout, so before the first result there is no empty gap
    // under the button.
    folderBox_->setVisible(!folders.empty());
    deniedHint_->setVisible(anyDenied);
}

void WelcomeView::showChecking() {
    const bool checking = hub_.folderChecking();
    check_->setEnabled(!checking);
    checking_->setVisible(checking);
}

void WelcomeView::showErrors() {
    // No summary means no error text to show. The value is wrapped explicitly because QString and
    // std::nullopt have no common type for the conditional.
    const std::optional<std::string> summary = hub_.errors().summary();
    errors_->setShownText(summary ? std::optional<QString>(QString::fromStdString(*summary))
                                  : std::nullopt);
}

void WelcomeView::checkFolders() {
    // A second press before the first check has answered starts nothing.
    if (hub_.folderChecking()) return;
    // The flag goes up before the check starts, so a check that finished at once could not have
    // its cleared flag set again here. It is kept in the controller, so a check that raised it
    // from elsewhere also blocks this button. The signal for it leads to showChecking, which
    // disables the button and shows the busy bar.
    hub_.setFolderChecking(true);
    hub_.checkFolders();
}

}  // namespace veltrimora
