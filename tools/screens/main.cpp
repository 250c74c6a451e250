// Draws the tray panel, the guide window and the tray icon in typical states to PNG files, without
// a display (QT_QPA_PLATFORM=offscreen) and without touching the user's files: the controller runs
// with no hub runtime in a throw-away home, and each state is put into it directly.
//
//   screens OUTPUT_FOLDER

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QPalette>
#include <QScrollArea>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VeltrimoraHub/gray_image.hpp"
#include "VeltrimoraHub/hub_controller.hpp"
#include "VeltrimoraHub/hub_controller_testing.hpp"
#include "VeltrimoraHub/menu_bar_icon.hpp"
#include "VeltrimoraHub/menu_content_view.hpp"
#include "VeltrimoraHub/tray_popup.hpp"
#include "VeltrimoraHub/welcome_view.hpp"
#include "e2e/pairing_payload.hpp"
#include "kit/api/secret_store.hpp"
#include "kit/app/qr_code_renderer.hpp"
#include "kit/reach/relay_proxy_problem.hpp"
#include "kit/support/user_settings.hpp"

namespace veltrimora {
namespace {

using namespace std::chrono_literals;
using Clock = HubController::Clock;

class ScreenshotLoginItem final : public LoginItemBackend {
  public:
    LoginItemStatus status() const override { return LoginItemStatus::enabled; }
    void registerItem() override {}
    void unregisterItem() override {}
};

PairedDevice device(std::string name, std::string devId, double pairedAt,
                    std::optional<std::string> token) {
    PairedDevice result;
    result.name = std::move(name);
    result.devId = std::move(devId);
    result.devPub = std::string(43, 'A');
    result.pairedAt = pairedAt;
    result.token = std::move(token);
    return result;
}

HubController::Pairing offer(Clock::time_point now) {
    PairingPayload payload;
    payload.code = "048213";
    payload.hubPublicKey = Bytes(32, 0x5a);
    payload.urls = {"http://192.168.10.24:47900", "http://my-desktop.local:47900",
                    "https://relay.veltrimora.jp/h/3f9a0c1d5e7b2a4468d0c9e1f2a3b4c5"};
    HubController::Pairing pairing;
    pairing.code = QString::fromStdString(payload.code);
    // Nine minutes and a bit left, as a few seconds after opening the offer.
    pairing.expiresAt = now + 545s + 700ms;
    pairing.text = QString::fromStdString(payload.link());
    for (const std::string& url : payload.urls)
        pairing.urls << QString::fromStdString(url);
    if (auto image = QRCodeRenderer::render(payload.link(), "M", 6))
        pairing.qr = GrayImages::toQImage(*image);
    return pairing;
}

// The state every picture starts from: a hub that runs and listens, with two phones.
HubController::Published running(Clock::time_point now) {
    HubController::Published state;
    state.hubId = QStringLiteral("3f9a0c1d5e7b2a4468d0c9e1f2a3b4c5");
    state.listening = true;
    state.statusText = HubController::listeningText(47900);
    state.devices = {
        device("Aya の iPhone", "8c41d2e07b3f9a6512c4e8d0f1a2b3c4",
               std::chrono::duration<double>((now - 26h).time_since_epoch()).count(), "apns"),
        device("仕事用 iPhone 15", "e2d94b1a0c7f5e3861d2c4b6a8f0e1d3",
               std::chrono::duration<double>((now - 240h).time_since_epoch()).count(),
               std::nullopt)};
    state.relayPhase = RelayClient::Phase::connected();
    state.hubPhase = HubProcess::Phase::running(4242);
    state.pushListening = true;
    state.loginItemOn = true;
    return state;
}

// Fifteen phones with names of about 40 characters, Japanese and Latin by turns: more than the
// screen has room for, so that the panel stops at the screen's height and its list scrolls.
HubController::DeviceList manyPhones(Clock::time_point now) {
    HubController::DeviceList phones;
    for (int n = 1; n <= 15; ++n) {
        const std::string name =
            n % 2 == 1
                ? "第 " + std::to_string(n) + " 開発部の共有 iPhone 15 Pro（検証用・持ち出し禁止）"
                : "Kenji Takahashi's iPhone 13 mini, desk " + std::to_string(n);
        char id[33];
        std::snprintf(id, sizeof id, "%02x%030d", n * 7, n);
        phones.push_back(device(
            name, id, std::chrono::duration<double>((now - n * 20h).time_since_epoch()).count(),
            n % 3 == 0 ? std::optional<std::string>("apns") : std::nullopt));
    }
    return phones;
}

// A dark desktop theme, as the Fusion style draws one.
QPalette darkPalette() {
    QPalette palette;
    const QColor window(45, 45, 48), base(32, 32, 34), text(230, 230, 230);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(60, 60, 64));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Highlight, QColor(53, 132, 228));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(130, 130, 130));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(130, 130, 130));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(130, 130, 130));
    return palette;
}

struct Picture {
    std::string file;
    std::function<void(HubController::Published&, Clock::time_point)> state;
};

bool save(const QImage& image, const QString& path) {
    if (image.isNull() || !image.save(path)) {
        std::fprintf(stderr, "screens: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

bool save(QWidget& widget, const QString& path) {
    QApplication::processEvents();
    return save(widget.grab().toImage(), path);
}

bool drawPanel(HubController& hub, const QString& path) {
    // The window owns the panel.
    TrayPopup popup(new MenuContentView(hub, MenuContentView::Actions{}));
    popup.popUp(QRect(100, 0, 24, 24));
    QApplication::processEvents();
    return save(popup, path);
}

// The panel in a window of its own, as it stands in for the tray where the desktop has none; in
// its Wayland form, whose title strip is ours (on X11 the desktop draws the title bar). `active`:
// as the window that has the keyboard, with its first focus.
bool drawPanelWindow(HubController& hub, const QString& path, bool active = false) {
    auto* content = new MenuContentView(hub, MenuContentView::Actions{});
    TrayPopup window(content, TrayPopup::standInFor(QStringLiteral("wayland")));
    window.setFirstFocus([content] { return content->firstFocus(); });
    window.present();
    QApplication::processEvents();
    if (active) {
        window.activateWindow();
        const QDeadlineTimer patience(1000);
        while (!window.isActiveWindow() && !patience.hasExpired())
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        content->firstFocus()->setFocus();
    }
    return save(window, path);
}

bool drawWelcome(HubController& hub, const QString& path, bool standsInForTray = false) {
    WelcomeView view(hub, {}, {});
    view.setStandsInForTray(standsInForTray);
    view.resize(view.contentSize());
    view.show();
    QApplication::processEvents();
    view.resize(view.contentSize());
    return save(view, path);
}

// The tray icon in both states on panels of the usual light and dark colours, at the size trays
// draw it and twice that.
bool drawTrayIcons(const QString& path) {
    const std::vector<QColor> panels = {QColor(0xf6, 0xf5, 0xf4), QColor(0xde, 0xdd, 0xda),
                                        QColor(0x3d, 0x3d, 0x3d), QColor(0x00, 0x00, 0x00)};
    constexpr int cell = 56;
    QImage image(cell * 4, cell * int(panels.size()), QImage::Format_ARGB32);
    QPainter painter(&image);
    for (int row = 0; row < int(panels.size()); ++row) {
        painter.fillRect(0, row * cell, image.width(), cell, panels[row]);
        int x = 6;
        for (int size : {22, 44}) {
            for (bool listening : {true, false}) {
                painter.drawPixmap(x, row * cell + (cell - size) / 2,
                                   MenuBarIcon::icon(listening).pixmap(size, size));
                x += size + 10;
            }
        }
    }
    painter.end();
    return save(image, path);
}

// The application's icon as menus and launchers draw it, from 16 pixels up, on light and dark
// backgrounds.
bool drawApplicationIcon(const QString& path) {
    QSvgRenderer icon(QStringLiteral(VELTRIMORA_APPLICATION_ICON));
    if (!icon.isValid()) {
        std::fprintf(stderr, "screens: cannot read %s\n", VELTRIMORA_APPLICATION_ICON);
        return false;
    }
    const std::vector<int> sizes = {16, 24, 32, 48, 64, 256};
    const std::vector<QColor> backgrounds = {QColor(0xf6, 0xf5, 0xf4), QColor(0x24, 0x24, 0x24)};
    constexpr int gap = 12;
    int width = gap;
    for (int size : sizes)
        width += size + gap;
    const int rowHeight = sizes.back() + 2 * gap;
    QImage image(width, rowHeight * int(backgrounds.size()), QImage::Format_ARGB32);
    QPainter painter(&image);
    for (int row = 0; row < int(backgrounds.size()); ++row) {
        painter.fillRect(0, row * rowHeight, width, rowHeight, backgrounds[row]);
        int x = gap;
        for (int size : sizes) {
            // Drawn at its size, as an icon theme's renderer does, not scaled down afterwards.
            QImage drawn(size, size, QImage::Format_ARGB32_Premultiplied);
            drawn.fill(Qt::transparent);
            QPainter iconPainter(&drawn);
            icon.render(&iconPainter);
            iconPainter.end();
            painter.drawImage(x, row * rowHeight + (rowHeight - size) / 2, drawn);
            x += size + gap;
        }
    }
    painter.end();
    return save(image, path);
}

int run(const QString& folder) {
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "screens: cannot make %s\n", qPrintable(folder));
        return 1;
    }
    // A Japanese desktop: its usual font and its date format.
    if (QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK JP"))) {
        QApplication::setFont(QFont(QStringLiteral("Noto Sans CJK JP"), 10));
    }
    QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));

    QTemporaryDir home;
    if (!home.isValid()) return 1;
    qputenv("XDG_DATA_HOME", QDir(home.path()).filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", QDir(home.path()).filePath(QStringLiteral("config")).toUtf8());

    HubController::Options options;
    options.makeRuntime = [] { return std::shared_ptr<HubRuntime>(); };
    options.loginItemBackend = std::make_shared<ScreenshotLoginItem>();
    options.settings = std::make_shared<UserSettings>(
        std::filesystem::path(home.path().toStdString()) / "settings.json");
    options.autoRegisterAllowed = false;
    options.folders = [] { return std::vector<FolderAccess::Folder>(); };
    options.fileInterval = std::chrono::hours(1);
    // The pictures show the states they set, never a key still on its way.
    options.makeOnWorker = false;
    HubController hub(options);

    const Clock::time_point now = Clock::now();
    const HubProcess::ExitInfo crash{
        1, false, HubProcess::ExitInfo::Reason::crashed(),
        "Traceback (most recent call last):\n"
        "  File \"/usr/share/veltrimora/vorno_hub.py\", line 412, in <module>\n"
        "    main()\n"
        "ModuleNotFoundError: No module named 'aiohttp'"};

    const std::vector<Picture> panels = {
        {"panel-running.png", [](auto&, auto) {}},
        {"panel-relay-waiting.png",
         [](HubController::Published& s, Clock::time_point t) {
             s.relayPhase = RelayClient::Phase::waiting(t + 37s, false);
             s.devices.resize(1);
         }},
        {"panel-relay-proxy.png",
         [](HubController::Published& s, Clock::time_point t) {
             s.relayPhase = RelayClient::Phase::waiting(t + 8s, false);
             s.relayProxyNote = QString::fromStdString(
                 RelayProxyProblem::httpRefused("proxy.example.jp:3128", 407,
                                                "Proxy Authentication Required")
                     .message);
             s.devices.resize(1);
         }},
        {"panel-hub-gave-up.png",
         [&crash](HubController::Published& s, Clock::time_point t) {
             s.hubPhase = HubProcess::Phase::gaveUp(crash, t + 245s);
             s.relayPhase = RelayClient::Phase::waiting(t + 300s, true);
             s.errors.set(ErrorBoard::Slot::push,
                          ErrorBoard::pushText("ほかのアプリがこのポートを使っています"));
         }},
        {"panel-pairing.png",
         [](HubController::Published& s, Clock::time_point t) {
             s.pairing = offer(t);
             s.notice = QString::fromUtf8(HubController::linkCopiedNotice);
         }},
        {"panel-no-hub-key.png",
         [](HubController::Published& s, Clock::time_point) {
             s = HubController::Published();
             s.statusText = QString::fromUtf8(HubController::cannotStartText);
             s.errors.set(ErrorBoard::Slot::identity,
                          ErrorBoard::identityText(
                              KeychainError(KeychainError::notAvailable).description()));
         }},
        // A keyring that is there but locked, and a hub program whose Python is broken: the
        // longest texts of the panel, with a path and brackets to break around.
        {"panel-keyring-locked.png",
         [](HubController::Published& s, Clock::time_point) {
             s = HubController::Published();
             s.statusText = QString::fromUtf8(HubController::cannotStartText);
             s.hubPhase = HubProcess::Phase::failed(
                 "Python（/usr/bin/python3）が動きません（終了コード 1）: "
                 "/usr/bin/python3: error while loading shared libraries: libpython3.11.so.1.0");
             s.errors.set(ErrorBoard::Slot::identity,
                          ErrorBoard::identityText(
                              KeychainError(KeychainError::interactionNotAllowed).description()));
         }},
        {"panel-key-in-file.png",
         [](HubController::Published& s, Clock::time_point) {
             s.keyFileNote = HubController::keyFileText(
                 "/home/aya/.local/share/jp.pildu.veltrimora.mac/hub_identity_key");
         }},
        // A keyring service without a login keyring, and no one to choose its password.
        {"panel-key-in-file-no-login-keyring.png",
         [](HubController::Published& s, Clock::time_point) {
             s.keyFileNote = HubController::keyFileText(
                 "/home/aya/.local/share/jp.pildu.veltrimora.mac/hub_identity_key", true);
         }},
    };
    for (const Picture& picture : panels) {
        HubController::Published state = running(now);
        picture.state(state, now);
        HubControllerTesting::apply(hub, state);
        if (!drawPanel(hub, QDir(folder).filePath(QString::fromStdString(picture.file)))) return 1;
    }

    // The same panel on a dark theme.
    {
        const QPalette light = QApplication::palette();
        QApplication::setPalette(darkPalette());
        HubController::Published state = running(now);
        state.relayPhase = RelayClient::Phase::waiting(now + 37s, false);
        HubControllerTesting::apply(hub, state);
        const bool saved = drawPanel(hub, QDir(folder).filePath(QStringLiteral("panel-dark.png")));
        QApplication::setPalette(light);
        if (!saved) return 1;
    }

    // Fifteen phones: beside the tray icon, and in the panel's own window on a light and a dark
    // theme, each as tall as the screen allows.
    {
        HubController::Published state = running(now);
        state.devices = manyPhones(now);
        HubControllerTesting::apply(hub, state);
        if (!drawPanel(hub, QDir(folder).filePath(QStringLiteral("panel-15-phones.png")))) return 1;
        if (!drawPanelWindow(
                hub, QDir(folder).filePath(QStringLiteral("panel-window-15-phones.png")), true))
            return 1;
        const QPalette light = QApplication::palette();
        QApplication::setPalette(darkPalette());
        const bool saved = drawPanelWindow(
            hub, QDir(folder).filePath(QStringLiteral("panel-window-15-phones-dark.png")), true);
        QApplication::setPalette(light);
        if (!saved) return 1;
    }

    // Without a tray: the panel's own window with two phones, on a light and a dark theme.
    {
        HubControllerTesting::apply(hub, running(now));
        if (!drawPanelWindow(hub, QDir(folder).filePath(QStringLiteral("panel-window.png"))))
            return 1;
        const QPalette light = QApplication::palette();
        QApplication::setPalette(darkPalette());
        const bool saved =
            drawPanelWindow(hub, QDir(folder).filePath(QStringLiteral("panel-window-dark.png")));
        QApplication::setPalette(light);
        if (!saved) return 1;
    }

    if (!drawTrayIcons(QDir(folder).filePath(QStringLiteral("tray-icons.png")))) return 1;
    if (!drawApplicationIcon(QDir(folder).filePath(QStringLiteral("application-icon.png"))))
        return 1;

    const std::vector<Picture> welcomes = {
        {"welcome.png",
         [](HubController::Published& s, Clock::time_point) {
             s.folderStatus = {{QStringLiteral("デスクトップ"), FolderAccess::Result::readable},
                               {QStringLiteral("ドキュメント"), FolderAccess::Result::denied},
                               {QStringLiteral("ダウンロード"), FolderAccess::Result::missing}};
         }},
        {"welcome-pairing.png",
         [](HubController::Published& s, Clock::time_point t) { s.pairing = offer(t); }},
    };
    for (const Picture& picture : welcomes) {
        HubController::Published state = running(now);
        picture.state(state, now);
        HubControllerTesting::apply(hub, state);
        if (!drawWelcome(hub, QDir(folder).filePath(QString::fromStdString(picture.file))))
            return 1;
    }

    // On a desktop without a tray the guide says so, and offers quit beside close.
    HubControllerTesting::apply(hub, running(now));
    if (!drawWelcome(hub, QDir(folder).filePath(QStringLiteral("welcome-no-tray.png")), true))
        return 1;
    return 0;
}

}  // namespace
}  // namespace veltrimora

namespace {

// Without a display there is no window to raise or resize by hand; the platform says so for
// every picture, which is only noise here.
void quietPlatformNotes(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QStringLiteral("This plugin does not support"))) return;
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

}  // namespace

int main(int argc, char** argv) {
    // A screen of 1024 x 768, the smallest usual one, which fifteen phones overflow.
    QTemporaryDir screens;
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if ((platform.isEmpty() || platform == "offscreen") && screens.isValid()) {
        const QString config = QDir(screens.path()).filePath(QStringLiteral("screens.json"));
        QFile file(config);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(R"({"screens": [{"name": "screen", "x": 0, "y": 0, "width": 1024,
                           "height": 768, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
            file.close();
            qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + config.toLocal8Bit());
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(quietPlatformNotes);
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: screens OUTPUT_FOLDER\n");
        return 2;
    }
    return veltrimora::run(QString::fromLocal8Bit(argv[1]));
}
