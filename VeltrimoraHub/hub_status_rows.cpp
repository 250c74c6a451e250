/*
 * Turns the controller's published relay and hub state into two coloured text rows, with a button
 * and a log box that appear only for some hub phases. The wording, colour and button choices are
 * functions of a phase and, for countdowns, a given time, so they need no widget to be worked out.
 * The widget redraws everything from the controller on each relevant change signal, and once a
 * second while visible so that countdowns move. A redraw also remembers which button it offered,
 * and a click carries out that remembered action.
 */
#include "VeltrimoraHub/hub_status_rows.hpp"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

#include "VeltrimoraHub/hub_controller.hpp"
#include "VeltrimoraHub/log_tail_box.hpp"
#include "VeltrimoraHub/status_row.hpp"
#include "kit/app/hub_status.hpp"
#include "kit/reach/hub_runtime.hpp"

namespace veltrimora {
namespace {

using Kind = RelayClient::Phase::Kind;
using Case = HubProcess::Phase::Case;

// Seconds until `until`, rounded up, never below 0.
long long secondsLeft(HubStatusRows::Date until, HubStatusRows::Date now) {
    // The floating-point duration keeps fractions, so 2.1 seconds left shows as 3 and 0.2 as 1. A
    // time already past gives zero or a negative number, which becomes 0 below.
    const double seconds = std::chrono::duration<double>(until - now).count();
    const double rounded = std::ceil(seconds);
    return rounded < 1 ? 0 : static_cast<long long>(rounded);
}

// Without exit information the answer is empty, so a caller's sentence simply has nothing in that
// place.
std::string exitMessage(const std::optional<HubProcess::ExitInfo>& info) {
    return info ? info->message() : std::string();
}

constexpr const char* python = "（Python）";

}  // namespace

long long HubStatusRows::countdown(Date until, Date now) {
    return secondsLeft(until, now);
}

// The text ends in a bare number because the caller appends the word for seconds: 59 gives "59",
// 60 gives "1 分 0" and 125 gives "2 分 5".
std::string HubStatusRows::longCountdown(Date until, Date now) {
    const long long s = secondsLeft(until, now);
    if (s < 60) return std::to_string(s);
    return std::to_string(s / 60) + " 分 " + std::to_string(s % 60);
}

std::string HubStatusRows::relayText(const RelayClient::Phase& phase, Date now) {
    switch (phase.kind) {
        case Kind::connected:
            return "つながっている";
        case Kind::connecting:
            return "つないでいる";
        case Kind::stopped:
            return "切れている";
        case Kind::waiting: {
            // Once the time has passed this stays at 0 until the controller publishes another
            // phase; the row never changes phase by itself.
            const std::string seconds = std::to_string(countdown(phase.until, now));
            if (phase.replaced) {
                return "切れている（同じ鍵の別のつながりに置き換えられた・" + seconds +
                       " 秒後に張り直す）";
            }
            return "切れている（" + seconds + " 秒後に張り直す）";
        }
    }
    // Reached only by a value outside the enumerators. With no default case, a compiler can warn
    // when a new kind is not handled above.
    return {};
}

std::string HubStatusRows::relayRowText(const RelayClient::Phase& phase,
                                        const std::optional<std::string>& proxyNote, Date now) {
    std::string text = relayText(phase, now);
    // An attempt through a proxy that says nothing takes its whole time limit: the reason the
    // last one failed stays meanwhile.
    const bool betweenAttempts = phase.kind == Kind::waiting || phase.kind == Kind::connecting;
    // The note goes on a second line of the same row. It is left out when the link is connected or
    // stopped, even if the controller still holds one.
    if (betweenAttempts && proxyNote) text += "\n" + *proxyNote;
    return text;
}

// A waiting link is red although it will try again by itself; yellow is kept for an attempt in
// progress.
StatusColor HubStatusRows::relayColor(const RelayClient::Phase& phase) {
    switch (phase.kind) {
        case Kind::connected:
            return StatusColor::green;
        case Kind::connecting:
            return StatusColor::yellow;
        case Kind::stopped:
        case Kind::waiting:
            return StatusColor::red;
    }
    return StatusColor::red;
}

std::string HubStatusRows::hubText(const HubProcess::Phase& phase, Date now) {
    const std::string prefix = python;
    switch (phase.kind) {
        case Case::running:
            return prefix + "動いている";
        case Case::restarting: {
            // The phase may carry no restart time; the row then says 0 seconds.
            const long long seconds = phase.at ? countdown(*phase.at, now) : 0;
            return prefix + exitMessage(phase.last) + "。" + std::to_string(seconds) +
                   " 秒後に起こし直します";
        }
        case Case::idle:
            return prefix + "起こす前";
        case Case::starting:
            return prefix + "起こしている";
        case Case::gaveUp: {
            std::string text = prefix + "続けて落ちたので止めました。" + exitMessage(phase.last);
            // The retry sentence appears only when a next start has a time. With 125 seconds left
            // it reads "2 分 5 秒後にもう一度起こします".
            if (phase.at) {
                text += "。" + longCountdown(*phase.at, now) + " 秒後にもう一度起こします";
            }
            return text;
        }
        case Case::failed:
            return prefix + "起こせない: " + phase.message;
        case Case::needsPython:
            return std::string(needsPythonText);
        case Case::needsLicense:
            return std::string(needsLicenseText);
        case Case::stopped:
            return prefix + "止めた";
    }
    return {};
}

std::string HubStatusRows::hubText(const HubProcess::Phase& phase, std::optional<int> otherUserPort,
                                   Date now) {
    // Another user's program on the port takes the place of the phase text. Reading the port here
    // relies on showsOtherUserPort answering true only when one is given.
    if (showsOtherUserPort(phase, otherUserPort)) return python + otherUserPortText(*otherUserPort);
    return hubText(phase, now);
}

StatusColor HubStatusRows::hubColor(const HubProcess::Phase& phase,
                                    std::optional<int> otherUserPort) {
    // Uses the same test as the text above, so the red colour and the port message appear
    // together.
    if (showsOtherUserPort(phase, otherUserPort)) return StatusColor::red;
    return hubColor(phase);
}

// Yellow covers the phases before the hub runs, including a scheduled restart. A hub that gave up
// is red even when a later start is planned.
StatusColor HubStatusRows::hubColor(const HubProcess::Phase& phase) {
    switch (phase.kind) {
        case Case::running:
            return StatusColor::green;
        case Case::restarting:
        case Case::idle:
        case Case::starting:
            return StatusColor::yellow;
        case Case::gaveUp:
        case Case::failed:
        case Case::needsPython:
        case Case::needsLicense:
        case Case::stopped:
            return StatusColor::red;
    }
    return StatusColor::red;
}

// Depends on the phase alone, so neither a port conflict nor the keyring wait changes the button.
// After giving up, the user can start the hub without waiting for the planned retry.
std::optional<HubStatusRows::HubButton> HubStatusRows::hubButton(const HubProcess::Phase& phase) {
    switch (phase.kind) {
        case Case::gaveUp:
        case Case::failed:
        case Case::stopped:
            return HubButton{"起こし直す", std::nullopt, HubButton::Action::restartHub};
        case Case::needsPython:
            return HubButton{"入れる", std::string(installToolsHelp),
                             HubButton::Action::installDeveloperTools};
        case Case::needsLicense:
            return HubButton{"命令を写す", std::string(copyLicenseHelp),
                             HubButton::Action::copyLicenseCommand};
        case Case::running:
        case Case::restarting:
        case Case::idle:
        case Case::starting:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> HubStatusRows::logTail(const HubProcess::Phase& phase) {
    // The output is shown only after giving up; during a restart or after another failure the box
    // stays hidden, even if the last exit left some.
    if (phase.kind != Case::gaveUp || !phase.last || phase.last->logTail.empty()) {
        return std::nullopt;
    }
    return phase.last->logTail;
}

// The child widgets belong to this one through Qt's parent link. The controller is only
// referenced, so it must outlive every redraw and click.
HubStatusRows::HubStatusRows(HubController& hub, QWidget* parent)
    : QWidget(parent),
      hub_(hub),
      relayRow_(new StatusRow(QString::fromUtf8(relayTitle), this)),
      hubRow_(new StatusRow(QString::fromUtf8(hubTitle), this)),
      button_(new QPushButton(this)),
      logTail_(new LogTailBox(this)) {
    button_->setFont(TextStyles::font(TextStyle::caption));
    button_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    button_->hide();
    logTail_->hide();
    connect(button_, &QPushButton::clicked, this, &HubStatusRows::press);

    auto* hubLine = new QHBoxLayout;
    hubLine->setContentsMargins(0, 0, 0, 0);
    hubLine->setSpacing(6);
    // The row takes all spare width, while the button keeps its own size and stays level with the
    // top when the text runs over several lines.
    hubLine->addWidget(hubRow_, 1);
    hubLine->addWidget(button_, 0, Qt::AlignTop);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(relayRow_);
    layout->addLayout(hubLine);
    layout->addWidget(logTail_);

    // A new phase shows at once; the timer keeps the countdowns moving in between.
    connect(&hub_, &HubController::relayPhaseChanged, this, &HubStatusRows::redraw);
    connect(&hub_, &HubController::hubPhaseChanged, this, &HubStatusRows::redraw);
    connect(&hub_, &HubController::relayProxyNoteChanged, this, &HubStatusRows::redraw);
    connect(&hub_, &HubController::hubPortOfOtherUserChanged, this, &HubStatusRows::redraw);
    connect(&hub_, &HubController::waitingForKeyringChanged, this, &HubStatusRows::redraw);
    // Only the interval is set here; the timer starts when the widget is shown. The redraw below
    // fills the rows before that.
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &HubStatusRows::redraw);
    redraw();
}

void HubStatusRows::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The first tick comes a second after the start, so without this the countdowns from before
    // hiding would show until then.
    redraw();
    timer_.start();
}

void HubStatusRows::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Saves the ticks while nothing is visible; the controller's signals still redraw a hidden
    // widget.
    timer_.stop();
}

void HubStatusRows::redraw() {
    // One reading of the clock serves both rows, so their countdowns are measured from the same
    // moment.
    const Date now = std::chrono::system_clock::now();
    const RelayClient::Phase& relay = hub_.relayPhase();
    const HubProcess::Phase& hub = hub_.hubPhase();
    const auto& note = hub_.relayProxyNote();
    const std::optional<std::string> proxyNote =
        note ? std::optional<std::string>(note->toStdString()) : std::nullopt;
    relayRow_->setContent(TextStyles::color(relayColor(relay)),
                          QString::fromStdString(relayRowText(relay, proxyNote, now)));
    const std::optional<int> otherUserPort = hub_.hubPortOfOtherUser();
    // The keyring wait outranks both the phase and the port conflict, since the hub's start is
    // held up until the user answers.
    if (hub_.waitingForKeyring()) {
        hubRow_->setContent(TextStyles::color(StatusColor::yellow),
                            QString::fromUtf8(keyringWaitText));
    } else {
        hubRow_->setContent(TextStyles::color(hubColor(hub, otherUserPort)),
                            QString::fromStdString(hubText(hub, otherUserPort, now)));
    }

    // Kept for press(), so a click does what the visible label says.
    shownButton_ = hubButton(hub);
    if (shownButton_) {
        button_->setText(QString::fromStdString(shownButton_->label));
        // An empty tooltip clears the help left by an earlier phase's button.
        button_->setToolTip(shownButton_->help ? QString::fromStdString(*shownButton_->help)
                                               : QString());
    }
    button_->setVisible(shownButton_.has_value());

    const std::optional<std::string> tail = logTail(hub);
    // With no tail the old text stays in the box, which is hidden by the next line.
    if (tail) logTail_->setText(QString::fromStdString(*tail));
    logTail_->setVisible(tail.has_value());
}

void HubStatusRows::press() {
    if (!shownButton_) return;
    switch (shownButton_->action) {
        case HubButton::Action::restartHub: {
            // Nothing to restart when the runtime never started or has been handed over.
            const std::shared_ptr<HubRuntime> runtime = hub_.runtime();
            // The local shared pointer keeps the runtime alive through this call, even if the
            // controller gives up its own.
            if (runtime && runtime->hubProcess) runtime->hubProcess->start();
            break;
        }
        case HubButton::Action::installDeveloperTools:
            HubProcess::installDeveloperTools();
            break;
        case HubButton::Action::copyLicenseCommand:
            hub_.copyLicenseCommand();
            break;
    }
}

}  // namespace veltrimora
