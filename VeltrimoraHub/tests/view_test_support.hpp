#pragma once

// Pieces of the view tests: a controller on a loopback runtime (or on none) in temporary user
// folders, and finders for the controls a user would press.

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QWidget>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "VeltrimoraHub/elided_label.hpp"
#include "VeltrimoraHub/hub_controller.hpp"
#include "VeltrimoraHub/hub_controller_testing.hpp"
#include "VeltrimoraHub/tests/controller_test_support.hpp"
#include "VeltrimoraHub/wrapped_label.hpp"
#include "kit/hub/tests/temp_folder.hpp"

namespace veltrimora::testing {

inline QString q(const char* text) {
    return QString::fromUtf8(text);
}

inline QString clipboardText() {
    return QGuiApplication::clipboard()->text();
}

// The one visible button under `root` that shows `text` (or has it as its accessible name).
inline QAbstractButton* button(QWidget* root, const QString& text) {
    QAbstractButton* found = nullptr;
    for (QAbstractButton* candidate : root->findChildren<QAbstractButton*>()) {
        if (candidate->text() != text && candidate->accessibleName() != text) continue;
        if (!candidate->isVisibleTo(root)) continue;
        EXPECT_EQ(found, nullptr) << "two buttons show " << text.toStdString();
        found = candidate;
    }
    return found;
}

// Whether a label under `root` shows `text` and would be seen with its window.
inline bool showsText(QWidget* root, const QString& text) {
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(root)) continue;
        QString whole = label->text();
        if (auto* wrapped = qobject_cast<WrappedLabel*>(label)) whole = wrapped->fullText();
        if (auto* elided = qobject_cast<ElidedLabel*>(label)) whole = elided->fullText();
        if (whole == text) return true;
    }
    return false;
}

inline PairedDevice phone(const std::string& name, const std::string& devId) {
    PairedDevice device;
    device.name = name;
    device.devId = devId;
    device.devPub = "devPub-" + devId;
    device.pairedAt = 1700000000;
    return device;
}

// A controller with its user's folders, login item and (optionally) hub side of its own.
class ViewTest : public ::testing::Test {
  public:
    // On a runtime on loopback: the LAN server on a free port, no relay, no hub program unless
    // one is given.
    void startWithRuntime(std::shared_ptr<HubProcess> process = nullptr) {
        make(runtimeMaker({.devicesFile = temp.path() / "devices.json",
                           .config = nullptr,
                           .hubProcess = std::move(process),
                           .pushPort = std::nullopt}));
        ASSERT_TRUE(hub->runtime());
        ASSERT_FALSE(hub->hubId().isEmpty());
    }
    // Without a hub side: every published field is the test's to set.
    void startWithoutRuntime() {
        make([] { return std::shared_ptr<HubRuntime>(); });
    }

    void make(HubController::RuntimeMaker maker) {
        HubController::Options options = testOptions(std::move(maker), loginItem, folders);
        options.folders = [this] { return userFolders; };
        hub = std::make_unique<HubController>(std::move(options));
    }

    void apply(const std::function<void(HubController::Published&)>& change) {
        HubController::Published state = hub->published();
        change(state);
        HubControllerTesting::apply(*hub, state);
        // Widgets added to a shown window appear with the next turn of the event loop.
        QCoreApplication::processEvents();
    }

    TemporaryUserFolders folders;
    TempFolder temp;
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    std::vector<FolderAccess::Folder> userFolders;
    std::unique_ptr<HubController> hub;
};

}  // namespace veltrimora::testing
