// Our own title strip: the window's title, a close button a keyboard reaches, and a drag that
// moves the window (here by the strip itself: the offscreen platform, like X11 without a window
// manager, does not move windows for us).

#include "VeltrimoraHub/title_strip.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace veltrimora {
namespace {

// A window with a text field, then the strip above it, as the panel and the guide window build it.
struct StripWindow {
    QWidget window{nullptr, Qt::Window | Qt::FramelessWindowHint};
    QLineEdit* field = new QLineEdit;
    TitleStrip* strip = nullptr;

    StripWindow() {
        window.setWindowTitle(QStringLiteral("NAVELIX Hub"));
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(field);
        strip = new TitleStrip(window);
        layout->insertWidget(0, strip);
        window.resize(400, 200);
    }
};

TEST(TitleStrip, ShowsTheWindowsTitleAsItChanges) {
    StripWindow w;
    EXPECT_EQ(w.strip->title(), QStringLiteral("NAVELIX Hub"));
    w.window.setWindowTitle(QStringLiteral("別の題"));
    EXPECT_EQ(w.strip->title(), QStringLiteral("別の題"));
}

TEST(TitleStrip, TheCloseButtonIsNamedAndReachedWithTheKeyboard) {
    StripWindow w;
    QSignalSpy closes(w.strip, &TitleStrip::closeRequested);
    QToolButton* close = w.strip->closeButton();
    EXPECT_EQ(close->accessibleName(), QStringLiteral("閉じる"));
    EXPECT_FALSE(close->icon().isNull());
    w.window.show();
    w.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w.window));

    // The window's own control has the focus first; Tab leads to the close button, Space presses
    // it.
    w.field->setFocus();
    QTest::keyClick(w.field, Qt::Key_Tab);
    ASSERT_TRUE(close->hasFocus());
    QTest::keyClick(close, Qt::Key_Space);
    EXPECT_EQ(closes.count(), 1);
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_EQ(closes.count(), 2);
    // Only the owner decides what closing means.
    EXPECT_TRUE(w.window.isVisible());
}

TEST(TitleStrip, DraggingItByItsTitleMovesTheWindow) {
    StripWindow w;
    w.window.move(100, 100);
    w.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    const QPoint start = w.window.pos();
    auto* title = w.strip->findChild<QLabel*>();
    ASSERT_NE(title, nullptr);

    // Grabbed by the title, the press goes on to the strip.
    const QPoint grab = title->rect().center();
    QTest::mousePress(title, Qt::LeftButton, {}, grab);
    QTest::mouseMove(title, grab + QPoint(30, 20));
    QTest::mouseRelease(title, Qt::LeftButton, {}, grab + QPoint(30, 20));
    EXPECT_EQ(w.window.pos(), start + QPoint(30, 20));
}

}  // namespace
}  // namespace veltrimora
