// The panel at its edges: many phones scroll inside a window no taller than the screen while the
// rows above the list and the controls below it stay in view; Tab and a screen reader follow the
// screen from top to bottom; the first focus never lands on a control whose Space changes a
// setting; Enter presses the focused button; the focus of a removed phone's 外す goes on to the
// next phone's.

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include "VeltrimoraHub/device_row.hpp"
#include "VeltrimoraHub/menu_content_view.hpp"
#include "VeltrimoraHub/scrolling_list.hpp"
#include "VeltrimoraHub/switch_toggle.hpp"
#include "VeltrimoraHub/tests/view_test_support.hpp"
#include "VeltrimoraHub/tray_popup.hpp"

namespace veltrimora::testing {
namespace {

// Fifteen phones with names of about 40 characters, Japanese and Latin by turns.
HubController::DeviceList manyPhones(int count) {
    HubController::DeviceList phones;
    for (int n = 1; n <= count; ++n) {
        const std::string name =
            n % 2 == 1
                ? "第 " + std::to_string(n) + " 開発部の共有 iPhone 15 Pro（検証用・持ち出し禁止）"
                : "Kenji Takahashi's iPhone 13 mini, desk " + std::to_string(n);
        char id[33];
        std::snprintf(id, sizeof id, "%032x", n);
        phones.push_back(phone(name, id));
    }
    return phones;
}

// What a user reads a control as: its accessible name, and for a phone's 外す the phone's name.
QString reading(QWidget* widget) {
    if (widget == nullptr) return QStringLiteral("(none)");
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    QString name = accessible != nullptr ? accessible->text(QAccessible::Name) : QString();
    for (QWidget* up = widget->parentWidget(); up != nullptr; up = up->parentWidget()) {
        if (auto* row = qobject_cast<DeviceRow*>(up))
            return name + QLatin1Char(':') + row->accessibleName();
    }
    return name;
}

class PanelEdges : public ViewTest {
  public:
    void openIn(TrayPopup::Kind kind, const HubController::DeviceList& phones) {
        startWithoutRuntime();
        apply([&](HubController::Published& s) {
            s.hubId = "0123456789abcdef0123456789abcdef";
            s.devices = phones;
        });
        content = new MenuContentView(
            *hub, MenuContentView::Actions{[this] { ++guideOpened; }, [this] { ++quitAsked; }, {}});
        window = std::make_unique<TrayPopup>(content, kind);
        window->setFirstFocus([this] { return content->firstFocus(); });
        window->present();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        QApplication::processEvents();
    }

    QWidget* control(const char* text) { return button(window.get(), q(text)); }

    ScrollingList* list() { return window->findChild<ScrollingList*>(); }

    // Whether the widget lies inside the window (below its edge it would be out of reach).
    bool insideWindow(QWidget* widget) {
        const QRect area(widget->mapTo(window.get(), QPoint(0, 0)), widget->size());
        return window->rect().contains(area);
    }

    std::unique_ptr<TrayPopup> window;
    MenuContentView* content = nullptr;
    int guideOpened = 0;
    int quitAsked = 0;
};

struct KindCase {
    const char* name;
    TrayPopup::Kind kind;
};

class ManyPhones : public PanelEdges, public ::testing::WithParamInterface<KindCase> {};

TEST_P(ManyPhones, ScrollInsideAWindowNoTallerThanTheScreen) {
    openIn(GetParam().kind, manyPhones(15));
    const QRect screen = window->screen()->availableGeometry();
    EXPECT_LE(window->height(), screen.height());
    // The list scrolls, and the controls around it are whole and inside the window.
    ASSERT_NE(list(), nullptr);
    EXPECT_GT(list()->verticalScrollBar()->maximum(), 0);
    for (const char* text : {MenuContentView::copyHubIdHelp, MenuContentView::connectLabel,
                             MenuContentView::loginItemLabel, MenuContentView::guideLabel,
                             MenuContentView::quitLabel}) {
        QWidget* shown = control(text);
        ASSERT_NE(shown, nullptr) << text;
        EXPECT_TRUE(insideWindow(shown)) << text;
        EXPECT_GE(shown->height(), qMin(shown->sizeHint().height(), shown->maximumHeight()))
            << text;
    }
    EXPECT_TRUE(insideWindow(list()));
    // Every phone's 外す can be scrolled to, the last one too.
    const QList<DeviceRow*> rows = window->findChildren<DeviceRow*>();
    ASSERT_EQ(rows.size(), 15);
    list()->ensureWidgetVisible(rows.back()->removeButton());
    const QRect last(rows.back()->removeButton()->mapTo(list()->viewport(), QPoint(0, 0)),
                     rows.back()->removeButton()->size());
    EXPECT_TRUE(list()->viewport()->rect().contains(last));
}

TEST_P(ManyPhones, AFewLookAsEver) {
    openIn(GetParam().kind, manyPhones(2));
    EXPECT_EQ(list()->verticalScrollBar()->maximum(), 0);
    EXPECT_FALSE(list()->verticalScrollBar()->isVisible());
    // As tall as everything in it wants.
    EXPECT_EQ(content->height(), content->layout()->totalHeightForWidth(content->width()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ManyPhones,
                         ::testing::Values(KindCase{"besideIcon", TrayPopup::Kind::besideIcon},
                                           KindCase{"ownWindow", TrayPopup::Kind::ownWindow},
                                           KindCase{"ownWindowWithStrip",
                                                    TrayPopup::Kind::ownWindowWithStrip}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HeightCase {
    const char* name;
    int wanted;
    int available;
    int frame;
    int expected;
};

class FittedHeight : public ::testing::TestWithParam<HeightCase> {};

TEST_P(FittedHeight, NeverPastTheScreen) {
    const HeightCase& c = GetParam();
    EXPECT_EQ(TrayPopup::fittedHeight(c.wanted, c.available, c.frame), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Heights, FittedHeight,
                         ::testing::Values(HeightCase{"fits", 458, 768, 0, 458},
                                           HeightCase{"tooTall", 926, 768, 0, 768},
                                           HeightCase{"tooTallUnderATitleBar", 926, 740, 28, 712},
                                           HeightCase{"noScreen", 926, 0, 0, 926}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PanelEdges, TabFollowsTheScreenFromTopToBottom) {
    openIn(TrayPopup::Kind::ownWindow, manyPhones(3));
    QStringList order{reading(QApplication::focusWidget())};
    for (int press = 0; press < 7; ++press) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << reading(QApplication::focusWidget());
    }
    const auto phone = [](int n) {
        return q(DeviceRow::removeLabel) + QLatin1Char(':') +
               QString::fromStdString(manyPhones(3).at(n).name);
    };
    EXPECT_EQ(order,
              QStringList({q(MenuContentView::copyHubIdHelp), q(MenuContentView::connectLabel),
                           phone(0), phone(1), phone(2), q(MenuContentView::loginItemLabel),
                           q(MenuContentView::guideLabel), q(MenuContentView::quitLabel)}))
        << order.join(QStringLiteral(" → ")).toStdString();
}

// A screen reader reads the window's elements in the same order, each once.
TEST_F(PanelEdges, AScreenReaderReadsTopToBottomEachNameOnce) {
    openIn(TrayPopup::Kind::ownWindow, manyPhones(2));
    QStringList names;
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
        const QString name = node->text(QAccessible::Name);
        if (!name.isEmpty()) names << name;
        // Nothing says its name twice, and no line between sections is an element.
        if (!name.isEmpty()) {
            EXPECT_NE(node->text(QAccessible::Description), name) << name.toStdString();
        }
        // A line between sections would be an unnamed frame.
        if (node->role() == QAccessible::Border) {
            EXPECT_FALSE(name.isEmpty()) << node->object()->metaObject()->className();
        }
        for (int i = 0; i < node->childCount(); ++i)
            walk(node->child(i));
    };
    QAccessibleInterface* top = QAccessible::queryAccessibleInterface(window.get());
    for (int i = 0; i < top->childCount(); ++i)
        walk(top->child(i));
    const QStringList expected = {q(MenuContentView::title),
                                  q(MenuContentView::hubIdLabel),
                                  q("0123456789abcdef0123456789abcdef"),
                                  q(MenuContentView::copyHubIdHelp),
                                  q(MenuContentView::connectLabel),
                                  q(MenuContentView::devicesHeading),
                                  QString::fromStdString(manyPhones(2).at(0).name),
                                  QString::fromStdString(manyPhones(2).at(1).name),
                                  q(MenuContentView::loginItemLabel),
                                  q(MenuContentView::guideLabel),
                                  q(MenuContentView::quitLabel)};
    qsizetype at = -1;
    for (const QString& name : expected) {
        const qsizetype found = names.indexOf(name, at + 1);
        EXPECT_GT(found, at) << name.toStdString() << " in "
                             << names.join(QStringLiteral(" | ")).toStdString();
        if (found > at) at = found;
    }
}

// The first focus is on an icon button whose style draws no focus mark: it draws its own.
TEST_F(PanelEdges, TheIconButtonWithTheFirstFocusShowsIt) {
    openIn(TrayPopup::Kind::ownWindow, manyPhones(1));
    QWidget* copy = control(MenuContentView::copyHubIdHelp);
    ASSERT_EQ(QApplication::focusWidget(), copy);
    const QImage focused = copy->grab().toImage();
    control(MenuContentView::connectLabel)->setFocus();
    ASSERT_FALSE(copy->hasFocus());
    EXPECT_NE(copy->grab().toImage(), focused);
}

struct FirstFocusCase {
    const char* name;
    std::function<void(HubController::Published&)> state;
    const char* expected;
};

class FirstFocus : public PanelEdges, public ::testing::WithParamInterface<FirstFocusCase> {};

TEST_P(FirstFocus, IsNeverASettingNorAPhone) {
    openIn(TrayPopup::Kind::ownWindow, manyPhones(2));
    apply(GetParam().state);
    window->hide();
    window->present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QApplication::processEvents();
    // What the window gives the focus to (the offscreen platform is slow to say which window is
    // active again).
    EXPECT_EQ(reading(window->focusWidget()), q(GetParam().expected));
    // Once moved on, the window brought back starts from the top again.
    QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
    EXPECT_NE(reading(window->focusWidget()), q(GetParam().expected));
    window->present();
    QApplication::processEvents();
    EXPECT_EQ(reading(window->focusWidget()), q(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    States, FirstFocus,
    ::testing::Values(FirstFocusCase{"withAHubId", [](HubController::Published&) {},
                                     MenuContentView::copyHubIdHelp},
                      // Nothing above the phones can be used while the key is awaited.
                      FirstFocusCase{"withoutAHubId",
                                     [](HubController::Published& s) { s.hubId.clear(); },
                                     MenuContentView::guideLabel}),
    [](const auto& info) { return std::string(info.param.name); });

struct EnterCase {
    const char* name;
    const char* control;
    int guideOpened;
    int quitAsked;
};

class EnterPresses : public PanelEdges, public ::testing::WithParamInterface<EnterCase> {};

TEST_P(EnterPresses, TheFocusedButtonAsSpaceDoes) {
    openIn(TrayPopup::Kind::ownWindow, manyPhones(1));
    QWidget* focused = control(GetParam().control);
    ASSERT_NE(focused, nullptr);
    focused->setFocus();
    QTest::keyClick(focused, Qt::Key_Return);
    EXPECT_TRUE(waitFor([&] { return guideOpened + quitAsked > 0; }));
    EXPECT_EQ(guideOpened, GetParam().guideOpened);
    EXPECT_EQ(quitAsked, GetParam().quitAsked);
}

INSTANTIATE_TEST_SUITE_P(Buttons, EnterPresses,
                         ::testing::Values(EnterCase{"guide", MenuContentView::guideLabel, 1, 0},
                                           EnterCase{"quit", MenuContentView::quitLabel, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RemovalCase {
    const char* name;
    int phones;
    int removed;       // which phone's 外す gets Enter
    int focusedAfter;  // the phone whose 外す has the focus then, by its place before; -1: the list
};

class RemovalFocus : public PanelEdges, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(RemovalFocus, GoesToTheNextPhone) {
    const RemovalCase& c = GetParam();
    startWithRuntime();
    const HubController::DeviceList phones = manyPhones(c.phones);
    for (const PairedDevice& device : phones)
        hub->runtime()->devices->add(device);
    ASSERT_TRUE(waitFor([&] { return hub->devices().size() == phones.size(); }));
    content = new MenuContentView(*hub, MenuContentView::Actions{});
    window = std::make_unique<TrayPopup>(content, TrayPopup::Kind::ownWindow);
    window->present();
    QApplication::processEvents();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));

    QList<DeviceRow*> rows = window->findChildren<DeviceRow*>();
    ASSERT_EQ(rows.size(), c.phones);
    QPushButton* pressed = rows.at(c.removed)->removeButton();
    pressed->setFocus();
    QTest::keyClick(pressed, Qt::Key_Enter);
    ASSERT_TRUE(waitFor([&] { return hub->devices().size() == phones.size() - 1; }));
    QApplication::processEvents();
    if (c.focusedAfter < 0) {
        EXPECT_EQ(QApplication::focusWidget(), list())
            << reading(QApplication::focusWidget()).toStdString();
        EXPECT_EQ(reading(QApplication::focusWidget()), q(MenuContentView::devicesHeading));
        // Where the focus is shows on the empty list too.
        const QImage focused = list()->grab().toImage();
        control(MenuContentView::guideLabel)->setFocus();
        EXPECT_NE(list()->grab().toImage(), focused);
    } else {
        EXPECT_EQ(reading(QApplication::focusWidget()),
                  q(DeviceRow::removeLabel) + QLatin1Char(':') +
                      QString::fromStdString(phones.at(c.focusedAfter).name));
    }
}

INSTANTIATE_TEST_SUITE_P(Places, RemovalFocus,
                         ::testing::Values(RemovalCase{"middle", 3, 1, 2},
                                           RemovalCase{"first", 3, 0, 1},
                                           RemovalCase{"last", 3, 2, 1},
                                           RemovalCase{"only", 1, 0, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrimora::testing
