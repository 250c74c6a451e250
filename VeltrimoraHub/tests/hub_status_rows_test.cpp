#include "VeltrimoraHub/hub_status_rows.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include "VeltrimoraHub/log_tail_box.hpp"
#include "VeltrimoraHub/status_row.hpp"

namespace veltrimora {
namespace {

using Date = HubStatusRows::Date;
using namespace std::chrono_literals;

const Date now = Date(std::chrono::seconds(1'700'000'000));

Date ahead(std::chrono::duration<double> seconds) {
    return now + std::chrono::duration_cast<Date::duration>(seconds);
}

HubProcess::ExitInfo crash(std::string logTail = {}) {
    return HubProcess::ExitInfo{1, false, HubProcess::ExitInfo::Reason::crashed(),
                                std::move(logTail)};
}

struct RelayCase {
    const char* name;
    RelayClient::Phase phase;
    StatusColor color;
    std::string text;
};

class RelayRow : public testing::TestWithParam<RelayCase> {};

TEST_P(RelayRow, ShowsThePhaseWithItsCountdown) {
    const RelayCase& c = GetParam();
    EXPECT_EQ(HubStatusRows::relayText(c.phase, now), c.text);
    EXPECT_EQ(HubStatusRows::relayColor(c.phase), c.color);
}

INSTANTIATE_TEST_SUITE_P(
    EveryPhase, RelayRow,
    testing::Values(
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
    [](const testing::TestParamInfo<RelayCase>& info) { return info.param.name; });

struct HubCase {
    const char* name;
    HubProcess::Phase phase;
    StatusColor color;
    std::string text;
    std::optional<std::string> button;
};

class HubRow : public testing::TestWithParam<HubCase> {};

TEST_P(HubRow, ShowsThePhaseWithItsCountdownAndButton) {
    const HubCase& c = GetParam();
    EXPECT_EQ(HubStatusRows::hubText(c.phase, now), c.text);
    EXPECT_EQ(HubStatusRows::hubColor(c.phase), c.color);
    const auto button = HubStatusRows::hubButton(c.phase);
    EXPECT_EQ(button ? std::optional<std::string>(button->label) : std::nullopt, c.button);
}

const std::string crashed = "ハブが落ちました（終了コード 1）";

INSTANTIATE_TEST_SUITE_P(
    EveryPhase, HubRow,
    testing::Values(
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
        HubCase{"failed",
                HubProcess::Phase::failed("ハブの台本（vorno_hub.py）がアプリの中にありません"),
                StatusColor::red,
                "（Python）起こせない: ハブの台本（vorno_hub.py）がアプリの中にありません",
                "起こし直す"},
        HubCase{"needsPython", HubProcess::Phase::needsPython(), StatusColor::red,
                HubStatusRows::needsPythonText, "入れる"},
        HubCase{"needsLicense", HubProcess::Phase::needsLicense(), StatusColor::red,
                HubStatusRows::needsLicenseText, "命令を写す"},
        HubCase{"stopped", HubProcess::Phase::stopped(), StatusColor::red, "（Python）止めた",
                "起こし直す"}),
    [](const testing::TestParamInfo<HubCase>& info) { return info.param.name; });

TEST(HubStatusRows, TheRepairButtonsSayWhatTheyDo) {
    using Action = HubStatusRows::HubButton::Action;
    const auto install = HubStatusRows::hubButton(HubProcess::Phase::needsPython());
    ASSERT_TRUE(install);
    EXPECT_EQ(install->action, Action::installDeveloperTools);
    EXPECT_EQ(install->help, std::string(HubStatusRows::installToolsHelp));

    const auto copy = HubStatusRows::hubButton(HubProcess::Phase::needsLicense());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->action, Action::copyLicenseCommand);
    EXPECT_EQ(copy->help, std::string(HubStatusRows::copyLicenseHelp));

    const auto restart = HubStatusRows::hubButton(HubProcess::Phase::stopped());
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->action, Action::restartHub);
    EXPECT_FALSE(restart->help);
}

struct TailCase {
    const char* name;
    HubProcess::Phase phase;
    std::optional<std::string> tail;
};

class LogTail : public testing::TestWithParam<TailCase> {};

TEST_P(LogTail, IsShownOnlyAfterGivingUpWithOutput) {
    EXPECT_EQ(HubStatusRows::logTail(GetParam().phase), GetParam().tail);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, LogTail,
    testing::Values(TailCase{"gaveUpWithOutput",
                             HubProcess::Phase::gaveUp(crash("Traceback\nboom"), std::nullopt),
                             "Traceback\nboom"},
                    TailCase{"gaveUpWithoutOutput", HubProcess::Phase::gaveUp(crash(), ahead(300s)),
                             std::nullopt},
                    TailCase{"restartingWithOutput",
                             HubProcess::Phase::restarting(ahead(3s), crash("Traceback\nboom")),
                             std::nullopt}),
    [](const testing::TestParamInfo<TailCase>& info) { return info.param.name; });

}  // namespace
}  // namespace veltrimora
