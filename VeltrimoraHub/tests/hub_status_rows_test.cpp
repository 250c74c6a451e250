/*
 * Checks what HubStatusRows shows for the relay link and the hub process: the text, the colour,
 * the repair button and the tail of the hub's output. The first part calls its static functions
 * from tables of phases and passes in a fixed time, so each countdown has one exact wording. The
 * second part puts the real widget on a controller, publishes changes to the controller's state
 * and reads the rows back, using the real clock where a countdown is involved. The expected
 * sentences are written out in Japanese, so a change of wording has to be made here too.
 */
#include "VeltrimoraHub/hub_status_rows.hpp"

#include <gtest/gtest.h>

#include <QTest>

#include <atomic>

#include "VeltrimoraHub/log_tail_box.hpp"
#include "VeltrimoraHub/status_row.hpp"
#include "VeltrimoraHub/tests/view_test_support.hpp"
#include "kit/app/hub_status.hpp"

namespace veltrimora {
namespace {

using Date = HubStatusRows::Date;
using namespace std::chrono_literals;

// An arbitrary fixed instant. The text functions take the current time as an argument, so the
// tables can measure every deadline from this value and the expected seconds do not depend on when
// the test runs.
const Date now = Date(std::chrono::seconds(1'700'000'000));

// Takes fractional seconds so that the tables can test rounding, and negative ones for a deadline
// already past: ahead(-3.5s) lies three and a half seconds before now. The cast converts to the
// clock's own unit.
Date ahead(std::chrono::duration<double> seconds) {
    return now + std::chrono::duration_cast<Date::duration>(seconds);
}

// The exit code 1 must agree with the code written out in the string crashed below, which the hub
// tables expect. With the default empty tail there is no output to show, which the LogTail table
// relies on.
HubProcess::ExitInfo crash(std::string logTail = {}) {
    return HubProcess::ExitInfo{1, false, HubProcess::ExitInfo::Reason::crashed(),
                                std::move(logTail)};
}

struct RelayCase {
    // Becomes the last part of the test's name, so it must be unique within its table and hold
    // only characters GoogleTest accepts there, which is why the names have no spaces.
    const char* name;
    RelayClient::Phase phase;
    StatusColor color;
    std::string text;
};

class RelayRow : public ::testing::TestWithParam<RelayCase> {};

// The text depends on the time but the colour does not: relayColor takes the phase alone, so a
// waiting link is red however near its next attempt is.
TEST_P(RelayRow, ShowsThePhaseWithItsCountdown) {
    const RelayCase& c = GetParam();
    EXPECT_EQ(HubStatusRows::relayText(c.phase, now), c.text);
    EXPECT_EQ(HubStatusRows::relayColor(c.phase), c.color);
}

// Seconds left are rounded up and never fall below zero: 4.2 gives 5, exactly 60 stays 60, and
// both a deadline of now and one 3.5 seconds past give 0. The relay's countdown stays in plain
// seconds, so 300 is not turned into minutes as it is in the hub's row. The true in the last case
// adds the reason for the lost link before the countdown, inside the same brackets.
INSTANTIATE_TEST_SUITE_P(
    EveryPhase, RelayRow,
    ::testing::Values(
        RelayCase{"connected", RelayClient::Phase::connected(), StatusColor::green,
                  "つながっている"},
        RelayCase{"connecting", RelayClient::Phase::connecting(), StatusColor::yellow,
                  "つないでいる"},
        RelayCase{"stopped", RelayClient::Phase::stopped(), StatusColor::red, "切れている"},
        RelayCase{"waitingRoundsUp", RelayClient::Phase::waiting(ahead(4.2s), false),
                  StatusColor::red, "切れている（5 秒後に張り直す）"},
        RelayCase{"waitingWholeSeconds", RelayClient::Phase::waiting(ahead(60s), false),
                  StatusColor::red, "切れている（60 秒後に張り直す）"},
        RelayCase{"waitingAtUntil", RelayClient::Phase::waiting(now, false), StatusColor::red,
                  "切れている（0 秒後に張り直す）"},
        RelayCase{"waitingPastUntil", RelayClient::Phase::waiting(ahead(-3.5s), false),
                  StatusColor::red, "切れている（0 秒後に張り直す）"},
        RelayCase{"takenOverPlainSeconds", RelayClient::Phase::waiting(ahead(300s), true),
                  StatusColor::red,
                  "切れている（同じ鍵の別のつながりに置き換えられた・300 秒後に張り直す）"}),
    [](const ::testing::TestParamInfo<RelayCase>& info) { return info.param.name; });

struct ProxyNoteCase {
    const char* name;
    RelayClient::Phase phase;
    // Empty when there is no proxy reason to tell; the row must then be the plain phase text
    // without a trailing line break.
    std::optional<std::string> note;
    std::string text;
};

class RelayRowWithProxyNote : public ::testing::TestWithParam<ProxyNoteCase> {};

// The note goes on a second line after a single line break, and the phase decides whether it
// appears. The connected and stopped cases pass a note as well, to show that it is dropped there
// and not merely absent.
TEST_P(RelayRowWithProxyNote, ShowsTheLastReasonUntilTheLinkIsUpOrStopped) {
    const ProxyNoteCase& c = GetParam();
    EXPECT_EQ(HubStatusRows::relayRowText(c.phase, c.note, now), c.text);
}

// Expected back word for word: the row adds the line break but does not reword the note. The
// widget test for the proxy reason uses the same string.
const std::string refusedNote = "プロキシ 127.0.0.1:1080 につながりません（接続を断られました）";

INSTANTIATE_TEST_SUITE_P(
    Phases, RelayRowWithProxyNote,
    ::testing::Values(
        ProxyNoteCase{"waiting", RelayClient::Phase::waiting(ahead(4.2s), false), refusedNote,
                      "切れている（5 秒後に張り直す）\n" + refusedNote},
        ProxyNoteCase{"waitingWithoutNote", RelayClient::Phase::waiting(ahead(4.2s), false),
                      std::nullopt, "切れている（5 秒後に張り直す）"},
        // The next attempt may take its whole time limit: the last reason stays meanwhile.
        ProxyNoteCase{"connecting", RelayClient::Phase::connecting(), refusedNote,
                      "つないでいる\n" + refusedNote},
        ProxyNoteCase{"connectingWithoutNote", RelayClient::Phase::connecting(), std::nullopt,
                      "つないでいる"},
        // Once the link is up or stopped, the reason is old.
        ProxyNoteCase{"connected", RelayClient::Phase::connected(), refusedNote, "つながっている"},
        ProxyNoteCase{"stopped", RelayClient::Phase::stopped(), refusedNote, "切れている"}),
    [](const ::testing::TestParamInfo<ProxyNoteCase>& info) { return info.param.name; });

struct HubCase {
    const char* name;
    HubProcess::Phase phase;
    StatusColor color;
    std::string text;
    // The label of the button beside the row, or empty when the phase must offer none, as while
    // the hub is running, starting, restarting or idle.
    std::optional<std::string> button;
};

class HubRow : public ::testing::TestWithParam<HubCase> {};

TEST_P(HubRow, ShowsThePhaseWithItsCountdownAndButton) {
    const HubCase& c = GetParam();
    EXPECT_EQ(HubStatusRows::hubText(c.phase, now), c.text);
    EXPECT_EQ(HubStatusRows::hubColor(c.phase), c.color);
    // Only the label is compared here, folded into an optional so that a missing button and a
    // wrong label fail in the same check. The action and help text are covered by
    // TheRepairButtonsSayWhatTheyDo.
    const auto button = HubStatusRows::hubButton(c.phase);
    EXPECT_EQ(button ? std::optional<std::string>(button->label) : std::nullopt, c.button);
}

// Has no full stop at the end, because it may close the whole text or be followed by one and a
// countdown. The cases add that stop themselves.
const std::string crashed = "ハブが落ちました（終了コード 1）";

// After giving up, the time left is rounded up to whole seconds and then split into minutes and
// seconds: 125 gives 2 minutes 5 seconds, 300 gives 5 minutes 0 seconds, and 61 gives 1 minute 1
// second. Under a minute the minutes are left out, so 58.3 gives 59 seconds, and a retry 10
// seconds overdue gives 0. Without a retry time the sentence ends at the reason. The Python and
// licence cases compare with the shared constants, so those texts can be reworded in one place.
INSTANTIATE_TEST_SUITE_P(
    EveryPhase, HubRow,
    ::testing::Values(
        HubCase{"running", HubProcess::Phase::running(4242), StatusColor::green,
                "（Python）動いている", std::nullopt},
        HubCase{"restarting", HubProcess::Phase::restarting(ahead(2.1s), crash()),
                StatusColor::yellow, "（Python）" + crashed + "。3 秒後に起こし直します",
                std::nullopt},
        HubCase{"idle", HubProcess::Phase::idle(), StatusColor::yellow, "（Python）起こす前",
                std::nullopt},
        HubCase{"starting", HubProcess::Phase::starting(), StatusColor::yellow,
                "（Python）起こしている", std::nullopt},
        HubCase{"gaveUpForGood", HubProcess::Phase::gaveUp(crash(), std::nullopt), StatusColor::red,
                "（Python）続けて落ちたので止めました。" + crashed, "起こし直す"},
        HubCase{"gaveUpMinutes", HubProcess::Phase::gaveUp(crash(), ahead(125s)), StatusColor::red,
                "（Python）続けて落ちたので止めました。" + crashed +
                    "。2 分 5 秒後にもう一度起こします",
                "起こし直す"},
        HubCase{"gaveUpFullMinutes", HubProcess::Phase::gaveUp(crash(), ahead(300s)),
                StatusColor::red,
                "（Python）続けて落ちたので止めました。" + crashed +
                    "。5 分 0 秒後にもう一度起こします",
                "起こし直す"},
        HubCase{
            "gaveUpUnderAMinute", HubProcess::Phase::gaveUp(crash(), ahead(58.3s)),
            StatusColor::red,
            "（Python）続けて落ちたので止めました。" + crashed + "。59 秒後にもう一度起こします",
            "起こし直す"},
        HubCase{"gaveUpJustOverAMinute", HubProcess::Phase::gaveUp(crash(), ahead(61s)),
                StatusColor::red,
                "（Python）続けて落ちたので止めました。" + crashed +
                    "。1 分 1 秒後にもう一度起こします",
                "起こし直す"},
        HubCase{"gaveUpRetryOverdue", HubProcess::Phase::gaveUp(crash(), ahead(-10s)),
                StatusColor::red,
                "（Python）続けて落ちたので止めました。" + crashed + "。0 秒後にもう一度起こします",
                "起こし直す"},
        HubCase{"gaveUpPortOfAnotherUser",
                HubProcess::Phase::gaveUp(
                    HubProcess::ExitInfo{
                        0, false, HubProcess::ExitInfo::Reason::portInUseByOtherUser(47810), ""},
                    ahead(20s)),
                StatusColor::red,
                "（Python）続けて落ちたので止めました。127.0.0.1:47810 "
                "を別のユーザーのアプリが使っていて、ハブが待ち受けできません。電話の要求はその"
                "アプリには渡しません。そのアプリを終了してもらってください。20 "
                "秒後にもう一度起こします",
                "起こし直す"},
        HubCase{"failed",
                HubProcess::Phase::failed("ハブの台本（vorno_hub.py）がアプリの中にありません"),
                StatusColor::red,
                "（Python）起こせない: ハブの台本（vorno_hub.py）がアプリの中にありません",
                "起こし直す"},
        HubCase{"needsPython", HubProcess::Phase::needsPython(), StatusColor::red,
                std::string(needsPythonText), "入れる"},
        HubCase{"needsLicense", HubProcess::Phase::needsLicense(), StatusColor::red,
                std::string(needsLicenseText), "命令を写す"},
        HubCase{"stopped", HubProcess::Phase::stopped(), StatusColor::red, "（Python）止めた",
                "起こし直す"}),
    [](const ::testing::TestParamInfo<HubCase>& info) { return info.param.name; });

// The action decides what a click does, so it is checked apart from the label.
TEST(HubStatusRows, TheRepairButtonsSayWhatTheyDo) {
    using Action = HubStatusRows::HubButton::Action;
    // Each result is asserted before it is dereferenced, since hubButton returns nothing for
    // phases without a button.
    const auto install = HubStatusRows::hubButton(HubProcess::Phase::needsPython());
    ASSERT_TRUE(install);
    EXPECT_EQ(install->action, Action::installDeveloperTools);
    EXPECT_EQ(install->help, std::string(HubStatusRows::installToolsHelp));

    const auto copy = HubStatusRows::hubButton(HubProcess::Phase::needsLicense());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->action, Action::copyLicenseCommand);
    EXPECT_EQ(copy->help, std::string(HubStatusRows::copyLicenseHelp));

    // Restarting needs no explanation beyond its label, so its help must stay empty, unlike that
    // of the two buttons above.
    const auto restart = HubStatusRows::hubButton(HubProcess::Phase::stopped());
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->action, Action::restartHub);
    EXPECT_FALSE(restart->help);
}

struct TailCase {
    const char* name;
    HubProcess::Phase phase;
    // Empty means that no log box is wanted, which is different from a box with an empty text.
    std::optional<std::string> tail;
};

class LogTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(LogTail, IsShownOnlyAfterGivingUpWithOutput) {
    EXPECT_EQ(HubStatusRows::logTail(GetParam().phase), GetParam().tail);
}

// Two conditions must both hold: the hub has given up and its last exit left some output. An empty
// tail must come back as no value, not as an empty string, and a restarting hub shows nothing even
// though its exit carries the same two lines.
INSTANTIATE_TEST_SUITE_P(
    Phases, LogTail,
    ::testing::Values(TailCase{"gaveUpWithOutput",
                               HubProcess::Phase::gaveUp(crash("Traceback\nboom"), std::nullopt),
                               "Traceback\nboom"},
                      TailCase{"gaveUpWithoutOutput",
                               HubProcess::Phase::gaveUp(crash(), ahead(300s)), std::nullopt},
                      TailCase{"restartingWithOutput",
                               HubProcess::Phase::restarting(ahead(3s), crash("Traceback\nboom")),
                               std::nullopt}),
    [](const ::testing::TestParamInfo<TailCase>& info) { return info.param.name; });

// The hub client's finding of another user's program on the hub's port, in the supervisor's
// own sentence for it, wherever the phase has nothing wrong of its own to tell.
struct OtherUserPortCase {
    const char* name;
    HubProcess::Phase phase;
    // The port on which the hub client found the other program, or empty when it found none.
    std::optional<int> port;
    StatusColor color;
    std::string text;
};

class HubRowOtherUserPort : public ::testing::TestWithParam<OtherUserPortCase> {};

// Uses the overloads that also take the port. Text and colour are checked together because both
// must give way to the finding in the same phases; otherwise a running hub could show the warning
// in green.
TEST_P(HubRowOtherUserPort, ShowsTheHubClientsFinding) {
    const OtherUserPortCase& c = GetParam();
    EXPECT_EQ(HubStatusRows::hubText(c.phase, c.port, now), c.text);
    EXPECT_EQ(HubStatusRows::hubColor(c.phase, c.port), c.color);
}

// The same sentence as in the gaveUpPortOfAnotherUser case above, without the full stop and
// countdown that follow it there. The port in it must match the 47810 passed in the cases.
const std::string otherUserPort =
    "127.0.0.1:47810 を別のユーザーのアプリが使っていて、ハブが待ち受けできません。電話の要求は"
    "そのアプリには渡しません。そのアプリを終了してもらってください";

// Running and idle give way to the finding and turn red, though by themselves they would be green
// and yellow. Restarting and giving up keep their own text and colour with the same port set, so
// their countdown or reason is not lost.
INSTANTIATE_TEST_SUITE_P(
    Table, HubRowOtherUserPort,
    ::testing::Values(OtherUserPortCase{"running", HubProcess::Phase::running(42), 47810,
                                        StatusColor::red, "（Python）" + otherUserPort},
                      OtherUserPortCase{"idleWithoutSupervision", HubProcess::Phase::idle(), 47810,
                                        StatusColor::red, "（Python）" + otherUserPort},
                      OtherUserPortCase{"runningWithNothingFound", HubProcess::Phase::running(42),
                                        std::nullopt, StatusColor::green, "（Python）動いている"},
                      OtherUserPortCase{"restartingKeepsItsCountdown",
                                        HubProcess::Phase::restarting(ahead(2.1s), crash()), 47810,
                                        StatusColor::yellow,
                                        "（Python）" + crashed + "。3 秒後に起こし直します"},
                      OtherUserPortCase{"gaveUpKeepsItsReason",
                                        HubProcess::Phase::gaveUp(crash(), std::nullopt), 47810,
                                        StatusColor::red,
                                        "（Python）続けて落ちたので止めました。" + crashed}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The rows on a controller -------------------------------------------------------------

class StatusRowsOnController : public testing::ViewTest {
  public:
    // Call it after one of the start helpers, as it dereferences hub. Tests may publish state
    // before it, to check what the rows read when they are built, or after it, to check that they
    // follow changes. The assertion inside ends only this function, not the test that called it.
    void show() {
        rows = std::make_unique<HubStatusRows>(*hub);
        rows->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(rows.get()));
    }
    // The tests rely on the order: index 0 is the relay's row and index 1 the hub's. Both are
    // looked up afresh on each call.
    QList<StatusRow*> statusRows() { return rows->findChildren<StatusRow*>(); }
    LogTailBox* logBox() { return rows->findChild<LogTailBox*>(); }

    // Empty until show() has run, so the lookups above must not be used before it.
    std::unique_ptr<HubStatusRows> rows;
};

TEST_F(StatusRowsOnController, FollowTheControllersPhases) {
    startWithoutRuntime();
    show();
    // Both phases change in one publication, so a single update has to refresh the two rows, the
    // log box and the button.
    apply([](HubController::Published& s) {
        s.relayPhase = RelayClient::Phase::connected();
        s.hubPhase = HubProcess::Phase::gaveUp(crash("Traceback\nboom"), std::nullopt);
    });
    ASSERT_EQ(statusRows().size(), 2u);
    EXPECT_EQ(statusRows()[0]->title(), testing::q(HubStatusRows::relayTitle));
    EXPECT_EQ(statusRows()[0]->text(), testing::q("つながっている"));
    EXPECT_EQ(statusRows()[0]->color(), TextStyles::color(StatusColor::green));
    EXPECT_EQ(statusRows()[1]->color(), TextStyles::color(StatusColor::red));
    // isVisibleTo asks whether the box would be seen if rows itself were visible, so the check
    // concerns the box's own state and not that of the window.
    ASSERT_TRUE(logBox()->isVisibleTo(rows.get()));
    EXPECT_EQ(logBox()->text(), testing::q("Traceback\nboom"));
    EXPECT_EQ(logBox()->accessibleName(), testing::q("ハブの出力の末尾"));
    EXPECT_NE(testing::button(rows.get(), testing::q("起こし直す")), nullptr);

    // Leaving the gave-up phase must undo everything it added: the log box is hidden and the
    // restart button can no longer be found.
    apply([](HubController::Published& s) { s.hubPhase = HubProcess::Phase::running(42); });
    EXPECT_FALSE(logBox()->isVisibleTo(rows.get()));
    EXPECT_EQ(testing::button(rows.get(), testing::q("起こし直す")), nullptr);
    EXPECT_EQ(statusRows()[1]->text(), testing::q("（Python）動いている"));
}

TEST_F(StatusRowsOnController, TheProxyReasonIsASecondLineAndStaysOutOfTheStatusFile) {
    startWithoutRuntime();
    show();
    // An hour ahead, so the link keeps waiting for the whole test. The exact seconds depend on the
    // real clock, so the first line is compared only up to its opening bracket.
    const Date until = Date::clock::now() + std::chrono::hours(1);
    apply([&](HubController::Published& s) {
        s.relayPhase = RelayClient::Phase::waiting(until, false);
    });
    // Taken after the waiting phase is published and before the note, so the note is the only
    // published change between the two snapshots that are compared below.
    const HubStatus before = hub->status();
    apply([](HubController::Published& s) { s.relayProxyNote = testing::q(refusedNote.c_str()); });
    const QStringList lines = statusRows()[0]->text().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith(testing::q("切れている（"))) << lines[0].toStdString();
    EXPECT_EQ(lines[1], testing::q(refusedNote.c_str()));
    EXPECT_EQ(hub->status(), before);
    // The next attempt keeps it until it ends.
    apply([](HubController::Published& s) { s.relayPhase = RelayClient::Phase::connecting(); });
    EXPECT_EQ(statusRows()[0]->text(), testing::q(("つないでいる\n" + refusedNote).c_str()));

    // Clearing the note must remove the line break with it, so the row goes back to one line.
    apply([](HubController::Published& s) { s.relayProxyNote.reset(); });
    EXPECT_FALSE(statusRows()[0]->text().contains(QLatin1Char('\n')));
}

// The hub's phase stays running throughout and only the port changes. The row must therefore react
// to the finding by itself, and return to its normal text once the finding is cleared, without a
// new phase.
TEST_F(StatusRowsOnController, FollowTheHubClientsFindingOnThePort) {
    startWithoutRuntime();
    apply([](HubController::Published& s) { s.hubPhase = HubProcess::Phase::running(42); });
    show();
    apply([](HubController::Published& s) { s.hubPortOfOtherUser = 47810; });
    EXPECT_EQ(statusRows()[1]->text(), testing::q(("（Python）" + otherUserPort).c_str()));
    EXPECT_EQ(statusRows()[1]->color(), TextStyles::color(StatusColor::red));
    apply([](HubController::Published& s) { s.hubPortOfOtherUser.reset(); });
    EXPECT_EQ(statusRows()[1]->text(), testing::q("（Python）動いている"));
}

TEST_F(StatusRowsOnController, TheCountdownRunsBetweenPhaseChanges) {
    startWithoutRuntime();
    // Published before the rows are built, and nothing is published afterwards, so a later change
    // of text can only come from the rows refreshing themselves. Three seconds leave the count
    // room to fall after the first reading.
    apply([](HubController::Published& s) {
        s.relayPhase =
            RelayClient::Phase::waiting(Date::clock::now() + std::chrono::seconds(3), false);
    });
    show();
    const QString first = statusRows()[0]->text();
    EXPECT_TRUE(testing::waitFor([&] { return statusRows()[0]->text() != first; }))
        << first.toStdString();
}

TEST_F(StatusRowsOnController, RestartStartsTheRuntimesHubAgain) {
    // A hub whose Python cannot run: each start checks Python once, then fails.
    auto checks = std::make_shared<std::atomic<int>>(0);
    HubProcess::Options options;
    options.config = std::make_shared<HubConfigFile>(temp.path() / "hub" / "config.json");
    options.pythonRecheck = Seconds(0);
    // The callback holds its own share of the counter, which keeps it valid for as long as the
    // process keeps the callback. It is atomic so that it can be read here while a check may be
    // running.
    auto process = std::make_shared<HubProcess>(options, [checks] {
        ++*checks;
        return HubProcess::PythonStatus::broken(1, "no python here");
    });
    startWithRuntime(process);
    // Waits for the first start to end, because the failed phase is what brings up the restart
    // button and the count is settled by then.
    ASSERT_TRUE(
        testing::waitFor([&] { return hub->hubPhase().kind == HubProcess::Phase::Case::failed; }));
    // The baseline for the click: exactly one check so far, so reaching two below shows that the
    // button started the hub once more.
    ASSERT_EQ(checks->load(), 1);
    show();

    QAbstractButton* restart = testing::button(rows.get(), testing::q("起こし直す"));
    ASSERT_NE(restart, nullptr);
    QTest::mouseClick(restart, Qt::LeftButton);
    EXPECT_TRUE(testing::waitFor([&] { return checks->load() == 2; }));
}

// The button follows from the phase alone, so it is present and clickable even with no hub process
// behind it. The click must leave the published phase as it was.
TEST_F(StatusRowsOnController, RestartWithoutARuntimeDoesNothing) {
    startWithoutRuntime();
    apply([](HubController::Published& s) { s.hubPhase = HubProcess::Phase::stopped(); });
    show();
    QAbstractButton* restart = testing::button(rows.get(), testing::q("起こし直す"));
    ASSERT_NE(restart, nullptr);
    QTest::mouseClick(restart, Qt::LeftButton);
    EXPECT_EQ(hub->hubPhase(), HubProcess::Phase::stopped());
}

// Follows the button's help text to its tooltip and its action to the effect: the command lands on
// the clipboard and the controller announces it with a notice.
TEST_F(StatusRowsOnController, TheLicenceButtonCopiesTheCommand) {
    startWithoutRuntime();
    apply([](HubController::Published& s) { s.hubPhase = HubProcess::Phase::needsLicense(); });
    show();
    QAbstractButton* copy = testing::button(rows.get(), testing::q("命令を写す"));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->toolTip(), testing::q(HubStatusRows::copyLicenseHelp));
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(testing::clipboardText(), testing::q(HubController::licenseCommand));
    EXPECT_EQ(hub->notice(), testing::q(HubController::licenseCopiedNotice));
}

}  // namespace
}  // namespace veltrimora
