#pragma once

// The one object of the application that owns the hub runtime and publishes everything the
// views show. It lives on the GUI thread: every published field is read and written there, and
// each announces itself with its change signal only when its value really changed.
//
// The runtime's services report on their own threads; each report is carried to the GUI thread
// with a queued call that holds the controller through a guarded pointer, so a report that
// arrives after the controller is gone is dropped. No lock is taken here around a call into the
// hub side.
//
// The runtime is built on a thread of its own and handed back the same way: getting the hub key
// may wait for the keyring's window (to unlock a keyring, to make one) for as long as the user
// leaves it open, and the GUI thread must not wait with it.
//
// The paired phones are loaded at creation, before the hub key: their file needs no key, so they
// are shown, counted and can be removed while the key waits for the user.
//
// Every 2 seconds (first 2 seconds after creation) the controller writes the state files that
// other programs of the user read: "status.json" and, while an offer stands, "pairing.json"; a
// "pairing_request" file in the same folder asks it for a new pairing offer. At quit the offer
// ends and both files are written once more, with nothing listening and the hub stopped.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include "kit/api/paired_device_store.hpp"
#include "kit/app/error_board.hpp"
#include "kit/app/folder_access.hpp"
#include "kit/app/hub_status.hpp"
#include "kit/app/login_item.hpp"
#include "kit/hub/hub_process.hpp"
#include "kit/reach/listener_keeper.hpp"
#include "kit/reach/local_addresses.hpp"
#include "kit/reach/relay_client.hpp"

class QTimer;

namespace veltrimora {

class HubRuntime;
class UserSettings;
struct HubControllerTesting;

class HubController final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString hubId READ hubId NOTIFY hubIdChanged)
    Q_PROPERTY(bool listening READ listening NOTIFY listeningChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(veltrimora::ErrorBoard errors READ errors NOTIFY errorsChanged)
    Q_PROPERTY(veltrimora::HubController::DeviceList devices READ devices NOTIFY devicesChanged)
    Q_PROPERTY(
        veltrimora::HubController::OptionalPairing pairing READ pairing NOTIFY pairingChanged)
    Q_PROPERTY(veltrimora::HubController::OptionalText notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(veltrimora::RelayClient::Phase relayPhase READ relayPhase NOTIFY relayPhaseChanged)
    Q_PROPERTY(veltrimora::HubProcess::Phase hubPhase READ hubPhase NOTIFY hubPhaseChanged)
    Q_PROPERTY(bool pushListening READ pushListening NOTIFY pushListeningChanged)
    Q_PROPERTY(bool loginItemOn READ loginItemOn NOTIFY loginItemOnChanged)
    Q_PROPERTY(bool loginItemNeedsApproval READ loginItemNeedsApproval NOTIFY
                   loginItemNeedsApprovalChanged)
    Q_PROPERTY(veltrimora::HubController::FolderList folderStatus READ folderStatus NOTIFY
                   folderStatusChanged)
    Q_PROPERTY(bool folderChecking READ folderChecking WRITE setFolderChecking NOTIFY
                   folderCheckingChanged)

  public:
    using Clock = std::chrono::system_clock;

    // The pairing on offer.
    struct Pairing {
        QString code;                 // the six-digit pairing code
        Clock::time_point expiresAt;  // when the code stops being accepted
        QString text;                 // the pairing link, "veltrimora://pair?..."
        QStringList urls;             // the hub URLs the link carries, in order
        std::optional<QImage> qr;     // the link's QR code; none when it could not be made
        friend bool operator==(const Pairing&, const Pairing&) = default;
    };

    // One row of the folder check, identified by its name.
    struct FolderStatus {
        QString name;  // the folder's display name
        FolderAccess::Result result = FolderAccess::Result::missing;
        friend bool operator==(const FolderStatus&, const FolderStatus&) = default;
    };

    using DeviceList = std::vector<PairedDevice>;
    using FolderList = std::vector<FolderStatus>;
    using OptionalPairing = std::optional<Pairing>;
    using OptionalText = std::optional<QString>;

    // The fourteen published fields together, with their initial values.
    struct Published {
        QString hubId;
        bool listening = false;
        QString statusText = QString::fromUtf8(startingText);
        ErrorBoard errors;
        DeviceList devices;
        OptionalPairing pairing;
        OptionalText notice;
        RelayClient::Phase relayPhase = RelayClient::Phase::stopped();
        HubProcess::Phase hubPhase = HubProcess::Phase::idle();
        bool pushListening = false;
        bool loginItemOn = false;
        bool loginItemNeedsApproval = false;
        FolderList folderStatus;
        bool folderChecking = false;
        // Where the hub key is kept when the session has no keyring, in keyFileText's words.
        OptionalText keyFileNote;
        // Why the relay link cannot get past its proxy (RelayProxyProblem's line), shown under
        // the relay row; never in "status.json".
        OptionalText relayProxyNote;
        // The hub's port, while the hub client finds another user's program on it.
        std::optional<int> hubPortOfOtherUser;
        // The first attempt at the hub key is out: the keyring may be showing its window (to
        // unlock it, to make one) and answers once the user does.
        bool waitingForKeyring = false;
        friend bool operator==(const Published&, const Published&) = default;
    };

    // Builds the runtime; may throw what getting the hub key throws (KeychainError,
    // HubIdentityError). A maker that answers no runtime leaves the controller without one and
    // without an error (previews and tests). The controller shows the runtime's device store
    // from then on; the application's makers build the runtime on the controller's own.
    using RuntimeMaker = std::function<std::shared_ptr<HubRuntime>()>;
    // Loads the paired phones; none: nothing to show until a runtime brings its store.
    using DeviceStoreMaker = std::function<std::shared_ptr<PairedDeviceStore>()>;

    // What the controller uses of the system. Every empty member means the application's own.
    struct Options {
        // Empty: the store on the user's devices file, loaded at creation.
        DeviceStoreMaker makeDeviceStore;
        // Empty: HubRuntime::make with the application's bundle, the desktop keyring and the
        // controller's device store.
        RuntimeMaker makeRuntime;
        // The later attempts while the hub key waits for the user (a locked keyring, no default
        // keyring yet). Empty: makeRuntime when that was given, else HubRuntime::make that asks
        // the user nothing (the first attempt asked already).
        RuntimeMaker retryRuntime;
        // How often a waiting hub key is tried again; the keyring's own signals try at once.
        std::chrono::milliseconds keyRetryInterval{3000};
        // Empty: the XDG autostart entry.
        std::shared_ptr<LoginItemBackend> loginItemBackend;
        // Empty: the user's settings file.
        std::shared_ptr<UserSettings> settings;
        // Empty: whether the running executable is an installed copy.
        std::optional<bool> autoRegisterAllowed;
        // Empty: the system clock.
        std::function<Clock::time_point()> now;
        // Empty: the machine's addresses and its mDNS name; tests offer loopback instead.
        std::function<std::vector<LocalAddresses::Interface>()> interfaces;
        std::function<std::optional<std::string>()> localHostName;
        // Empty: the user's desktop, documents and downloads folders.
        std::function<std::vector<FolderAccess::Folder>()> folders;
        // Empty: this build's version. An empty text is written as "?".
        std::optional<std::string> version;
        // The state-file tick.
        std::chrono::milliseconds fileInterval{2000};
        // Whether the runtime makers run on a thread of their own, their answer coming back to
        // the GUI thread with a queued call. The Secret Service answers only once the user has
        // answered its window (to unlock a keyring, to make one), which may stay open for as
        // long as the user leaves it: meanwhile the icon, the windows, the state files and the
        // quit signals must go on. False: in place (tests that want the answer at once).
        bool makeOnWorker = true;
    };

    // ---- Texts the controller shows --------------------------------------------------------
    static constexpr const char* startingText = "起動しています";
    static constexpr const char* cannotStartText = "起動できません";
    static constexpr const char* linkCopiedNotice =
        "リンクを写しました（合言葉の時間内に iPhone の NAVELIX へ貼り付けてください）";
    static constexpr const char* expiredNotice =
        "合言葉の時間が切れました。もう一度「つなぐ」を押してください";
    // What cancelling an offer clears; any other notice stays.
    static constexpr const char* linkCopiedPrefix = "リンクを写しました";
    static constexpr const char* expiredPrefix = "合言葉の時間が切れました";
    // Only for a hub that waits for the developer-tools licence, a state Linux never reaches.
    static constexpr const char* licenseCommand = "sudo xcodebuild -license accept";
    static constexpr const char* licenseCopiedNotice =
        "「sudo xcodebuild -license accept」を写しました。ターミナルに貼って実行してください"
        "（同意すると自動でハブを起こします）";
    // The push listener's port named in its problem text.
    static constexpr std::uint16_t pushPort = 47901;

    static QString listeningText(std::uint16_t port);
    static QString retryingText(std::uint16_t port);
    static QString startingListenerText(std::uint16_t port);
    static QString pairedNotice(const std::string& deviceName);
    static QString removedNotice(const std::string& deviceName);
    // The panel's line for a hub key kept in a file rather than a keyring; `keyringInSession`:
    // the session has a Secret Service, but no keyring could be made for the key.
    static QString keyFileText(const std::filesystem::path& file, bool keyringInSession = false);

    // $XDG_DATA_HOME/Veltrimora: the state files and the application's lock file.
    static std::filesystem::path supportDirectory();

    // The application's controller: builds and starts the runtime at once.
    explicit HubController(QObject* parent = nullptr);
    explicit HubController(Options options, QObject* parent = nullptr);
    // Stops a runtime still held (the application detaches it at quit first).
    ~HubController() override;
    HubController(const HubController&) = delete;
    HubController& operator=(const HubController&) = delete;

    // ---- Published fields ------------------------------------------------------------------
    const QString& hubId() const { return state_.hubId; }
    bool listening() const { return state_.listening; }
    const QString& statusText() const { return state_.statusText; }
    const ErrorBoard& errors() const { return state_.errors; }
    const DeviceList& devices() const { return state_.devices; }
    const OptionalPairing& pairing() const { return state_.pairing; }
    const OptionalText& notice() const { return state_.notice; }
    const RelayClient::Phase& relayPhase() const { return state_.relayPhase; }
    const HubProcess::Phase& hubPhase() const { return state_.hubPhase; }
    bool pushListening() const { return state_.pushListening; }
    bool loginItemOn() const { return state_.loginItemOn; }
    bool loginItemNeedsApproval() const { return state_.loginItemNeedsApproval; }
    const FolderList& folderStatus() const { return state_.folderStatus; }
    bool folderChecking() const { return state_.folderChecking; }
    const OptionalText& keyFileNote() const { return state_.keyFileNote; }
    const OptionalText& relayProxyNote() const { return state_.relayProxyNote; }
    std::optional<int> hubPortOfOtherUser() const { return state_.hubPortOfOtherUser; }
    bool waitingForKeyring() const { return state_.waitingForKeyring; }
    const Published& published() const { return state_; }

    // The welcome view sets it before it asks for a check; checkFolders clears it.
    void setFolderChecking(bool checking);

    // ---- What is not published --------------------------------------------------------------
    // The runtime, from a successful start until it is detached; the status rows' restart
    // button starts its hub process.
    std::shared_ptr<HubRuntime> runtime() const { return runtime_; }
    LoginItemController& loginItem() { return *loginItem_; }

    // Takes the runtime away for stopping at quit, ends the offer and stops the state-file
    // timer. The answer stops that runtime when called (it may run on any thread and blocks
    // until the hub side has stopped); empty when there is no runtime.
    std::function<void()> detachRuntime();

    // The user text of the hub's present trouble; none while it runs or starts, unless the hub
    // client finds another user's program on the hub's port.
    std::optional<QString> hubProblem() const;
    // What "status.json" would hold now, without "updatedAt".
    HubStatus status() const;

    // Withdraws an offer whose time is up at `now` (at the expiry itself too).
    void expirePairing(Clock::time_point now);
    // Unpairs the device: removed from the list and its envelopes no longer opened.
    void removeDevice(const PairedDevice& device);

    // The runtime's reports, applied on the GUI thread.
    void didPair(const PairedDevice& device);
    void lanStateChanged(const ListenerKeeper::State& state);
    void pushStateChanged(const ListenerKeeper::State& state);

  public slots:
    // Opens a new offer (replacing any); nothing without a runtime.
    void startPairing();
    void cancelPairing();
    void copyPairingLink();
    void copyHubId();
    void copyLicenseCommand();
    void setLoginItem(bool on);
    void refreshLoginItem();
    // Scans the folders off the GUI thread; the result arrives as folderStatus, and then
    // folderChecking turns false.
    void checkFolders();
    // One state-file tick.
    void writeFiles();
    // At the application's end: stops a runtime still held, on this thread, and writes the
    // state files once more: no offer, nothing listening, the hub and the relay link stopped.
    void applicationWillTerminate();

  signals:
    void hubIdChanged();
    void listeningChanged();
    void statusTextChanged();
    void errorsChanged();
    void devicesChanged();
    void pairingChanged();
    void noticeChanged();
    void relayPhaseChanged();
    void hubPhaseChanged();
    void pushListeningChanged();
    void loginItemOnChanged();
    void loginItemNeedsApprovalChanged();
    void folderStatusChanged();
    void folderCheckingChanged();
    void keyFileNoteChanged();
    void relayProxyNoteChanged();
    void hubPortOfOtherUserChanged();
    void waitingForKeyringChanged();

  private slots:
    // The keyring changed, or it is time to look again: tries the hub key once more.
    void retryKey();

  private:
    friend struct HubControllerTesting;

    // What one attempt at building the runtime gave: a runtime, none, or what it threw.
    struct Attempt {
        std::shared_ptr<HubRuntime> runtime;
        std::exception_ptr error;
    };

    void start();
    // One attempt at building and starting the runtime with `maker`, unless one is out;
    // `asking`: the keyring may ask the user.
    void launch(const RuntimeMaker& maker, bool asking);
    // Starts what the attempt built, or shows why it could not.
    void finishLaunch(const Attempt& attempt);
    void watchKeyring(bool on);
    void attach(HubRuntime& runtime);
    // Shows the store's phones from now on, and the file it moved aside at load.
    void showDeviceStore(std::shared_ptr<PairedDeviceStore> store);
    void ensureSupportFolder();
    // The pairing file as the offer stands, and the status file when anything in it changed.
    void writeStateFiles();
    void copyToClipboard(const QString& text);
    void stopFileTimer();
    Clock::time_point now() const;
    DeviceList storeDevices() const;
    std::uint16_t lanPort() const;
    void setErrorSlot(ErrorBoard::Slot slot, std::optional<std::string> text);
    void finishFolderCheck(FolderList result);

    void setHubId(const QString& value);
    void setListening(bool value);
    void setStatusText(const QString& value);
    void setErrors(const ErrorBoard& value);
    void setDevices(const DeviceList& value);
    void setPairing(const OptionalPairing& value);
    void setNotice(const OptionalText& value);
    void setRelayPhase(const RelayClient::Phase& value);
    void setHubPhase(const HubProcess::Phase& value);
    void setPushListening(bool value);
    void setLoginItemOn(bool value);
    void setLoginItemNeedsApproval(bool value);
    void setFolderStatus(const FolderList& value);
    void setKeyFileNote(const OptionalText& value);
    void setRelayProxyNote(const OptionalText& value);
    void setHubPortOfOtherUser(std::optional<int> value);
    void setWaitingForKeyring(bool value);

    Options options_;
    Published state_;
    std::shared_ptr<HubRuntime> runtime_;
    // The paired phones shown: the controller's own until a runtime brings its store.
    std::shared_ptr<PairedDeviceStore> deviceStore_;
    std::unique_ptr<LoginItemController> loginItem_;
    QTimer* fileTimer_ = nullptr;
    // Runs while the hub key waits for the user.
    QTimer* keyRetryTimer_ = nullptr;
    // An attempt runs on its thread.
    bool attempting_ = false;
    // The runtime was asked for at quit: an attempt that answers later is stopped, not started.
    bool detached_ = false;
    std::string lastStatus_;
    std::filesystem::path supportDirectory_;
};

}  // namespace veltrimora

Q_DECLARE_METATYPE(veltrimora::ErrorBoard)
Q_DECLARE_METATYPE(veltrimora::HubController::DeviceList)
Q_DECLARE_METATYPE(veltrimora::HubController::OptionalPairing)
Q_DECLARE_METATYPE(veltrimora::HubController::OptionalText)
Q_DECLARE_METATYPE(veltrimora::RelayClient::Phase)
Q_DECLARE_METATYPE(veltrimora::HubProcess::Phase)
Q_DECLARE_METATYPE(veltrimora::HubController::FolderList)
