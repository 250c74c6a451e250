// The controller's rules on a controller without a runtime: what each listener state, expiry,
// cancel, copy, removal and login-item switch does to the published fields, that every field
// announces exactly its own changes, and what one state-file tick writes.

#include <sys/stat.h>

#include <set>

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaProperty>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "VeltrimoraHub/hub_controller_testing.hpp"
#include "VeltrimoraHub/tests/controller_test_support.hpp"
#include "kit/api/hub_identity.hpp"
#include "kit/reach/application_bundle.hpp"

namespace veltrimora::testing {
namespace hub_controller_test {

using namespace std::chrono_literals;
using Clock = HubController::Clock;
using Slot = ErrorBoard::Slot;
using State = ListenerKeeper::State;

// Fixed start of test time: 1740821400 seconds is 2025-03-01T09:30:00Z. The expected timestamps
// below are this value plus an offset, so t0 + 10s must appear in a file as 09:30:10Z.
const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1740821400));

QString q(const char* text) {
    return QString::fromUtf8(text);
}

// Only the name varies. Two devices made here share one devId, so a test that needs distinct
// devices must change that field itself.
PairedDevice device(const std::string& name) {
    PairedDevice d;
    d.devId = "0123456789abcdef0123456789abcdef";
    d.devPub = "key";
    d.name = name;
    d.pairedAt = 1700000000;
    return d;
}

// The code appears both in its own field and inside the link text, and the two must stay equal
// because the pairing file test looks for 012345 in both places.
HubController::Pairing offer(Clock::time_point expiresAt) {
    HubController::Pairing pairing;
    pairing.code = "012345";
    pairing.expiresAt = expiresAt;
    pairing.text = "veltrimora://pair?code=012345&h=abc&u=http%3A%2F%2F127.0.0.1%3A47900";
    pairing.urls = {"http://127.0.0.1:47900"};
    return pairing;
}

// A controller whose runtime maker gives none: the rules without the hub side.
class ControllerRules : public ::testing::Test {
  protected:
    void SetUp() override { make(); }

    // Also called by tests that need a fresh controller, as a new process would have. The old one
    // is destroyed first, so two controllers never share the state folder through this path.
    // Because SetUp already calls it, changing an option-backed member later takes effect only
    // after another call.
    void make(HubController::RuntimeMaker maker = [] { return std::shared_ptr<HubRuntime>(); }) {
        hub.reset();
        HubController::Options options = testOptions(std::move(maker), loginItem, folders);
        // The lambda reads the member at each call, so a test moves the controller's clock by
        // assigning now, without building a new controller.
        options.now = [this] { return now; };
        // Copied at this moment, unlike the clock: a test that changes version has to call make()
        // again.
        options.version = version;
        hub = std::make_unique<HubController>(std::move(options));
    }

    HubController::Published published() const { return hub->published(); }
    void apply(const HubController::Published& state) { HubControllerTesting::apply(*hub, state); }
    fs::path stateFile(const char* name) const { return folders.state() / name; }

    TemporaryUserFolders folders;
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    Clock::time_point now = t0;
    std::string version = "0.1.0";
    // Declared last so that it is destroyed first. The controller holds a clock lambda pointing
    // into this fixture and uses the login item and the folders, which must outlive it.
    std::unique_ptr<HubController> hub;
};

// Records every change signal of the controller by the name of its field.
class ChangeRecorder {
  public:
    explicit ChangeRecorder(HubController& hub) {
        const QMetaObject* meta = hub.metaObject();
        // Starting at propertyOffset() leaves out what QObject itself declares, such as
        // objectName, so fields() counts the controller's own properties only.
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            // The spy listens to the property's notify signal but is filed under the property's
            // name. If two properties shared one signal, both names would be reported for a single
            // change, which the one-field comparison below would catch.
            spies_.emplace(property.name(),
                           std::make_unique<QSignalSpy>(&hub, property.notifySignal()));
        }
    }
    // Counts run from the construction of the recorder, so create it after the preparing state is
    // applied, or that preparation is reported as well.
    std::set<std::string> changed() const {
        std::set<std::string> names;
        for (const auto& [name, spy] : spies_)
            if (spy->count() > 0) names.insert(name);
        return names;
    }
    // Uses at(), so a misspelled field name throws instead of reading as zero changes.
    int count(const std::string& name) const { return spies_.at(name)->count(); }
    std::size_t fields() const { return spies_.size(); }

  private:
    std::map<std::string, std::unique_ptr<QSignalSpy>> spies_;
};

// ---- Each field announces exactly its own change -------------------------------------------

struct FieldCase {
    const char* name;  // the property
    // A plain function pointer is enough because the case lambdas capture nothing. Each must set a
    // value different from the initial one, otherwise no signal is sent and the case fails.
    void (*change)(HubController::Published&);
};

class PublishedFields : public ControllerRules, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(PublishedFields, AnnounceOnlyTheirOwnRealChange) {
    ChangeRecorder recorder(*hub);
    // Ties the number of properties to the 14 cases listed below. Adding a property makes each
    // case stop here until the number is raised, which is the reminder to add a case for it too.
    ASSERT_EQ(recorder.fields(), 14u);

    apply(published());  // the same values again
    EXPECT_TRUE(recorder.changed().empty());

    HubController::Published changed = published();
    GetParam().change(changed);
    // Applied twice on purpose: the first call carries the change, the second must be recognised
    // as equal. A controller that signalled on each assignment would give a count of 2 below.
    apply(changed);
    apply(changed);
    EXPECT_EQ(recorder.changed(), std::set<std::string>{GetParam().name});
    EXPECT_EQ(recorder.count(GetParam().name), 1);
    EXPECT_EQ(published(), changed);
    // The property reads what the getter gives.
    EXPECT_TRUE(hub->property(GetParam().name).isValid());
}

// One case for each of the 14 properties. The name must match the Qt property exactly, since it is
// used to look up the spy, to read the property and to name the test.
INSTANTIATE_TEST_SUITE_P(
    Fields, PublishedFields,
    ::testing::Values(
        FieldCase{"hubId", [](auto& s) { s.hubId = "0123456789abcdef0123456789abcdef"; }},
        FieldCase{"listening", [](auto& s) { s.listening = true; }},
        FieldCase{"statusText", [](auto& s) { s.statusText = q("起動できません"); }},
        FieldCase{"errors", [](auto& s) { s.errors.set(Slot::lan, "x"); }},
        FieldCase{"devices", [](auto& s) { s.devices.push_back(device("iPhone")); }},
        FieldCase{"pairing", [](auto& s) { s.pairing = offer(t0); }},
        FieldCase{"notice", [](auto& s) { s.notice = q("「iPhone」をつなぎました"); }},
        FieldCase{"relayPhase",
                  [](auto& s) { s.relayPhase = RelayClient::Phase::waiting(t0, true); }},
        FieldCase{"hubPhase", [](auto& s) { s.hubPhase = HubProcess::Phase::running(7); }},
        FieldCase{"pushListening", [](auto& s) { s.pushListening = true; }},
        FieldCase{"loginItemOn", [](auto& s) { s.loginItemOn = true; }},
        FieldCase{"loginItemNeedsApproval", [](auto& s) { s.loginItemNeedsApproval = true; }},
        FieldCase{"folderStatus",
                  [](auto& s) {
                      s.folderStatus.push_back({q("書類"), FolderAccess::Result::missing});
                  }},
        FieldCase{"folderChecking", [](auto& s) { s.folderChecking = true; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerRules, StartsWithTheInitialValues) {
    // Compares with a default-constructed Published, so a new field is covered as soon as equality
    // includes it.
    HubController::Published initial;
    EXPECT_EQ(published(), initial);
    EXPECT_EQ(hub->statusText(), q("起動しています"));
    EXPECT_EQ(hub->runtime(), nullptr);
    // With no runtime there is nothing to hand over, and the call reports that with false instead
    // of failing.
    EXPECT_FALSE(hub->detachRuntime());
}

// ---- Listener states -----------------------------------------------------------------------

struct LanCase {
    const char* name;
    bool listeningBefore;
    State state;
    bool listening;
    std::string statusText;  // empty: unchanged
    // The slot after the state change: nullopt means the earlier problem was cleared, while 前の問題
    // means the state left it untouched.
    std::optional<std::string> lanSlot;
};

class LanStates : public ControllerRules, public ::testing::WithParamInterface<LanCase> {};

TEST_P(LanStates, SetListeningTheStatusTextAndTheLanSlot) {
    const LanCase& c = GetParam();
    HubController::Published before = published();
    before.listening = c.listeningBefore;
    // Recognisable old values are put in first, so a state that leaves a field alone can be told
    // apart from one that resets it.
    before.statusText = q("前の状態");
    before.errors.set(Slot::lan, "前の問題");
    apply(before);

    hub->lanStateChanged(c.state);
    EXPECT_EQ(hub->listening(), c.listening);
    EXPECT_EQ(hub->statusText(),
              c.statusText.empty() ? q("前の状態") : QString::fromStdString(c.statusText));
    EXPECT_EQ(hub->errors().text(Slot::lan), c.lanSlot);
}

// Listening and Retrying settle the error slot; Starting, Idle and Stopped keep the old problem
// visible. Idle and Stopped lower the listening flag but leave the text. Listening names the port
// it was given, so 51234 appears in the text and not the 47900 asked for.
INSTANTIATE_TEST_SUITE_P(
    States, LanStates,
    ::testing::Values(
        LanCase{"Listening", false, State::listening(51234), true,
                "同じ Wi-Fi で待っています（ポート 51234）", std::nullopt},
        // Without a runtime the port named is the LAN port the application asks for.
        LanCase{"Retrying", true, State::retrying(t0, ListenProblem::addressInUse()), false,
                "待ち受けできません（ポート 47900）。間をあけて自動でやり直します",
                ListenProblem::addressInUse().message(47900)},
        LanCase{"StartingWhileListening", true, State::starting(), true, "", "前の問題"},
        LanCase{"StartingWhileNot", false, State::starting(), false,
                "待ち受けを始めています（ポート 47900）", "前の問題"},
        LanCase{"Idle", true, State::idle(), false, "", "前の問題"},
        LanCase{"Stopped", true, State::stopped(), false, "", "前の問題"}),
    [](const auto& info) { return std::string(info.param.name); });

// A restart of the listener while it is already up must not flicker in the interface. Starting
// keeps both flag and text, so the following listening state on the same port 47900 also finds
// nothing to change.
TEST_F(ControllerRules, AStartingLanWhileListeningAnnouncesNothing) {
    hub->lanStateChanged(State::listening(47900));
    ChangeRecorder recorder(*hub);
    hub->lanStateChanged(State::starting());
    hub->lanStateChanged(State::listening(47900));
    EXPECT_TRUE(recorder.changed().empty());
}

struct PushCase {
    const char* name;
    State state;
    bool pushListening;
    std::optional<std::string> pushSlot;
    // Whether any change signal is sent at all, not only the one for pushListening.
    bool announces;
};

class PushStates : public ControllerRules, public ::testing::WithParamInterface<PushCase> {};

TEST_P(PushStates, ChangeOnlyOnListeningOrRetrying) {
    const PushCase& c = GetParam();
    HubController::Published before = published();
    // Starting from true with a problem set makes each effect visible: Retrying has to lower the
    // flag, and Idle, Starting and Stopped have to keep it up.
    before.pushListening = true;
    before.errors.set(Slot::push, "前の問題");
    apply(before);
    ChangeRecorder recorder(*hub);

    hub->pushStateChanged(c.state);
    EXPECT_EQ(hub->pushListening(), c.pushListening);
    EXPECT_EQ(hub->errors().text(Slot::push), c.pushSlot);
    EXPECT_EQ(!recorder.changed().empty(), c.announces);
}

// In the Listening case the flag was already true, so the announcement comes from clearing the
// push slot alone. Retrying replaces the slot's text with a prefix naming the push port followed
// by the problem's own message.
INSTANTIATE_TEST_SUITE_P(
    States, PushStates,
    ::testing::Values(PushCase{"Listening", State::listening(47901), true, std::nullopt, true},
                      PushCase{"Retrying", State::retrying(t0, ListenProblem::lingering()), false,
                               "通知の口（127.0.0.1:47901）を開けません: " +
                                   ListenProblem::lingering().message(47901),
                               true},
                      PushCase{"Idle", State::idle(), true, "前の問題", false},
                      PushCase{"Starting", State::starting(), true, "前の問題", false},
                      PushCase{"Stopped", State::stopped(), true, "前の問題", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Pairing offer and notices -------------------------------------------------------------

struct ExpiryCase {
    const char* name;
    // Signed distance from the offer's expiry; a negative value is a moment before it.
    std::chrono::milliseconds fromExpiry;
    bool withdrawn;
};

class Expiry : public ControllerRules, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(Expiry, WithdrawsTheOfferAtItsTimeAndAfter) {
    HubController::Published state = published();
    state.pairing = offer(t0);
    apply(state);

    // The time is passed in rather than taken from the controller's clock, so the boundary can be
    // tested to the millisecond without moving now.
    hub->expirePairing(t0 + GetParam().fromExpiry);
    EXPECT_EQ(hub->pairing().has_value(), !GetParam().withdrawn);
    EXPECT_EQ(hub->notice(),
              GetParam().withdrawn
                  ? HubController::OptionalText(
                        q("合言葉の時間が切れました。もう一度「つなぐ」を押してください"))
                  : std::nullopt);
}

// The expiry moment itself already counts as expired: at -1ms the offer stands, at 0ms it is gone
// and the notice asks the user to start again.
INSTANTIATE_TEST_SUITE_P(Times, Expiry,
                         ::testing::Values(ExpiryCase{"Before", -1ms, false},
                                           ExpiryCase{"AtTheExpiry", 0ms, true},
                                           ExpiryCase{"After", 5000ms, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The expiry notice belongs to an offer that was really withdrawn. If it were set regardless, each
// later check would overwrite unrelated news such as a removed device.
TEST_F(ControllerRules, ExpiryWithoutAnOfferLeavesTheNoticeAlone) {
    HubController::Published state = published();
    state.notice = q("「iPhone」を外しました");
    apply(state);
    hub->expirePairing(t0 + 24h);
    EXPECT_EQ(hub->notice(), q("「iPhone」を外しました"));
}

struct CancelCase {
    const char* name;
    // nullopt means no notice was showing before the cancel, which differs from an empty text.
    std::optional<const char*> noticeBefore;
    bool cleared;
};

class CancelNotices : public ControllerRules, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelNotices, ClearOnlyTheOffersOwnNotices) {
    HubController::Published state = published();
    state.pairing = offer(t0 + 600s);
    if (GetParam().noticeBefore) state.notice = q(*GetParam().noticeBefore);
    apply(state);

    // The offer goes away in each case; only the fate of the notice depends on which text was
    // showing.
    hub->cancelPairing();
    EXPECT_FALSE(hub->pairing());
    if (GetParam().cleared || !GetParam().noticeBefore) {
        EXPECT_EQ(hub->notice(), std::nullopt);
    } else {
        EXPECT_EQ(hub->notice(), q(*GetParam().noticeBefore));
    }
}

// Notices about the offer, link copied and expired, lose their meaning with it and are cleared.
// Those about a paired or removed device, or about the copied licence command, report something
// else and must survive the cancel.
INSTANTIATE_TEST_SUITE_P(
    Notices, CancelNotices,
    ::testing::Values(CancelCase{"LinkCopied", HubController::linkCopiedNotice, true},
                      CancelCase{"Expired", HubController::expiredNotice, true},
                      CancelCase{"Paired", "「iPhone」をつなぎました", false},
                      CancelCase{"Removed", "「iPhone」を外しました", false},
                      CancelCase{"LicenseCopied", HubController::licenseCopiedNotice, false},
                      CancelCase{"None", std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerRules, CopiesGoToTheClipboard) {
    // The clipboard belongs to the QGuiApplication, so the test program must have created one
    // before this runs. Its content is replaced by the copies below.
    QClipboard* clipboard = QGuiApplication::clipboard();
    hub->copyPairingLink();  // no offer: nothing
    EXPECT_EQ(hub->notice(), std::nullopt);

    HubController::Published state = published();
    state.pairing = offer(t0 + 600s);
    state.hubId = "0123456789abcdef0123456789abcdef";
    apply(state);

    hub->copyPairingLink();
    EXPECT_EQ(clipboard->text(), state.pairing->text);
    EXPECT_EQ(hub->notice(), q(HubController::linkCopiedNotice));

    hub->copyHubId();
    EXPECT_EQ(clipboard->text(), q("0123456789abcdef0123456789abcdef"));
    // The link notice from the previous copy is still showing, which proves that copying the id
    // neither sets nor clears a notice.
    EXPECT_EQ(hub->notice(), q(HubController::linkCopiedNotice));  // no notice of its own

    hub->copyLicenseCommand();
    EXPECT_EQ(clipboard->text(), q("sudo xcodebuild -license accept"));
    EXPECT_EQ(hub->notice(),
              q("「sudo xcodebuild -license accept」を写しました。ターミナルに貼って実行してくださ"
                "い（同意すると自動でハブを起こします）"));
}

TEST_F(ControllerRules, WithoutARuntimePairingAndRemovalOnlyTouchTheirFields) {
    HubController::Published state = published();
    // This listed device and the one removed below differ in name but carry the same devId. The
    // notice must use the name of the device passed in, not the one in the list.
    state.devices = {device("iPhone")};
    state.errors.set(Slot::devices, "外せませんでした: x");
    state.errors.set(Slot::devicesFile, "脇へ");
    state.errors.set(Slot::lan, "待ち受け");
    apply(state);

    hub->startPairing();
    EXPECT_FALSE(hub->pairing());

    hub->removeDevice(device("古い iPhone"));
    EXPECT_EQ(hub->notice(), q("「古い iPhone」を外しました"));
    EXPECT_TRUE(hub->devices().empty());
    EXPECT_EQ(hub->errors().text(Slot::devices), std::nullopt);

    // Puts one device back after the removal emptied the list, so the size check after didPair can
    // show that pairing neither appends an entry nor drops one.
    HubControllerTesting::setDevices(*hub, {device("iPhone")});
    state = published();
    state.pairing = offer(t0 + 600s);
    state.errors.set(Slot::devices, "外せませんでした: x");
    apply(state);
    // A finished pairing uses up the offer: it is withdrawn and replaced by a notice naming the
    // new device.
    hub->didPair(device("新しい iPhone"));
    EXPECT_FALSE(hub->pairing());
    EXPECT_EQ(hub->notice(), q("「新しい iPhone」をつなぎました"));
    EXPECT_EQ(hub->devices().size(), 1u);  // the list comes from the store alone
    // The summary covers the filled slots, so this single text proves that devices and devicesFile
    // are both empty by now while the unrelated LAN problem was kept.
    EXPECT_EQ(hub->errors().summary(), "待ち受け");
}

// ---- Login item ----------------------------------------------------------------------------

struct LoginCase {
    const char* name;
    LoginItemStatus status;
    bool on;
    bool needsApproval;
};

class LoginItemState : public ControllerRules, public ::testing::WithParamInterface<LoginCase> {};

// The backend is changed behind the controller's back, as the system settings could do, and the
// published fields must follow only because of the refresh.
TEST_P(LoginItemState, MirrorsTheBackendOnRefresh) {
    loginItem->current = GetParam().status;
    hub->refreshLoginItem();
    EXPECT_EQ(hub->loginItemOn(), GetParam().on);
    EXPECT_EQ(hub->loginItemNeedsApproval(), GetParam().needsApproval);
}

// An item waiting for approval counts as on and also raises the approval flag, so the switch shows
// the user's choice. Not registered and not found both read as off.
INSTANTIATE_TEST_SUITE_P(
    Statuses, LoginItemState,
    ::testing::Values(LoginCase{"Enabled", LoginItemStatus::enabled, true, false},
                      LoginCase{"RequiresApproval", LoginItemStatus::requiresApproval, true, true},
                      LoginCase{"NotRegistered", LoginItemStatus::notRegistered, false, false},
                      LoginCase{"NotFound", LoginItemStatus::notFound, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerRules, ASwitchThatFailsShowsItsErrorUntilOneSucceeds) {
    loginItem->failing = true;
    hub->setLoginItem(true);
    // The error text depends on the direction asked for: this one is for switching on, the one
    // further down for switching off. Both end with the backend's own reason.
    EXPECT_EQ(hub->errors().text(Slot::loginItem),
              "ログイン項目を入れませんでした: autostart folder is read-only");
    EXPECT_FALSE(hub->loginItemOn());

    // The backend is set to enabled while it still refuses changes. Switching off then fails, and
    // loginItemOn must be true: the field follows what the backend reports, not what was
    // requested.
    loginItem->current = LoginItemStatus::enabled;
    hub->setLoginItem(false);
    EXPECT_EQ(hub->errors().text(Slot::loginItem),
              "ログイン項目を外せませんでした: autostart folder is read-only");
    EXPECT_TRUE(hub->loginItemOn());

    loginItem->failing = false;
    hub->setLoginItem(false);
    // One successful switch clears the slot, even though the error it held came from an earlier
    // attempt.
    EXPECT_EQ(hub->errors().summary(), std::nullopt);
    EXPECT_FALSE(hub->loginItemOn());
}

TEST_F(ControllerRules, TheDefaultAppliesAtStartForAnInstalledCopyOnly) {
    EXPECT_EQ(loginItem->registrations, 0);  // the fixture's copy is not installed
    HubController::Options options = testOptions([] { return nullptr; }, loginItem, folders);
    // This option alone decides whether construction registers the login item. The fixture's
    // controller was built without setting it and shares the same fake, so the count goes from 0
    // to exactly 1.
    options.autoRegisterAllowed = true;
    HubController installed(std::move(options));
    EXPECT_EQ(loginItem->registrations, 1);
    EXPECT_TRUE(installed.loginItemOn());
}

// ---- Start without the hub key -------------------------------------------------------------

class FailingKeyring final : public SecretStore {
  public:
    // The callback is expected to throw the error under test. If it returned normally, load()
    // would report that no key is stored, which is a different situation from a key that cannot be
    // read.
    explicit FailingKeyring(std::function<void()> fail) : fail_(std::move(fail)) {}
    std::optional<crypto::SecretBytes> load() override {
        fail_();
        return std::nullopt;
    }
    // Fails in the same way as load(), so a start that tried to store a new key would not get
    // through either.
    void add(const crypto::SecretBytes&) override { fail_(); }

  private:
    std::function<void()> fail_;
};

// fail throws the error, and description is the text expected after the fixed prefix in the error
// summary.
struct KeyErrorCase {
    const char* name;
    std::function<void()> fail;
    std::string description;
};

class StartWithoutKey : public ControllerRules,
                        public ::testing::WithParamInterface<KeyErrorCase> {};

TEST_P(StartWithoutKey, ShowsTheErrorAndStartsNothing) {
    // Set before make(), because the controller reads the login item while it is being constructed
    // and nothing refreshes it afterwards in this test.
    loginItem->current = LoginItemStatus::enabled;
    auto fail = GetParam().fail;
    // The keyring lives only while the maker runs. The error it raises during construction must
    // end up as published state; if it escaped the constructor, the test would stop here.
    make([fail] {
        FailingKeyring keyring(fail);
        return HubRuntime::make(ApplicationBundle(fs::path(VELTRIMORA_BINARY_DIR)), keyring);
    });

    EXPECT_EQ(hub->statusText(), q("起動できません"));
    EXPECT_EQ(hub->errors().texts().size(), 1u);
    EXPECT_EQ(hub->errors().summary(),
              "ハブの鍵を鍵束から読めませんでした: " + GetParam().description);
    EXPECT_EQ(hub->hubId(), QString());
    EXPECT_FALSE(hub->listening());
    EXPECT_EQ(hub->runtime(), nullptr);
    // The login item is still read.
    EXPECT_TRUE(hub->loginItemOn());
    // Connect does nothing, and nothing of the hub side was touched.
    hub->startPairing();
    EXPECT_FALSE(hub->pairing());
    // These folders must not appear: a start that fails on the key has to stop before it creates
    // anything on disk.
    EXPECT_FALSE(fs::exists(folders.data() / "Veltrimora" / "hub"));
    EXPECT_FALSE(fs::exists(folders.data() / "jp.pildu.veltrimora.mac"));

    // The state files are written even without a runtime, so a program reading status.json can see
    // why the hub did not start.
    hub->writeFiles();
    const Json status = readJson(stateFile("status.json"));
    EXPECT_EQ(status["error"], *hub->errors().summary());
    EXPECT_EQ(status["hubId"], "");
    EXPECT_EQ(status["hub"], "idle");
    EXPECT_EQ(status["listening"], false);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, StartWithoutKey,
    ::testing::Values(
        KeyErrorCase{"LockedKeyring",
                     [] { throw KeychainError(KeychainError::interactionNotAllowed); },
                     KeychainError(KeychainError::interactionNotAllowed).description()},
        KeyErrorCase{"NoSecretService", [] { throw KeychainError(KeychainError::notAvailable); },
                     KeychainError(KeychainError::notAvailable).description()},
        KeyErrorCase{"CorruptKey", [] { throw HubIdentityError::corruptKey(); }, "corruptKey"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- State files ---------------------------------------------------------------------------

TEST_F(ControllerRules, StatusIsWrittenOnTheFirstTickAndThenOnlyOnAChange) {
    // An identical file from an earlier process is rewritten all the same.
    fs::create_directories(folders.state());
    hub->writeFiles();
    const Json first = readJson(stateFile("status.json"));
    // Stands for a new process: the fresh controller has no memory of having written anything. Its
    // status equals the one on disk apart from the time, so only updatedAt can show that the first
    // tick wrote again.
    make();
    now = t0 + 10s;
    hub->writeFiles();
    const Json second = readJson(stateFile("status.json"));
    EXPECT_EQ(second["updatedAt"], "2025-03-01T09:30:10Z");
    // Eleven keys are present even in the initial state, so readers find empty values rather than
    // absent keys.
    EXPECT_EQ(first.size(), 11u);

    // Ticks without a change keep the file and its time.
    now = t0 + 3h;
    hub->writeFiles();
    // The comparison includes updatedAt, which stays at 09:30:10 although the clock is now at
    // 12:30. The time therefore marks the last change and not the last tick, and must be left out
    // when deciding whether something changed.
    EXPECT_EQ(readJson(stateFile("status.json")), second);

    HubController::Published state = published();
    state.notice = q("「iPhone」を外しました");
    apply(state);
    hub->writeFiles();
    const Json third = readJson(stateFile("status.json"));
    EXPECT_EQ(third["notice"], "「iPhone」を外しました");
    EXPECT_EQ(third["updatedAt"], "2025-03-01T12:30:00Z");
}

TEST_F(ControllerRules, StatusHoldsThePublishedState) {
    HubController::Published state = published();
    state.hubId = "0123456789abcdef0123456789abcdef";
    state.listening = true;
    state.devices = {device("a"), device("b")};
    state.relayPhase = RelayClient::Phase::waiting(t0 + 30s, false);
    HubProcess::ExitInfo exit;
    exit.status = 3;
    // The log tail is given but does not appear in the expected file; the problem text there names
    // only the exit code.
    exit.logTail = "boom";
    state.hubPhase = HubProcess::Phase::gaveUp(exit, std::nullopt);
    // Set in the opposite order to the expected text: the error field lists 鍵 before 通知, so the
    // order comes from the slots and not from the order of setting.
    state.errors.set(Slot::push, "通知");
    state.errors.set(Slot::identity, "鍵");
    apply(state);
    hub->writeFiles();

    const Json status = readJson(stateFile("status.json"));
    // Compares the whole object, so an added, missing or renamed key fails. pairedDevices is 2
    // although both devices share a devId: it is the length of the list. The relay time is t0 +
    // 30s, written as 09:30:30.
    EXPECT_EQ(status, Json({{"version", "0.1.0"},
                            {"hubId", "0123456789abcdef0123456789abcdef"},
                            {"listening", true},
                            {"relay", "waiting(until: 2025-03-01 09:30:30 +0000, replaced: false)"},
                            {"hub", "gaveUp"},
                            {"hubProblem", "ハブが落ちました（終了コード 3）"},
                            {"pairedDevices", 2},
                            {"pairing", false},
                            {"notice", ""},
                            {"error", "鍵\n通知"},
                            {"updatedAt", "2025-03-01T09:30:00Z"}}));

    // A new waiting time is a change of its own.
    HubControllerTesting::setRelayPhase(*hub, RelayClient::Phase::waiting(t0 + 60s, false));
    now = t0 + 40s;
    hub->writeFiles();
    // Only the waiting time moved, from 09:30:30 to 09:31:00, with the phase still waiting. That
    // is enough for a rewrite, stamped with the clock's t0 + 40s.
    EXPECT_EQ(readJson(stateFile("status.json"))["updatedAt"], "2025-03-01T09:30:40Z");
}

TEST_F(ControllerRules, AnEmptyVersionIsWrittenAsAQuestionMark) {
    version = "";
    // The version is handed over at construction, so the controller from SetUp would still write
    // 0.1.0.
    make();
    hub->writeFiles();
    EXPECT_EQ(readJson(stateFile("status.json"))["version"], "?");
}

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    // A missing path gives 0, which matches none of the expected modes, so the comparison fails
    // instead of reading an uninitialised struct.
    if (::stat(path.c_str(), &info) != 0) return 0;
    // Drops the file type and keeps the permission bits with setuid, setgid and sticky: a regular
    // file's 0100600 becomes 0600.
    return info.st_mode & 07777;
}

TEST_F(ControllerRules, ThePairingFileStandsExactlyWhileTheOfferDoes) {
    HubController::Published state = published();
    state.pairing = offer(t0 + 600s);
    apply(state);
    hub->writeFiles();

    const fs::path file = stateFile("pairing.json");
    const std::string text = readText(file);
    // Looks at the raw text because the parsed form cannot show it: JSON reads an escaped slash
    // and a plain one as the same character, and this checks that the slashes are written escaped.
    EXPECT_NE(text.find("\"link\": \"veltrimora:\\/\\/pair?code=012345"), std::string::npos)
        << text;
    EXPECT_EQ(readJson(file), Json({{"code", "012345"},
                                    {"expiresAt", "2025-03-01T09:40:00Z"},
                                    {"link", state.pairing->text.toStdString()}}));
    // The file holds the pairing code, so only its owner may read it, and the folder is closed to
    // other users as well.
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(folders.state()), 0700u);
    // No file with the temporary suffix may be left beside the finished one, since it would hold
    // the same code.
    EXPECT_FALSE(fs::exists(stateFile("pairing.json.tmp")));

    // The tick's first step notices the expiry; the same tick removes the file.
    now = t0 + 600s;
    // The clock stands exactly at the expiry. Expiry has to run before the files are written; in
    // the other order pairing.json would outlive the offer by a tick and the status would still
    // report it.
    hub->writeFiles();
    EXPECT_FALSE(fs::exists(file));
    const Json status = readJson(stateFile("status.json"));
    EXPECT_EQ(status["pairing"], false);
    EXPECT_EQ(status["notice"], HubController::expiredNotice);
}

TEST_F(ControllerRules, TheFolderComesBackAndARequestWithoutARuntimeOnlyGoesAway) {
    hub->writeFiles();
    fs::remove_all(folders.state());
    hub->writeFiles();
    // Checks the mode again because the folder was created anew by this tick and must not fall
    // back to wider default permissions.
    EXPECT_EQ(modeOf(folders.state()), 0700u);
    // The status file waits for the next change: only a change rewrites it.
    EXPECT_FALSE(fs::exists(stateFile("status.json")));

    // The content is arbitrary here. The request is used up by the tick even though no offer can
    // be made without a runtime; left in place, it would be taken up again on the next tick.
    testing::writeText(stateFile("pairing_request"), "please");
    hub->writeFiles();
    EXPECT_FALSE(fs::exists(stateFile("pairing_request")));
    EXPECT_FALSE(fs::exists(stateFile("pairing.json")));
    EXPECT_FALSE(hub->pairing());
}

TEST_F(ControllerRules, TheFirstTickComesAfterTheIntervalNotAtCreation) {
    // The fixture's controller uses the same state folder. It has to be gone first, so that a
    // status.json found below can only come from the new one.
    hub.reset();
    HubController::Options options = testOptions([] { return nullptr; }, loginItem, folders);
    options.fileInterval = 50ms;
    hub = std::make_unique<HubController>(std::move(options));
    EXPECT_FALSE(fs::exists(stateFile("status.json")));
    // No test code calls writeFiles() here, so the file can appear only through the controller's
    // own 50ms timer.
    EXPECT_TRUE(waitFor([&] { return fs::exists(stateFile("status.json")); }));
}

// ---- Folder check --------------------------------------------------------------------------

TEST_F(ControllerRules, FolderCheckPublishesEachFolderInOrderThenEndsTheCheck) {
    const fs::path home = folders.root() / "home";
    fs::create_directories(home / "Desktop");
    // A plain file under the name of a folder. It must be reported as missing, just like
    // Documents, which is never created; only Desktop is a real folder.
    testing::writeText(home / "Downloads", "a file, not a folder");
    hub.reset();
    HubController::Options options = testOptions([] { return nullptr; }, loginItem, folders);
    options.folders = [home] { return FolderAccess::folders(home, home / "no-user-dirs"); };
    hub = std::make_unique<HubController>(std::move(options));

    // Raised by hand before the check starts, so the wait below cannot succeed at once on the
    // initial false and ends only when the check lowers the flag.
    hub->setFolderChecking(true);
    hub->checkFolders();
    // An assertion that stops the test: comparing the list before the check has ended could see
    // only some of the folders.
    ASSERT_TRUE(waitFor([&] { return !hub->folderChecking(); }));
    EXPECT_EQ(hub->folderStatus(),
              (HubController::FolderList{{q("デスクトップ"), FolderAccess::Result::readable},
                                         {q("ドキュメント"), FolderAccess::Result::missing},
                                         {q("ダウンロード"), FolderAccess::Result::missing}}));
}

}  // namespace hub_controller_test
}  // namespace veltrimora::testing
