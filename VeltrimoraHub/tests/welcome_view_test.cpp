// The guide window's content on a controller: the pairing section that turns into the open
// offer's panel (whose QR code reads back as the link), the close key, the folder check and
// the size report that lets the window follow the content.

#include "VeltrimoraHub/welcome_view.hpp"

#include <QSignalSpy>
#include <QTest>

#include "VeltrimoraHub/gray_image.hpp"
#include "VeltrimoraHub/menu_content_view.hpp"
#include "VeltrimoraHub/pairing_panel.hpp"
#include "VeltrimoraHub/qr_code_view.hpp"
#include "VeltrimoraHub/tests/view_test_support.hpp"
#include "kit/app/qr_code_renderer.hpp"

namespace veltrimora::testing {
namespace {

using Clock = HubController::Clock;
using namespace std::chrono_literals;

// Runs the guide window on the controller that ViewTest owns and records what the view reports
// through its two callbacks. A test calls one of the start functions first, because open()
// dereferences hub; what it publishes before open() tests the first drawing, what it publishes
// after tests live updates.
class Welcome : public ViewTest {
  public:
    // Returns only after the window is exposed and one further turn of the event loop, so that
    // pending layout work and the first size report are done before a test looks.
    void open() {
        // The close callback only counts. The view therefore stays open after a close request, and
        // one test can ask for it twice.
        view = std::make_unique<WelcomeView>(
            *hub, [this] { ++closed; }, [this](QSize size) { sizes.push_back(size); });
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        QApplication::processEvents();
    }
    // Both halves must hold: the panel is visible and the connect button is gone. button() gives
    // null for a hidden button as well as for an absent one, so a window showing both sections at
    // once does not count as showing the offer.
    bool offerShown() const {
        return view->pairingPanel()->isVisibleTo(view.get()) &&
               button(view.get(), q(WelcomeView::connectLabel)) == nullptr;
    }

    // Declared in the derived fixture, so it is destroyed before the base's hub, to which the view
    // was given a reference.
    std::unique_ptr<WelcomeView> view;
    int closed = 0;
    std::vector<QSize> sizes;
};

TEST_F(Welcome, TheOfferReplacesThePairingSectionAndGoesWithIt) {
    startWithRuntime();
    open();
    EXPECT_FALSE(offerShown());
    QTest::mouseClick(button(view.get(), q(WelcomeView::connectLabel)), Qt::LeftButton);
    ASSERT_TRUE(hub->pairing().has_value());
    EXPECT_TRUE(offerShown());

    QTest::mouseClick(button(view.get(), q(PairingPanel::cancelLabel)), Qt::LeftButton);
    EXPECT_FALSE(hub->pairing().has_value());
    EXPECT_FALSE(offerShown());

    // A finished pairing closes the offer as well.
    hub->startPairing();
    // Nobody pressed a button in the view this time: it has to follow the controller's state,
    // whoever started the pairing.
    EXPECT_TRUE(offerShown());
    hub->didPair(phone("Aya の iPhone", "0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(offerShown());
}

// Pairing starts before open() here, so the view must also pick up an offer that was already there
// when it was built.
TEST_F(Welcome, TheShownQRCodeReadsBackAsTheLink) {
    startWithRuntime();
    hub->startPairing();
    open();
    ASSERT_TRUE(hub->pairing().has_value() && hub->pairing()->qr.has_value());
    const QRCodeView* qr = view->pairingPanel()->qrView();
    ASSERT_TRUE(qr->isVisibleTo(view.get()));
    EXPECT_EQ(qr->size(), QSize(QRCodeView::side, QRCodeView::side));

    // What the user sees, at the panel's size, not the controller's image.
    const QImage drawn = const_cast<QRCodeView*>(qr)->grab().toImage();
    // Comparing with a list of one text demands exactly one readable code, equal to the link; no
    // code, or a second one, fails too.
    EXPECT_EQ(QRCodeRenderer::read(GrayImages::fromQImage(drawn)),
              std::vector<std::string>{hub->pairing()->text.toStdString()});
}

TEST_F(Welcome, ThePanelShowsTheOffersCodeTimeAndAddresses) {
    startWithoutRuntime();
    const QStringList urls = {"http://192.168.1.20:47900",
                              "https://relay.example.jp/h/" + QString(64, QLatin1Char('a'))};
    apply([&](HubController::Published& s) {
        s.hubId = "0123456789abcdef0123456789abcdef";
        // 545 s is 9:05, and the spare 700 ms keep it from dropping at once. The check below
        // compares only "9:0", so opening the window may take over five seconds before the text
        // falls to 8:59. The closing nullopt is the absent QR image.
        s.pairing = HubController::Pairing{"012345", Clock::now() + 545s + 700ms,
                                           "veltrimora://pair?code=012345", urls, std::nullopt};
    });
    open();
    const PairingPanel* panel = view->pairingPanel();
    // The code is text, not a number: its leading zero stays, and a space parts the six digits
    // into threes.
    EXPECT_EQ(panel->codeText(), q("012 345"));
    EXPECT_TRUE(panel->remainingShown().startsWith(q("あと 9:0")))
        << panel->remainingShown().toStdString();
    EXPECT_EQ(panel->urlsShown(), urls);
    // The long address is cut in the middle, never wrapped, and whole in its tip.
    for (ElidedLabel* row : panel->findChildren<ElidedLabel*>()) {
        // Rows are matched by their full text, since text() holds the shortened form.
        if (row->fullText() != urls[1]) continue;
        // U+2026 is the ellipsis. With the start and the end checked below, it shows that the cut
        // fell in the middle.
        EXPECT_TRUE(row->text().contains(QChar(0x2026)));
        EXPECT_TRUE(row->text().startsWith(q("https://relay")));
        EXPECT_TRUE(row->text().endsWith(q("aaa")));
        EXPECT_EQ(row->hoverTip(), urls[1]);
    }
    // Without a QR image everything else is still there, and the link can still be copied.
    EXPECT_FALSE(panel->qrView()->isVisibleTo(view.get()));
    QTest::mouseClick(button(view.get(), q(PairingPanel::copyLinkLabel)), Qt::LeftButton);
    EXPECT_EQ(clipboardText(), q("veltrimora://pair?code=012345"));
}

TEST_F(Welcome, ReturnCloses) {
    startWithoutRuntime();
    open();
    // Qt gives keyboard focus and shortcuts to the active window only, so the key is sent after
    // activation has been confirmed.
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    QTest::keyClick(view.get(), Qt::Key_Return);
    EXPECT_EQ(closed, 1);
    QTest::mouseClick(button(view.get(), q(WelcomeView::closeLabel)), Qt::LeftButton);
    EXPECT_EQ(closed, 2);
}

TEST_F(Welcome, ConnectWaitsForTheHubKey) {
    startWithoutRuntime();
    open();
    EXPECT_FALSE(button(view.get(), q(WelcomeView::connectLabel))->isEnabled());
    EXPECT_EQ(button(view.get(), q(WelcomeView::connectLabel))->toolTip(),
              q(MenuContentView::connectNeedsKeyHelp));
    // Publishing the hub id is the only change, so it alone must enable the button and clear its
    // tip, without the view being reopened.
    apply([](HubController::Published& s) { s.hubId = "0123456789abcdef0123456789abcdef"; });
    EXPECT_TRUE(button(view.get(), q(WelcomeView::connectLabel))->isEnabled());
    EXPECT_EQ(button(view.get(), q(WelcomeView::connectLabel))->toolTip(), QString());
}

TEST_F(Welcome, OneCheckAtATimeThenOneLinePerFolder) {
    // Only Desktop is created; Documents stays absent, which gives one readable and one missing
    // folder.
    fs::create_directories(temp.path() / "Desktop");
    // The controller gets these through a callback that reads the member when called, so they must
    // be set before the check is started.
    userFolders = {{"デスクトップ", temp.path() / "Desktop"},
                   {"ドキュメント", temp.path() / "Documents"}};
    startWithoutRuntime();
    open();
    QSignalSpy results(hub.get(), &HubController::folderStatusChanged);
    QAbstractButton* check = button(view.get(), q(WelcomeView::checkLabel));
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->toolTip(), q(WelcomeView::checkHelp));
    check->click();
    // While the check runs the button rests and says so; a second press starts nothing.
    EXPECT_TRUE(hub->folderChecking());
    EXPECT_FALSE(check->isEnabled());
    EXPECT_TRUE(showsText(view.get(), q(WelcomeView::checkingText)));
    // QAbstractButton::click() does nothing on a disabled button, so this press must leave no
    // trace: the spy below counts a single result for both.
    check->click();

    ASSERT_TRUE(waitFor([&] { return !hub->folderChecking(); }));
    QApplication::processEvents();
    EXPECT_EQ(results.count(), 1);
    EXPECT_TRUE(check->isEnabled());
    EXPECT_FALSE(showsText(view.get(), q(WelcomeView::checkingText)));
    EXPECT_TRUE(showsText(view.get(), q("デスクトップ: 読めます")));
    EXPECT_TRUE(showsText(view.get(), q("ドキュメント: ありません")));
    // A missing folder is not a denied one, so the hint about access stays away.
    EXPECT_FALSE(showsText(view.get(), q(WelcomeView::deniedHint)));
}

struct FolderCase {
    const char* name;
    HubController::FolderList folders;
    std::vector<const char*> lines;
    bool hint;
};

// Welcome already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FolderLines : public Welcome, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(FolderLines, SayWhatTheCheckFoundAndHintOnlyWhenOneIsUnreadable) {
    startWithoutRuntime();
    open();
    // GetParam() is static, which is why this lambda needs no capture.
    apply([](HubController::Published& s) { s.folderStatus = GetParam().folders; });
    for (const char* line : GetParam().lines)
        EXPECT_TRUE(showsText(view.get(), q(line))) << line;
    // Comparing for equality checks both directions: the hint shows when one folder is denied and
    // is absent otherwise.
    EXPECT_EQ(showsText(view.get(), q(WelcomeView::deniedHint)), GetParam().hint);
}

using Result = FolderAccess::Result;

INSTANTIATE_TEST_SUITE_P(
    Results, FolderLines,
    ::testing::Values(FolderCase{"oneDenied",
                                 {{"デスクトップ", Result::denied},
                                  {"ドキュメント", Result::missing},
                                  {"ダウンロード", Result::readable}},
                                 {"デスクトップ: 読めません（アクセス権が要ります）",
                                  "ドキュメント: ありません", "ダウンロード: 読めます"},
                                 true},
                      FolderCase{
                          "readableOrMissing",
                          {{"デスクトップ", Result::readable}, {"ドキュメント", Result::missing}},
                          {"デスクトップ: 読めます", "ドキュメント: ありません"},
                          false},
                      FolderCase{"notCheckedYet", {}, {}, false}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return info.param.name; });

TEST_F(Welcome, TheReportedSizeFollowsTheContent) {
    startWithoutRuntime();
    open();
    // back() on an empty vector is undefined, so opening must have reported at least once.
    ASSERT_FALSE(sizes.empty());
    const QSize before = sizes.back();
    // The width is the sum of fixed columns, spacing and margins, so only the height can answer to
    // the content.
    EXPECT_EQ(before.width(), WelcomeView::outerMargin * 2 + WelcomeView::leftColumnWidth +
                                  WelcomeView::columnSpacing + WelcomeView::rightColumnWidth);

    // A long problem text wraps inside its column and makes the content taller.
    apply([](HubController::Published& s) {
        s.errors.set(ErrorBoard::Slot::lan,
                     std::string(12, 'x') + " " +
                         "待ち受けできません。ほかのアプリがこのポートを使っています。"
                         "そのアプリを終了するか、しばらく待ってください。");
        s.notice = QString::fromUtf8("「とても長い名前の iPhone」をつなぎました");
    });
    // The new size may come some turns of the event loop later and in several reports, so the
    // latest one is read on each try.
    ASSERT_TRUE(waitFor([&] { return sizes.back() != before; }));
    EXPECT_EQ(sizes.back().width(), before.width());
    EXPECT_GT(sizes.back().height(), before.height());
    EXPECT_EQ(view->reportedSize(), sizes.back());
    // Nothing changed, nothing reported.
    const std::size_t reports = sizes.size();
    QApplication::processEvents();
    EXPECT_EQ(sizes.size(), reports);
}

}  // namespace
}  // namespace veltrimora::testing
