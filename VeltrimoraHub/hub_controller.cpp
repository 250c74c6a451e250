/*
 * Holds the hub's published state on the GUI thread and joins it to a runtime that reports from
 * threads of its own. A launch makes the runtime, on a worker thread if the options say so;
 * finishLaunch then either attaches the callbacks and starts it, or shows the error and, for
 * keyring trouble that may pass, keeps trying. Reports come back through post() and end in setters
 * that emit on a real change. A timer writes the state to files and picks up pairing requests from
 * the same folder. At quit the runtime is detached, then stopped, and the final state is written
 * last.
 */
#include "VeltrimoraHub/hub_controller.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include <QClipboard>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include "VeltrimoraHub/application_info.hpp"
#include "VeltrimoraHub/gray_image.hpp"
#include "VeltrimoraHub/hub_controller_testing.hpp"
#include "kit/api/e2e_service.hpp"
#include "kit/api/file_secret_store.hpp"
#include "kit/api/hub_identity.hpp"
#include "kit/api/pairing_code_box.hpp"
#include "kit/app/autostart_login_item.hpp"
#include "kit/app/qr_code_renderer.hpp"
#include "kit/app/state_files.hpp"
#include "kit/reach/application_bundle.hpp"
#include "kit/reach/hub_runtime.hpp"
#include "kit/support/private_file.hpp"
#include "kit/support/user_settings.hpp"
#include "kit/support/xdg_paths.hpp"

namespace veltrimora {
namespace {

namespace fs = std::filesystem;

// Runs `apply` with the controller on the GUI thread, later, unless the controller is gone by
// then. Called from the runtime's threads: nothing here touches the controller itself.
template <typename Apply>
void post(QPointer<HubController> hub, Apply apply) {
    // The call is queued on the application object, since the controller may be gone; the QPointer
    // is tested when the call runs, on the GUI thread. Without an application the report is
    // dropped.
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return;
    QMetaObject::invokeMethod(
        application,
        [hub = std::move(hub), apply = std::move(apply)]() mutable {
            if (hub) apply(*hub);
        },
        Qt::QueuedConnection);
}

// Tells whether the value differed, which decides if a setter emits. The field is assigned before
// that, so a slot reading the state already finds the new value.
template <typename T>
bool change(T& field, const T& value) {
    if (field == value) return false;
    field = value;
    return true;
}

QString fromUtf8(const std::string& text) {
    // The length is passed along, so a zero byte inside the text does not end it early.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string toUtf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// The text after "ハブの鍵を鍵束から読めませんでした: ": the keyring's own description, or the
// name of what was wrong with the stored key.
std::string keyErrorDescription(const std::exception& error) {
    // A kind other than corruptKey comes out as verifyFailed, so a kind added to the enum needs a
    // case here to get a name of its own.
    if (const auto* identity = dynamic_cast<const HubIdentityError*>(&error)) {
        return identity->kind() == HubIdentityError::Case::corruptKey ? "corruptKey"
                                                                      : "verifyFailed";
    }
    return error.what();
}

bool beginsWith(const HubController::OptionalText& text, const char* prefix) {
    return text && text->startsWith(QString::fromUtf8(prefix));
}

}  // namespace

// ---- Texts -----------------------------------------------------------------------------------

QString HubController::listeningText(std::uint16_t port) {
    return QStringLiteral("同じ Wi-Fi で待っています（ポート %1）").arg(port);
}

QString HubController::retryingText(std::uint16_t port) {
    return QStringLiteral("待ち受けできません（ポート %1）。間をあけて自動でやり直します")
        .arg(port);
}

QString HubController::startingListenerText(std::uint16_t port) {
    return QStringLiteral("待ち受けを始めています（ポート %1）").arg(port);
}

QString HubController::pairedNotice(const std::string& deviceName) {
    return QStringLiteral("「") + fromUtf8(deviceName) + QStringLiteral("」をつなぎました");
}

QString HubController::removedNotice(const std::string& deviceName) {
    return QStringLiteral("「") + fromUtf8(deviceName) + QStringLiteral("」を外しました");
}

QString HubController::keyFileText(const fs::path& file, bool keyringInSession) {
    return (keyringInSession
                ? QStringLiteral("鍵束を作れなかったため、ハブの鍵はファイル %1 に"
                                 "置いています")
                : QStringLiteral("鍵束がないため、ハブの鍵はファイル %1 に置いています"))
        .arg(QString::fromStdString(file.string()));
}

fs::path HubController::supportDirectory() {
    return StateFiles::supportDirectory();
}

// ---- Life ------------------------------------------------------------------------------------

HubController::HubController(QObject* parent) : HubController(Options{}, parent) {}

// Fills the options left empty, lists the stored phones, launches and then starts the file timer.
// With makeOnWorker off, the launch runs to its end inside this constructor.
HubController::HubController(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), supportDirectory_(supportDirectory()) {
    if (!options_.makeDeviceStore) {
        options_.makeDeviceStore = [] {
            return std::make_shared<PairedDeviceStore>(PairedDeviceStore::defaultFileURL());
        };
    }
    // Before the key, which may wait for the user for as long as the keyring's window stays up.
    const std::shared_ptr<PairedDeviceStore> devices = options_.makeDeviceStore();
    // Must come before makeRuntime gets its default. A maker given by the caller then serves the
    // retries too; once the block below has run, makeRuntime is set in either case, and retries
    // would get the default that passes true to HubRuntime::make where they need false.
    if (!options_.retryRuntime) {
        options_.retryRuntime = options_.makeRuntime ? options_.makeRuntime : [devices] {
            return HubRuntime::make(ApplicationBundle::main(), false, devices);
        };
    }
    if (!options_.makeRuntime) {
        options_.makeRuntime = [devices] {
            return HubRuntime::make(ApplicationBundle::main(), true, devices);
        };
    }
    if (!options_.loginItemBackend)
        options_.loginItemBackend = std::make_shared<AutostartLoginItem>();
    if (!options_.settings) options_.settings = std::make_shared<UserSettings>();
    if (!options_.autoRegisterAllowed) {
        options_.autoRegisterAllowed = LoginItemController::isInApplicationsFolder();
    }
    if (!options_.now) options_.now = [] { return Clock::now(); };
    if (!options_.interfaces) options_.interfaces = [] { return LocalAddresses::interfaces(); };
    if (!options_.localHostName)
        options_.localHostName = [] { return LocalAddresses::localHostName(); };
    if (!options_.folders) options_.folders = [] { return FolderAccess::folders(homeFolder()); };
    if (!options_.version) options_.version = ApplicationInfo::version;

    // Takes the backend, the settings and the flag from the options, so it comes after their
    // defaults, and before start(), which uses it.
    loginItem_ = std::make_unique<LoginItemController>(options_.loginItemBackend, options_.settings,
                                                       *options_.autoRegisterAllowed);

    // Shown ahead of the launch, so the phones are listed even while the key is still awaited.
    if (devices) showDeviceStore(devices);
    start();

    fileTimer_ = new QTimer(this);
    fileTimer_->setInterval(options_.fileInterval);
    connect(fileTimer_, &QTimer::timeout, this, &HubController::writeFiles);
    fileTimer_->start();

    if (QCoreApplication* application = QCoreApplication::instance()) {
        connect(application, &QCoreApplication::aboutToQuit, this,
                &HubController::applicationWillTerminate);
    }
}

HubController::~HubController() {
    // After an ordinary quit runtime_ is already null here, as detachRuntime took it; this stops a
    // runtime whose controller is destroyed without one.
    if (std::shared_ptr<HubRuntime> runtime = std::exchange(runtime_, nullptr)) runtime->stop();
}

// The launch may still be running on its worker when the login item is handled; the two do not
// depend on each other. The refresh comes last, so the published flags show what applying the
// default has changed.
void HubController::start() {
    launch(options_.makeRuntime, true);
    loginItem_->applyDefaultIfNeeded();
    refreshLoginItem();
}

void HubController::launch(const RuntimeMaker& maker, bool asking) {
    // Attempts do not overlap: the flag stays up until finishLaunch, and a timer tick or keyring
    // signal in between is dropped. While the watch lasts, a later tick tries again.
    if (attempting_) return;
    attempting_ = true;
    // An exception that left the thread function would end the process, so it is caught here and
    // carried as an exception_ptr to finishLaunch, which throws it again to sort it by type.
    const auto attempt = [](const RuntimeMaker& make) {
        Attempt result;
        try {
            result.runtime = make();
        } catch (...) {
            result.error = std::current_exception();
        }
        return result;
    };
    if (!options_.makeOnWorker) {
        finishLaunch(attempt(maker));
        return;
    }
    // Raised for the first attempt, which may ask the user, and not for retries, which would make
    // the sign come and go with each tick.
    if (asking) setWaitingForKeyring(true);
    // Not a pooled thread: the process must be able to end while the keyring's window is still
    // open, and a pool waits for its threads when the application goes.
    std::thread([self = QPointer<HubController>(this), maker, attempt] {
        // The thread may outlive the controller, so it works on its own copies of the maker and of
        // attempt, and merely hands the QPointer on to post().
        const Attempt result = attempt(maker);
        post(self, [result](HubController& hub) { hub.finishLaunch(result); });
    }).detach();
}

// Ends an attempt in one of three ways: after a quit has begun the new runtime is stopped unused,
// an error is shown and may start the watch, and success ends the watch and starts the runtime.
void HubController::finishLaunch(const Attempt& attempt) {
    attempting_ = false;
    setWaitingForKeyring(false);
    std::shared_ptr<HubRuntime> runtime = attempt.runtime;
    if (detached_) {
        // Quitting already: nothing of it has started, and nothing will.
        if (runtime) runtime->stop();
        return;
    }
    // Read before watchKeyring changes it: a timer that exists means that an earlier attempt
    // failed in a way that may pass.
    const bool waiting = keyRetryTimer_ != nullptr;
    if (attempt.error) {
        try {
            std::rethrow_exception(attempt.error);
        } catch (const std::exception& error) {
            const auto* keyring = dynamic_cast<const KeychainError*>(&error);
            // Only a KeychainError that says so is tried again. Say the first attempt fails with
            // such an error: its text is shown and the watch starts. A second failure of that kind
            // changes nothing. If the third is a SecretFileError, its text replaces the first and
            // the watch ends.
            const bool mayPass = keyring != nullptr && keyring->mayPass();
            // While waiting, the first text stays: a later attempt, which asks no one, may word
            // the same trouble differently.
            if (!waiting || !mayPass) {
                setStatusText(QString::fromUtf8(cannotStartText));
                const bool inFile = dynamic_cast<const SecretFileError*>(&error) != nullptr;
                const std::string description = keyErrorDescription(error);
                setErrorSlot(ErrorBoard::Slot::identity,
                             inFile ? ErrorBoard::identityFileText(description)
                                    : ErrorBoard::identityText(description));
            }
            watchKeyring(mayPass);
        }
    }
    // Reached after an error, and also when a maker returns null without throwing; in that case
    // the texts and the watch stay as they are.
    if (!runtime) return;

    watchKeyring(false);
    runtime_ = runtime;
    // Only a wait has left a keyring error and the cannot-start text behind, so only then are they
    // taken back.
    if (waiting) {
        setErrorSlot(ErrorBoard::Slot::identity, std::nullopt);
        setStatusText(QString::fromUtf8(startingText));
    }
    setHubId(fromUtf8(runtime->identity.hubId()));
    if (runtime->keyFile) setKeyFileNote(keyFileText(*runtime->keyFile, runtime->keyringInSession));
    // The callbacks go in before the keepers and services start, so that their first reports are
    // not lost. Those reports are queued and run after this function, when runtime_ is long set.
    attach(*runtime);
    runtime->startKeepers();
    runtime->startServices();
}

void HubController::watchKeyring(bool on) {
    static const QString service = QStringLiteral("org.freedesktop.secrets");
    static const QString path = QStringLiteral("/org/freedesktop/secrets");
    static const QString interface = QStringLiteral("org.freedesktop.Secret.Service");
    static const QStringList changes = {QStringLiteral("CollectionChanged"),
                                        QStringLiteral("CollectionCreated")};
    // keyRetryTimer_ doubles as the flag of the watch and is non-null exactly while it runs.
    // Asking for the state it is already in does nothing, so the signals are not connected twice.
    if (on == (keyRetryTimer_ != nullptr)) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!on) {
        // The slot is found by its name at run time: if retryKey is renamed, both SLOT texts must
        // follow, and the compiler will not say so.
        for (const QString& signal : changes)
            bus.disconnect(service, path, interface, signal, this, SLOT(retryKey()));
        keyRetryTimer_->stop();
        // Not a plain delete, as this can run inside the timer's own timeout: without a worker,
        // retryKey, launch, finishLaunch and this function call one another directly.
        keyRetryTimer_->deleteLater();
        keyRetryTimer_ = nullptr;
        return;
    }
    // The keyring's signals (a keyring unlocked or made) answer at once; the timer covers a
    // service that sends none.
    keyRetryTimer_ = new QTimer(this);
    keyRetryTimer_->setInterval(options_.keyRetryInterval);
    connect(keyRetryTimer_, &QTimer::timeout, this, &HubController::retryKey);
    keyRetryTimer_->start();
    // Without a session bus the timer alone drives the retries.
    if (bus.isConnected()) {
        for (const QString& signal : changes)
            bus.connect(service, path, interface, signal, this, SLOT(retryKey()));
    }
}

void HubController::retryKey() {
    // A signal queued before the watch ended finds nothing to do.
    if (runtime_ || keyRetryTimer_ == nullptr) return;
    launch(options_.retryRuntime, false);
}

// Runs first with the store loaded by the constructor and again from attach with the runtime's
// store. If both are the same, the callback is already in place and only the list is read afresh.
void HubController::showDeviceStore(std::shared_ptr<PairedDeviceStore> store) {
    if (store != deviceStore_) {
        // A runtime made on a store of its own: the one loaded before is no longer shown.
        if (deviceStore_) deviceStore_->setOnChange({});
        deviceStore_ = std::move(store);
        const QPointer<HubController> self(this);
        // The reference is good for the length of the callback, so the queued call takes a copy of
        // the list.
        deviceStore_->setOnChange([self](const std::vector<PairedDevice>& list) {
            post(self, [list](HubController& hub) { hub.setDevices(list); });
        });
    }
    setDevices(deviceStore_->devices());
    if (const auto& moved = deviceStore_->movedAside()) {
        setErrorSlot(ErrorBoard::Slot::devicesFile, ErrorBoard::devicesFileText(*moved));
    }
}

// Each callback holds a QPointer, passes copied values to post() and leaves the controller's state
// alone on the runtime's thread. The push keeper, the relay and the hub process may be missing and
// are tested; the service and the LAN keeper must be there. A new report should follow the same
// pattern.
void HubController::attach(HubRuntime& runtime) {
    const QPointer<HubController> self(this);
    showDeviceStore(runtime.devices);
    runtime.service->onPaired = [self](const PairedDevice& device) {
        post(self, [device](HubController& hub) { hub.didPair(device); });
    };
    runtime.lanKeeper->setOnState([self](const ListenerKeeper::State& state) {
        post(self, [state](HubController& hub) { hub.lanStateChanged(state); });
    });
    if (runtime.pushKeeper) {
        runtime.pushKeeper->setOnState([self](const ListenerKeeper::State& state) {
            post(self, [state](HubController& hub) { hub.pushStateChanged(state); });
        });
    }
    if (runtime.relay) {
        runtime.relay->setOnPhaseChange([self](const RelayClient::Phase& phase) {
            post(self, [phase](HubController& hub) { hub.setRelayPhase(phase); });
        });
        runtime.relay->setOnProxyProblem([self](const std::optional<RelayProxyProblem>& problem) {
            const OptionalText note =
                problem ? OptionalText(QString::fromStdString(problem->message)) : std::nullopt;
            post(self, [note](HubController& hub) { hub.setRelayProxyNote(note); });
        });
    }
    if (runtime.hubProcess) {
        runtime.hubProcess->onPhaseChange = [self](const HubProcess::Phase& phase) {
            post(self, [phase](HubController& hub) { hub.setHubPhase(phase); });
        };
    }
    // The port is kept while another user holds it; a report with otherUser false clears it,
    // whatever port it names.
    runtime.setOnHubPortOwner([self](int port, bool otherUser) {
        post(self, [port, otherUser](HubController& hub) {
            hub.setHubPortOfOtherUser(otherUser ? std::optional<int>(port) : std::nullopt);
        });
    });
}

// Takes the runtime out of the controller and returns the call that stops it, or an empty function
// if there was none. The returned function owns the runtime and does not touch the controller,
// whose runtime_ is already null by then.
std::function<void()> HubController::detachRuntime() {
    // At quit a hub key still waited for is no longer wanted, and no phone may pair while the
    // hub side stops.
    detached_ = true;
    watchKeyring(false);
    // Needs runtime_ still in place, because it clears the runtime's codes as well as the offer on
    // show.
    cancelPairing();
    // Written ahead of the stop, so the pairing file is already gone while the hub side is still
    // stopping.
    writeStateFiles();
    std::shared_ptr<HubRuntime> runtime = std::exchange(runtime_, nullptr);
    if (!runtime) return {};
    stopFileTimer();
    return [runtime] { runtime->stop(); };
}

void HubController::applicationWillTerminate() {
    Q_ASSERT(QThread::currentThread() == thread());
    if (std::function<void()> stop = detachRuntime()) stop();
    // Needed when there was no runtime, as detachRuntime then returns before it stops the timer.
    // Otherwise the timer is null by now and the call does nothing.
    stopFileTimer();
    // Other programs read the files after the application has gone: they say what is true then.
    // The runtime's last reports of its parts stopping may still be queued, and are no longer
    // needed.
    setListening(false);
    setPushListening(false);
    setRelayPhase(RelayClient::Phase::stopped());
    setHubPhase(HubProcess::Phase::stopped());
    setHubPortOfOtherUser(std::nullopt);
    // A quit before the first tick still puts right what an earlier process left.
    ensureSupportFolder();
    writeStateFiles();
}

void HubController::stopFileTimer() {
    if (fileTimer_ == nullptr) return;
    fileTimer_->stop();
    fileTimer_->deleteLater();
    fileTimer_ = nullptr;
}

// ---- Runtime reports -------------------------------------------------------------------------

std::uint16_t HubController::lanPort() const {
    // Until a launch succeeds, and again after a quit, there is no runtime to ask, so the default
    // port stands in.
    return runtime_ ? runtime_->port : LocalAddresses::defaultPort;
}

HubController::DeviceList HubController::storeDevices() const {
    return deviceStore_ ? deviceStore_->devices() : DeviceList{};
}

void HubController::lanStateChanged(const ListenerKeeper::State& state) {
    using Case = ListenerKeeper::State::Case;
    const std::uint16_t port = lanPort();
    switch (state.kind) {
        case Case::listening:
            setListening(true);
            // Names the port that came with the state; the other texts here use the runtime's own
            // port.
            setStatusText(listeningText(state.port));
            setErrorSlot(ErrorBoard::Slot::lan, std::nullopt);
            break;
        case Case::retrying:
            setListening(false);
            setStatusText(retryingText(port));
            setErrorSlot(ErrorBoard::Slot::lan,
                         state.problem ? state.problem->message(port) : std::string());
            break;
        case Case::starting:
            // A keeper that starts anew while the state still says listening keeps the present
            // text. It changes once a retry is reported, so a short restart does not show.
            if (state_.listening) break;
            setStatusText(startingListenerText(port));
            break;
        case Case::idle:
        case Case::stopped:
            setListening(false);
            break;
    }
}

// This listener has no line in the status text, and idle, starting and stopped leave its flag
// alone. The flag falls here on a retry; at quit applicationWillTerminate lowers it.
void HubController::pushStateChanged(const ListenerKeeper::State& state) {
    using Case = ListenerKeeper::State::Case;
    switch (state.kind) {
        case Case::listening:
            setPushListening(true);
            setErrorSlot(ErrorBoard::Slot::push, std::nullopt);
            break;
        case Case::retrying:
            setPushListening(false);
            setErrorSlot(ErrorBoard::Slot::push,
                         ErrorBoard::pushText(state.problem ? state.problem->message(pushPort)
                                                            : std::string()));
            break;
        case Case::idle:
        case Case::starting:
        case Case::stopped:
            break;
    }
}

void HubController::didPair(const PairedDevice& device) {
    setPairing(std::nullopt);
    setNotice(pairedNotice(device.name));
    // Read from the store, so the new phone is listed even if the store's own change report is
    // still queued. A pairing reported after the quit began finds no runtime and leaves the list
    // alone.
    if (runtime_) setDevices(storeDevices());
    // Both slots are cleared on one copy, so errorsChanged is emitted once at most.
    ErrorBoard board = state_.errors;
    board.clear(ErrorBoard::Slot::devicesFile);
    board.clear(ErrorBoard::Slot::devices);
    setErrors(board);
}

// ---- Actions ---------------------------------------------------------------------------------

HubController::Clock::time_point HubController::now() const {
    return options_.now();
}

void HubController::startPairing() {
    // A request made while the hub key is still awaited is dropped, not kept for later.
    if (!runtime_) return;
    const HubRuntime::Offer offer =
        runtime_->makePairing(now(), options_.interfaces(), options_.localHostName());
    const std::string link = offer.payload.link();
    Pairing pairing;
    pairing.code = fromUtf8(offer.code.code);
    pairing.expiresAt = offer.code.expiresAt;
    pairing.text = fromUtf8(link);
    for (const std::string& url : offer.payload.urls)
        pairing.urls.append(fromUtf8(url));
    // The picture is optional: if rendering or conversion gives none, the offer still goes out
    // with its code, link and addresses.
    if (std::optional<GrayImage> code = QRCodeRenderer::render(link, "M", 6))
        pairing.qr = GrayImages::toQImage(*code);
    setPairing(pairing);
    setNotice(std::nullopt);
}

void HubController::cancelPairing() {
    if (runtime_) runtime_->codes->clear();
    setPairing(std::nullopt);
    // Only a notice about the offer goes with it; one that says a phone was paired or removed
    // stays.
    if (beginsWith(state_.notice, linkCopiedPrefix) || beginsWith(state_.notice, expiredPrefix)) {
        setNotice(std::nullopt);
    }
}

void HubController::copyPairingLink() {
    if (!state_.pairing) return;
    copyToClipboard(state_.pairing->text);
    setNotice(QString::fromUtf8(linkCopiedNotice));
}

void HubController::expirePairing(Clock::time_point now) {
    // The end itself counts as expired: with expiresAt at 12:00:00, a call at 11:59:59 keeps the
    // offer and one at 12:00:00 ends it. As writeFiles calls this on its ticks, an offer can stay
    // on show for up to one interval longer.
    if (!state_.pairing || now < state_.pairing->expiresAt) return;
    setPairing(std::nullopt);
    setNotice(QString::fromUtf8(expiredNotice));
}

void HubController::removeDevice(const PairedDevice& device) {
    try {
        if (runtime_) {
            runtime_->forgetDevice(device.devId);
        } else if (deviceStore_) {
            // No service runs yet to forget the phone: the runtime to come loads what is left.
            deviceStore_->remove(device.devId);
        }
    } catch (const std::exception& error) {
        setErrorSlot(ErrorBoard::Slot::devices, ErrorBoard::devicesText(error.what()));
        // After a failure the list shows what the store holds now, not what was asked for.
        setDevices(storeDevices());
        return;
    }
    setNotice(removedNotice(device.name));
    setErrorSlot(ErrorBoard::Slot::devices, std::nullopt);
    setDevices(storeDevices());
}

void HubController::copyHubId() {
    copyToClipboard(state_.hubId);
}

void HubController::copyLicenseCommand() {
    copyToClipboard(QString::fromUtf8(licenseCommand));
    setNotice(QString::fromUtf8(licenseCopiedNotice));
}

void HubController::copyToClipboard(const QString& text) {
    // Setting the text replaces whatever the clipboard held; a failure cannot be seen here.
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(text, QClipboard::Clipboard);
    }
}

void HubController::setLoginItem(bool on) {
    try {
        loginItem_->setEnabled(on);
        setErrorSlot(ErrorBoard::Slot::loginItem, std::nullopt);
    } catch (const std::exception& error) {
        setErrorSlot(ErrorBoard::Slot::loginItem, ErrorBoard::loginItemText(on, error.what()));
    }
    // Read back from the backend after success and failure alike, so a change that failed does not
    // leave the switch in the wished-for position.
    refreshLoginItem();
}

void HubController::refreshLoginItem() {
    const LoginItemStatus status = loginItem_->backend().status();
    // An entry waiting for approval counts as on, and the second flag tells the two apart: enabled
    // gives true and false, requiresApproval gives true and true, and other statuses give false
    // twice.
    setLoginItemOn(status == LoginItemStatus::enabled ||
                   status == LoginItemStatus::requiresApproval);
    setLoginItemNeedsApproval(loginItem_->backend().status() == LoginItemStatus::requiresApproval);
}

void HubController::checkFolders() {
    const QPointer<HubController> self(this);
    // Both the listing and the checks run on a pool thread, so a function given as
    // options_.folders must not rely on the GUI thread. It is copied in, which spares the worker
    // from reading the controller.
    QThreadPool::globalInstance()->start([self, folders = options_.folders] {
        FolderList result;
        for (const FolderAccess::Folder& folder : folders()) {
            result.push_back({fromUtf8(folder.label), FolderAccess::check(folder.path)});
        }
        post(self, [result](HubController& hub) { hub.finishFolderCheck(result); });
    });
}

void HubController::finishFolderCheck(FolderList result) {
    // The result goes in before the flag falls, so a slot on folderCheckingChanged already finds
    // the new list.
    setFolderStatus(result);
    setFolderChecking(false);
}

std::optional<QString> HubController::hubProblem() const {
    // status() uses the same function on the same two fields, so callers of this and readers of
    // the status file get the same words.
    std::optional<std::string> text = hubProblemText(state_.hubPhase, state_.hubPortOfOtherUser);
    if (!text) return std::nullopt;
    return fromUtf8(*text);
}

// A snapshot of the published state for the status file. Missing texts become empty strings, so a
// reader cannot tell a missing notice from an empty one.
HubStatus HubController::status() const {
    HubStatus status;
    status.version = statusVersion(options_.version.value_or(std::string()));
    status.hubId = toUtf8(state_.hubId);
    status.listening = state_.listening;
    status.relay = relayPhaseText(state_.relayPhase);
    status.hub = state_.hubPhase.name();
    status.hubProblem =
        hubProblemText(state_.hubPhase, state_.hubPortOfOtherUser).value_or(std::string());
    status.pairedDevices = static_cast<std::int64_t>(state_.devices.size());
    status.pairing = state_.pairing.has_value();
    status.notice = state_.notice ? toUtf8(*state_.notice) : std::string();
    status.error = state_.errors.summary().value_or(std::string());
    return status;
}

// ---- State files -----------------------------------------------------------------------------

void HubController::writeFiles() {
    Q_ASSERT(QThread::currentThread() == thread());
    expirePairing(now());

    ensureSupportFolder();

    const fs::path& folder = supportDirectory_;
    std::error_code ignored;
    const fs::path request = folder / StateFiles::pairingRequestFile;
    // Looks at the name itself, so a link that points nowhere counts as a request too, and the
    // removal takes the link and not its target.
    if (fs::exists(fs::symlink_status(request, ignored))) {
        // Removed before it is answered, so one file opens one offer; a file put there later
        // counts at the next tick.
        fs::remove(request, ignored);
        startPairing();
    }

    writeStateFiles();
}

void HubController::ensureSupportFolder() {
    try {
        PrivateFile::ensureFolder(supportDirectory_);
    } catch (const std::system_error&) {
        // Each tick tries again; the writes fail quietly meanwhile.
    }
}

void HubController::writeStateFiles() {
    const fs::path& folder = supportDirectory_;
    const fs::path pairingFile = folder / StateFiles::pairingFile;
    // The file exists for as long as an offer does. It is rewritten on each call meanwhile, and
    // removed on each call without an offer, which also clears one left by an earlier process.
    if (const OptionalPairing& pairing = state_.pairing) {
        writeJSONFileAtomically(StateFiles::pairingObject(toUtf8(pairing->code), pairing->expiresAt,
                                                          toUtf8(pairing->text)),
                                pairingFile);
    } else {
        std::error_code ignored;
        fs::remove(pairingFile, ignored);
    }

    const HubStatus current = status();
    std::string comparison = current.comparisonText();
    // The current time goes in with file(now()) and is no part of the snapshot, so a state that
    // stays the same does not rewrite the file on every tick.
    if (comparison == lastStatus_) return;
    lastStatus_ = std::move(comparison);
    writeJSONFileAtomically(current.file(now()), folder / StateFiles::statusFile);
}

// ---- Published fields ------------------------------------------------------------------------

void HubController::setErrorSlot(ErrorBoard::Slot slot, std::optional<std::string> text) {
    // Works on a copy, because setErrors compares the old board with the new one; a slot changed
    // in place would make them equal and errorsChanged would not be emitted.
    ErrorBoard board = state_.errors;
    board.set(slot, std::move(text));
    setErrors(board);
}

// Nothing locks state_, so this and the setters below belong on the GUI thread; other threads
// reach them through post(). The signal is a direct call to slots on this thread, which may run
// before the setter returns.
void HubController::setHubId(const QString& value) {
    if (change(state_.hubId, value)) emit hubIdChanged();
}
void HubController::setListening(bool value) {
    if (change(state_.listening, value)) emit listeningChanged();
}
void HubController::setStatusText(const QString& value) {
    if (change(state_.statusText, value)) emit statusTextChanged();
}
void HubController::setErrors(const ErrorBoard& value) {
    if (change(state_.errors, value)) emit errorsChanged();
}
void HubController::setDevices(const DeviceList& value) {
    if (change(state_.devices, value)) emit devicesChanged();
}
// The pairing file does not follow at once: it changes with the next writeStateFiles, usually on a
// timer tick.
void HubController::setPairing(const OptionalPairing& value) {
    if (change(state_.pairing, value)) emit pairingChanged();
}
void HubController::setNotice(const OptionalText& value) {
    if (change(state_.notice, value)) emit noticeChanged();
}
void HubController::setRelayPhase(const RelayClient::Phase& value) {
    if (change(state_.relayPhase, value)) emit relayPhaseChanged();
}
void HubController::setHubPhase(const HubProcess::Phase& value) {
    if (change(state_.hubPhase, value)) emit hubPhaseChanged();
}
void HubController::setPushListening(bool value) {
    if (change(state_.pushListening, value)) emit pushListeningChanged();
}
void HubController::setLoginItemOn(bool value) {
    if (change(state_.loginItemOn, value)) emit loginItemOnChanged();
}
void HubController::setLoginItemNeedsApproval(bool value) {
    if (change(state_.loginItemNeedsApproval, value)) emit loginItemNeedsApprovalChanged();
}
void HubController::setFolderStatus(const FolderList& value) {
    if (change(state_.folderStatus, value)) emit folderStatusChanged();
}
void HubController::setFolderChecking(bool checking) {
    if (change(state_.folderChecking, checking)) emit folderCheckingChanged();
}
void HubController::setKeyFileNote(const OptionalText& value) {
    if (change(state_.keyFileNote, value)) emit keyFileNoteChanged();
}
void HubController::setRelayProxyNote(const OptionalText& value) {
    if (change(state_.relayProxyNote, value)) emit relayProxyNoteChanged();
}
// Two empty values are equal and emit nothing; a first port, another port or the loss of the port
// each count as a change.
void HubController::setHubPortOfOtherUser(std::optional<int> value) {
    if (change(state_.hubPortOfOtherUser, value)) emit hubPortOfOtherUserChanged();
}
void HubController::setWaitingForKeyring(bool value) {
    if (change(state_.waitingForKeyring, value)) emit waitingForKeyringChanged();
}

// ---- Tests and screenshots -------------------------------------------------------------------

void HubControllerTesting::apply(HubController& hub, const HubController::Published& state) {
    hub.setHubId(state.hubId);
    hub.setListening(state.listening);
    hub.setStatusText(state.statusText);
    hub.setErrors(state.errors);
    hub.setDevices(state.devices);
    hub.setPairing(state.pairing);
    hub.setNotice(state.notice);
    hub.setRelayPhase(state.relayPhase);
    hub.setHubPhase(state.hubPhase);
    hub.setPushListening(state.pushListening);
    hub.setLoginItemOn(state.loginItemOn);
    hub.setLoginItemNeedsApproval(state.loginItemNeedsApproval);
    hub.setFolderStatus(state.folderStatus);
    hub.setFolderChecking(state.folderChecking);
    hub.setKeyFileNote(state.keyFileNote);
    hub.setRelayProxyNote(state.relayProxyNote);
    hub.setHubPortOfOtherUser(state.hubPortOfOtherUser);
    hub.setWaitingForKeyring(state.waitingForKeyring);
}

// Changes the published list alone; the store keeps its phones, and its next report replaces this
// list.
void HubControllerTesting::setDevices(HubController& hub, const HubController::DeviceList& list) {
    hub.setDevices(list);
}

void HubControllerTesting::setRelayPhase(HubController& hub, const RelayClient::Phase& phase) {
    hub.setRelayPhase(phase);
}

// hubProblem() is worked out from this phase when asked, so its text changes along with it.
void HubControllerTesting::setHubPhase(HubController& hub, const HubProcess::Phase& phase) {
    hub.setHubPhase(phase);
}

}  // namespace veltrimora
