/*
 * Checks that an error board keeps one text per slot, joins the texts into a summary in a fixed
 * slot order, and words its messages exactly. The board tests go through set, clear, text and
 * summary, and compare the outcome with a freshly made board. The parameterised suite compares the
 * static text builders with complete literal strings, so a change of wording has to be made here
 * too.
 */
#include "kit/app/error_board.hpp"

#include <gtest/gtest.h>

namespace veltrimora {
namespace {

using Slot = ErrorBoard::Slot;

TEST(ErrorBoard, EmptyBoardHasNoSummary) {
    ErrorBoard board;
    EXPECT_EQ(board.summary(), std::nullopt);
    for (Slot slot : ErrorBoard::allSlots)
        EXPECT_EQ(board.text(slot), std::nullopt);
    EXPECT_EQ(board, ErrorBoard());
}

TEST(ErrorBoard, SummaryFollowsSlotOrderNotTheOrderOfWriting) {
    ErrorBoard board;
    // Each text is the letter of its slot's expected place, written in scrambled order. Only a
    // summary that sorts by slot gives a to f.
    board.set(Slot::loginItem, "f");
    board.set(Slot::push, "d");
    board.set(Slot::identity, "a");
    board.set(Slot::devices, "e");
    board.set(Slot::lan, "c");
    board.set(Slot::devicesFile, "b");
    EXPECT_EQ(board.summary(), "a\nb\nc\nd\ne\nf");

    ErrorBoard two;
    two.set(Slot::push, "通知");
    two.set(Slot::identity, "鍵");
    EXPECT_EQ(two.summary(), "鍵\n通知");
}

TEST(ErrorBoard, SetReplacesAndEmptyOrNoTextOrClearRemoves) {
    ErrorBoard board;
    board.set(Slot::lan, "first");
    board.set(Slot::lan, "second");
    EXPECT_EQ(board.text(Slot::lan), "second");
    EXPECT_EQ(board.summary(), "second");

    // An empty text counts as no text. The slot goes back to nullopt and the board equals one that
    // was never written.
    board.set(Slot::lan, "");
    EXPECT_EQ(board.text(Slot::lan), std::nullopt);
    EXPECT_EQ(board, ErrorBoard());

    board.set(Slot::devices, "x");
    board.set(Slot::devices, std::nullopt);
    EXPECT_EQ(board, ErrorBoard());

    board.set(Slot::push, "y");
    board.clear(Slot::push);
    board.clear(Slot::push);  // nothing there: nothing happens
    EXPECT_EQ(board.summary(), std::nullopt);
    EXPECT_EQ(board, ErrorBoard());
}

struct TextCase {
    const char* name;
    std::string text;
    std::string expected;
};

class ErrorBoardTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorBoardTexts, AreWordForWord) {
    EXPECT_EQ(GetParam().text, GetParam().expected);
}

// DevicesFile passes a full path but expects just its last part in the message. The two LoginItem
// cases differ only in the flag, which picks the wording for switching on or off.
INSTANTIATE_TEST_SUITE_P(
    Slots, ErrorBoardTexts,
    ::testing::Values(
        TextCase{"Identity", ErrorBoard::identityText("corruptKey"),
                 "ハブの鍵を鍵束から読めませんでした: corruptKey"},
        TextCase{"DevicesFile",
                 ErrorBoard::devicesFileText("/home/u/.local/share/Veltrimora/"
                                             "devices.broken-1700000000.json"),
                 "つないだ端末の一覧が読めなかったので脇へ移しました（devices.broken-"
                 "1700000000.json）"},
        TextCase{
            "Push", ErrorBoard::pushText("ポート 47901 は他のアプリが使っています"),
            "通知の口（127.0.0.1:47901）を開けません: ポート 47901 は他のアプリが使っています"},
        TextCase{"Devices", ErrorBoard::devicesText("cannot write devices.json"),
                 "外せませんでした: cannot write devices.json"},
        TextCase{"LoginItemOn", ErrorBoard::loginItemText(true, "Permission denied"),
                 "ログイン項目を入れませんでした: Permission denied"},
        TextCase{"LoginItemOff", ErrorBoard::loginItemText(false, "Permission denied"),
                 "ログイン項目を外せませんでした: Permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrimora
