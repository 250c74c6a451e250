/*
 * Pins the exact text that the application writes about its state, from single dates and phases up
 * to whole JSON files on disk. Dates and phases become strings, the strings fill a HubStatus or a
 * pairing object, fileText() serialises that, and writeJSONFileAtomically() puts it in place. Most
 * cases are tables of an input and its literal output, so a change of wording or format fails here
 * first. The last tests use a real folder to show that a write either replaces the target
 * completely or leaves it as it was.
 */
#include "kit/app/state_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kit/app/hub_status.hpp"
#include "kit/hub/tests/temp_folder.hpp"

namespace veltrimora {
namespace state_files_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testing::readText;
using testing::TempFolder;
using testing::writeText;

// A fixed moment in place of the current time. The extra part may be negative, which gives moments
// before the given second.
Clock::time_point at(std::int64_t unixSeconds, std::chrono::milliseconds extra = 0ms) {
    return Clock::time_point(std::chrono::seconds(unixSeconds)) + extra;
}

struct DateCase {
    const char* name;
    Clock::time_point date;
    std::string internet;
    std::string description;
};

class StateFileDates : public ::testing::TestWithParam<DateCase> {};

// The two forms write the same moment and differ only in their separators and in the UTC mark, Z
// or +0000.
TEST_P(StateFileDates, AreWholeSecondsInUtc) {
    EXPECT_EQ(StateFiles::internetDateTime(GetParam().date), GetParam().internet);
    EXPECT_EQ(StateFiles::dateDescription(GetParam().date), GetParam().description);
}

// Fractions are rounded down, not to the nearest second and not towards zero. 999 ms after
// 09:30:00 stays 09:30:00, and -500 ms becomes second -1, where a plain duration_cast would give 0
// and thus 1970.
INSTANTIATE_TEST_SUITE_P(
    Dates, StateFileDates,
    ::testing::Values(DateCase{"Epoch", at(0), "1970-01-01T00:00:00Z", "1970-01-01 00:00:00 +0000"},
                      DateCase{"FractionCutAway", at(1740821400, 999ms), "2025-03-01T09:30:00Z",
                               "2025-03-01 09:30:00 +0000"},
                      DateCase{"LeapDay", at(1709251199), "2024-02-29T23:59:59Z",
                               "2024-02-29 23:59:59 +0000"},
                      // Half a second before 1970 is still in the last second of 1969.
                      DateCase{"BeforeEpoch", at(0, -500ms), "1969-12-31T23:59:59Z",
                               "1969-12-31 23:59:59 +0000"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RelayCase {
    const char* name;
    RelayClient::Phase phase;
    std::string text;
};

class RelayPhaseText : public ::testing::TestWithParam<RelayCase> {};

// Only a waiting phase carries values, and its date goes through the same whole-second form:
// 1740821700 s and 250 ms is written as 09:35:00.
TEST_P(RelayPhaseText, NamesTheCaseAndAWaitsPayload) {
    EXPECT_EQ(relayPhaseText(GetParam().phase), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, RelayPhaseText,
    ::testing::Values(RelayCase{"Stopped", RelayClient::Phase::stopped(), "stopped"},
                      RelayCase{"Connecting", RelayClient::Phase::connecting(), "connecting"},
                      RelayCase{"Connected", RelayClient::Phase::connected(), "connected"},
                      RelayCase{"Waiting", RelayClient::Phase::waiting(at(1740821400), false),
                                "waiting(until: 2025-03-01 09:30:00 +0000, replaced: false)"},
                      RelayCase{"Replaced",
                                RelayClient::Phase::waiting(at(1740821700, 250ms), true),
                                "waiting(until: 2025-03-01 09:35:00 +0000, replaced: true)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds an equal value on each call, so a case can put one into a phase and take the expected
// text from the message() of another. The wording of that message is therefore not pinned here.
HubProcess::ExitInfo crash() {
    HubProcess::ExitInfo info;
    info.status = 1;
    info.logTail = "Traceback\nboom";
    return info;
}

struct HubCase {
    const char* name;
    HubProcess::Phase phase;
    std::string caseName;
    std::optional<std::string> problem;
};

class HubPhaseStatus : public ::testing::TestWithParam<HubCase> {};

// name() is the word for the status file, while hubProblemText() is the sentence for the user and
// is nullopt when there is nothing to tell.
TEST_P(HubPhaseStatus, GivesItsCaseNameAndTheUsersTrouble) {
    EXPECT_EQ(GetParam().phase.name(), GetParam().caseName);
    EXPECT_EQ(hubProblemText(GetParam().phase), GetParam().problem);
}

// Restarting and GaveUp carry the same crash, but only GaveUp reports it, as a restart is still to
// come in the other. Failed passes its own text through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Phases, HubPhaseStatus,
    ::testing::Values(
        HubCase{"Running", HubProcess::Phase::running(42), "running", std::nullopt},
        HubCase{"Restarting", HubProcess::Phase::restarting(at(10), crash()), "restarting",
                std::nullopt},
        HubCase{"GaveUp", HubProcess::Phase::gaveUp(crash(), at(300)), "gaveUp", crash().message()},
        HubCase{"Failed", HubProcess::Phase::failed("ハブの設定を書けません: disk full"), "failed",
                "ハブの設定を書けません: disk full"},
        HubCase{"Idle", HubProcess::Phase::idle(), "idle", std::nullopt},
        HubCase{"NeedsPython", HubProcess::Phase::needsPython(), "needsPython",
                "Python（Xcode のコマンドラインツール）が要ります"},
        HubCase{"NeedsLicense", HubProcess::Phase::needsLicense(), "needsLicense",
                "Xcode の使用許諾への同意が要ります（ターミナルで sudo xcodebuild -license "
                "accept）"},
        HubCase{"Starting", HubProcess::Phase::starting(), "starting", std::nullopt},
        HubCase{"Stopped", HubProcess::Phase::stopped(), "stopped", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The hub client's finding of another user's program on the hub's port is the trouble told
// where the phase tells none of its own.
struct OtherUserPortCase {
    const char* name;
    HubProcess::Phase phase;
    // The port on which another user's program was found, or nullopt when none was.
    std::optional<int> port;
    std::optional<std::string> problem;
};

class HubPortOfOtherUserStatus : public ::testing::TestWithParam<OtherUserPortCase> {};

TEST_P(HubPortOfOtherUserStatus, IsTheTroubleWhereThePhaseTellsNone) {
    EXPECT_EQ(hubProblemText(GetParam().phase, GetParam().port), GetParam().problem);
}

// The port number is part of the sentence, so it has to match the 47811 given in the cases below.
const std::string otherUserPort =
    "127.0.0.1:47811 を別のユーザーのアプリが使っていて、ハブが待ち受けできません。電話の要求は"
    "そのアプリには渡しません。そのアプリを終了してもらってください";

// The phase's own text goes first: Failed keeps its x although a port was found. Running and Idle
// have no text and take the port sentence. Restarting has none either, yet stays silent, so an
// empty answer from the phase alone does not decide it.
INSTANTIATE_TEST_SUITE_P(
    Phases, HubPortOfOtherUserStatus,
    ::testing::Values(
        OtherUserPortCase{"Running", HubProcess::Phase::running(42), 47811, otherUserPort},
        OtherUserPortCase{"Idle", HubProcess::Phase::idle(), 47811, otherUserPort},
        OtherUserPortCase{"RunningNothingFound", HubProcess::Phase::running(42), std::nullopt,
                          std::nullopt},
        OtherUserPortCase{"RestartingTellsNone", HubProcess::Phase::restarting(at(10), crash()),
                          47811, std::nullopt},
        OtherUserPortCase{"FailedTellsItsOwn", HubProcess::Phase::failed("x"), 47811, "x"}),
    [](const auto& info) { return std::string(info.param.name); });

// The common starting point of the comparison and file tests. Each change case must set a value
// that differs from the one here, or its test can't pass. A new member needs a value here, a
// change case and a higher count in the file test.
HubStatus sampleStatus() {
    HubStatus status;
    status.version = "0.1.0";
    status.hubId = "0123456789abcdef0123456789abcdef";
    status.listening = true;
    status.relay = "connected";
    status.hub = "running";
    status.hubProblem = "";
    status.pairedDevices = 2;
    status.pairing = false;
    status.notice = "「iPhone」をつなぎました";
    status.error = "";
    return status;
}

struct ChangeCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything.
    void (*change)(HubStatus&);
};

class StatusComparison : public ::testing::TestWithParam<ChangeCase> {};

// Every case changes a fresh sample. The second check compares two unchanged samples, which shows
// that a difference in the first comes from the change and not from text that varies by itself.
TEST_P(StatusComparison, ChangesWithEveryMember) {
    HubStatus changed = sampleStatus();
    GetParam().change(changed);
    EXPECT_NE(changed.comparisonText(), sampleStatus().comparisonText());
    EXPECT_EQ(sampleStatus().comparisonText(), sampleStatus().comparisonText());
}

INSTANTIATE_TEST_SUITE_P(
    Members, StatusComparison,
    ::testing::Values(
        ChangeCase{"Version", [](HubStatus& s) { s.version = "?"; }},
        ChangeCase{"HubId", [](HubStatus& s) { s.hubId.clear(); }},
        ChangeCase{"Listening", [](HubStatus& s) { s.listening = false; }},
        ChangeCase{"Relay",
                   [](HubStatus& s) {
                       // Turns connected into waiting(until: 1970-01-01 00:00:01 +0000, replaced:
                       // false), so the text with its payload is what gets compared.
                       s.relay = relayPhaseText(RelayClient::Phase::waiting(at(1), false));
                   }},
        ChangeCase{"Hub", [](HubStatus& s) { s.hub = "gaveUp"; }},
        ChangeCase{"HubProblem", [](HubStatus& s) { s.hubProblem = "x"; }},
        ChangeCase{"PairedDevices", [](HubStatus& s) { s.pairedDevices = 3; }},
        ChangeCase{"Pairing", [](HubStatus& s) { s.pairing = true; }},
        ChangeCase{"Notice", [](HubStatus& s) { s.notice.clear(); }},
        ChangeCase{"Error", [](HubStatus& s) { s.error = "外せませんでした: x"; }},
        // Text that could shift between two members must not make two statuses look alike.
        ChangeCase{"TextMovedBetweenMembers",
                   [](HubStatus& s) {
                       s.notice = "";
                       // Joined without a mark between them, notice and error would give the same
                       // text before and after this move, since one of the two is empty each time.
                       s.error = "「iPhone」をつなぎました";
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// The time is passed to file() and is no member of the status, which is why comparisonText() can
// leave it out. It makes the eleventh entry, with its 400 ms cut away.
TEST(StatusFile, HoldsTheTenMembersAndTheTimeOfTheChange) {
    const nlohmann::json file = sampleStatus().file(at(1740821400, 400ms));
    EXPECT_EQ(file.size(), 11u);
    EXPECT_EQ(file["updatedAt"], "2025-03-01T09:30:00Z");
    // The count and the flag stay a JSON number and a boolean, and a member with empty text is
    // written as an empty string.
    EXPECT_EQ(file["pairedDevices"], 2);
    EXPECT_EQ(file["listening"], true);
    EXPECT_EQ(file["hubProblem"], "");
    // A missing version shows as a question mark; any other text passes through.
    EXPECT_EQ(statusVersion(""), "?");
    EXPECT_EQ(statusVersion("0.1.0"), "0.1.0");
}

TEST(StateFileText, IsPrettySortedWithEscapedSlashes) {
    // The C++ literal holds one backslash before the b. In the file it becomes two, and each slash
    // gets a backslash in front, which the JSON library does not do by itself. The keys come out
    // in alphabetical order with two spaces of indent and a final line break.
    const nlohmann::json object = StateFiles::pairingObject(
        "012345", at(1740822000), "veltrimora://pair?code=012345&u=http%3A%2F%2Fa\\b/c");
    const std::optional<std::string> text = StateFiles::fileText(object);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\n"
              "  \"code\": \"012345\",\n"
              "  \"expiresAt\": \"2025-03-01T09:40:00Z\",\n"
              "  \"link\": \"veltrimora:\\/\\/pair?code=012345&u=http%3A%2F%2Fa\\\\b\\/c\"\n"
              "}\n");
    // The escaped form reads back as the same text.
    EXPECT_EQ(nlohmann::json::parse(*text), object);
}

TEST(StateFileText, RefusesTextThatIsNotUtf8) {
    // The bytes ff and fe occur nowhere in UTF-8. The JSON library throws on such text when it
    // serialises, and fileText() has to answer with nullopt instead.
    EXPECT_EQ(StateFiles::fileText({{"notice", "\xff\xfe"}}), std::nullopt);
}

// Uses lstat, so a link left in the target's place would show its own mode and not that of the
// file it leads to. A missing file gives 0.
mode_t modeOf(const fs::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

TEST(WriteJSONFileAtomically, ReplacesTheTargetThroughAPrivateTemporary) {
    TempFolder temp;
    const fs::path target = temp.path() / "status.json";
    writeText(target, "old");
    ::chmod(target.c_str(), 0644);
    // A temporary left by an earlier run, and one planted as a link to another file.
    const fs::path other = temp.path() / "other";
    writeText(other, "keep me");
    // The link sits at the very name the writer uses for its temporary. Opening it as it stands
    // would write through to the other file.
    fs::create_symlink(other, temp.path() / "status.json.tmp");

    writeJSONFileAtomically({{"a", "b/c"}}, target);

    EXPECT_EQ(readText(target), "{\n  \"a\": \"b\\/c\"\n}\n");
    // The old file was 0644. The new mode shows that the target was replaced by the private
    // temporary and not rewritten in place.
    EXPECT_EQ(modeOf(target), 0600u);
    // symlink_status looks at the link itself. A plain exists() follows links and would overlook
    // one whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp.path() / "status.json.tmp")));
    // Proves that the link was removed and not followed.
    EXPECT_EQ(readText(other), "keep me");
}

// The writer returns nothing and throws nothing, so what is on disk afterwards is the only sign of
// a failed write.
TEST(WriteJSONFileAtomically, FailsQuietlyAndKeepsTheLastFile) {
    TempFolder temp;
    const fs::path target = temp.path() / "pairing.json";
    writeText(target, "last");
    // Serialising has to succeed before the target is touched, otherwise the last good file would
    // be lost to text that can't be written.
    writeJSONFileAtomically({{"notice", "\xff"}}, target);  // cannot be serialised
    EXPECT_EQ(readText(target), "last");

    // A folder in the target's place cannot be replaced by a file.
    const fs::path folder = temp.path() / "status.json";
    fs::create_directory(folder);
    writeJSONFileAtomically({{"a", 1}}, folder);
    // Renaming a file onto a folder fails in the system, and the writer must not clear the folder
    // away to make room.
    EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace state_files_test
}  // namespace veltrimora
