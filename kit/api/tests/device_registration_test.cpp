/*
 * Checks how a phone's push registration is recognised, read and applied. Two tables drive the
 * pure steps: parseRegistration turns a body into a registration or nothing, and
 * isDeviceRegistration decides from method, path and status whether a call counts as one. The
 * ApplyRegistration tests then run applyDeviceRegistration against a PairedDeviceStore on a real
 * file, looking at the store in memory, at the file's text, or at a second store opened on the
 * same file.
 */
#include "kit/api/device_registration.hpp"

#include <gtest/gtest.h>

#include "kit/api/tests/device_fixtures.hpp"

namespace veltrimora {
namespace {

using namespace veltrimora::testing;

// Answers an optional because a request may carry no body at all; the tests write that case as an
// empty optional, which is distinct from a body that is present but unusable.
std::optional<Bytes> body(const std::string& text) {
    return toBytes(text);
}

// Paired with hex64 to show that case is folded: 64 times 'A' goes in and 64 times 'a' is expected
// back.
std::string hex64Upper() {
    return std::string(64, 'A');
}
std::string hex64() {
    return std::string(64, 'a');
}

struct ParseCase {
    const char* name;
    std::optional<Bytes> body;
    std::optional<DeviceRegistration> expected;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name in a failure, where
// it would otherwise dump the struct's raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseRegistration : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRegistration, ReadsThePhonesBody) {
    EXPECT_EQ(parseRegistration(GetParam().body), GetParam().expected);
}

// The expected token is the lower-case one whatever the body held, so a case that sends capitals
// or a leading space also checks that the token is normalised.
DeviceRegistration apns(std::string env, bool off = false) {
    return DeviceRegistration{hex64(), std::move(env), "apns", off};
}

// Only a bad token or an unreadable body gives nothing; an env, platform or prefs of the wrong
// type falls back to its default and the registration stands. Values are matched by exact case:
// "sandbox" gives development but "Development" gives production, and "FCM" is judged as apns,
// whose rules refuse kFcmToken. The lambda turns each case's name into the test's name, so names
// must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ParseRegistration,
    ::testing::Values(
        ParseCase{"NoBody", std::nullopt, std::nullopt},
        ParseCase{"NotJson", body("token=abc"), std::nullopt},
        ParseCase{"Array", body("[{\"token\":\"" + hex64() + "\"}]"), std::nullopt},
        ParseCase{"TopLevelString", body("\"" + hex64() + "\""), std::nullopt},
        ParseCase{"NoToken", body("{\"env\":\"sandbox\"}"), std::nullopt},
        ParseCase{"TokenNotText", body("{\"token\":5}"), std::nullopt},
        ParseCase{"ShortToken", body("{\"token\":\"abcd\"}"), std::nullopt},
        ParseCase{"PlainApnsIsProduction", body("{\"token\":\"" + hex64Upper() + "\"}"),
                  apns("production")},
        ParseCase{"SandboxIsDevelopment",
                  body("{\"token\":\" " + hex64() + "\",\"env\":\"sandbox\"}"),
                  apns("development")},
        ParseCase{"DevelopmentInCapitalsIsProduction",
                  body("{\"token\":\"" + hex64() + "\",\"env\":\"Development\"}"),
                  apns("production")},
        ParseCase{"EnvNotTextIsProduction", body("{\"token\":\"" + hex64() + "\",\"env\":1}"),
                  apns("production")},
        ParseCase{"PlatformNotTextIsApns", body("{\"token\":\"" + hex64() + "\",\"platform\":7}"),
                  apns("production")},
        ParseCase{
            "Fcm",
            body("{\"token\":\"" + kFcmToken + "\",\"platform\":\"fcm\",\"env\":\"sandbox\"}"),
            DeviceRegistration{kFcmToken, "development", "fcm", false}},
        ParseCase{"CapitalFcmUsesApnsRules",
                  body("{\"token\":\"" + kFcmToken + "\",\"platform\":\"FCM\"}"), std::nullopt},
        ParseCase{"NotifyOff",
                  body("{\"token\":\"" + hex64() + "\",\"prefs\":{\"notify\":\"off\"}}"),
                  apns("production", true)},
        ParseCase{"NotifyOffInCapitals",
                  body("{\"token\":\"" + hex64() + "\",\"prefs\":{\"notify\":\"OFF\"}}"),
                  apns("production")},
        ParseCase{"PrefsNotObject", body("{\"token\":\"" + hex64() + "\",\"prefs\":\"off\"}"),
                  apns("production")},
        ParseCase{"NotifyOffWithoutValidToken",
                  body("{\"token\":\"xyz\",\"prefs\":{\"notify\":\"off\"}}"), std::nullopt},
        // A valid registration, but with a member nested deeper than the reader goes.
        ParseCase{"NestedTooDeep",
                  body("{\"token\":\"" + hex64() + "\",\"x\":" + std::string(300, '[') +
                       std::string(300, ']') + "}"),
                  std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct CallCase {
    const char* method;
    const char* path;
    int status;
    bool registers;
};
void PrintTo(const CallCase& c, std::ostream* os) {
    *os << c.method << " " << c.path << " " << c.status;
}

class RegistrationCall : public ::testing::TestWithParam<CallCase> {};

TEST_P(RegistrationCall, OnlySuccessfulPostsToTheDevicesPath) {
    const CallCase& c = GetParam();
    EXPECT_EQ(isDeviceRegistration(c.method, c.path, c.status), c.registers);
}

// The statuses sit on both edges of the success range: 199 and 300 are refused, 200 and 299
// accepted. Method and path must match exactly, so "post" and a trailing slash both fail.
INSTANTIATE_TEST_SUITE_P(Calls, RegistrationCall,
                         ::testing::Values(CallCase{"POST", "/api/v1/devices", 200, true},
                                           CallCase{"POST", "/api/v1/devices", 201, true},
                                           CallCase{"POST", "/api/v1/devices", 299, true},
                                           CallCase{"POST", "/api/v1/devices", 199, false},
                                           CallCase{"POST", "/api/v1/devices", 300, false},
                                           CallCase{"POST", "/api/v1/devices", 400, false},
                                           CallCase{"POST", "/api/v1/devices", 500, false},
                                           CallCase{"GET", "/api/v1/devices", 200, false},
                                           CallCase{"post", "/api/v1/devices", 200, false},
                                           CallCase{"POST", "/api/v1/devices/", 200, false},
                                           CallCase{"POST", "/api/v1/stream", 200, false}));

class ApplyRegistration : public TemporaryFolder {
  protected:
    // The base must run first: root is empty until then, and the file would land in the working
    // directory. Both devices already exist here, as members are initialised before SetUp runs.
    void SetUp() override {
        TemporaryFolder::SetUp();
        file = root / "devices.json";
        store = std::make_unique<PairedDeviceStore>(file);
        store->add(phone);
        store->add(other);
    }
    fs::path file;
    PairedDevice phone = makeDevice("Phone");
    PairedDevice other = makeDevice("Other");
    std::unique_ptr<PairedDeviceStore> store;
};

// Each check opens a new store on the file, so it proves that the change was saved and not merely
// held in memory.
TEST_F(ApplyRegistration, SetsThenClearsTheSendersToken) {
    applyDeviceRegistration(*store, phone.devId,
                            body("{\"token\":\"" + hex64Upper() + "\",\"env\":\"sandbox\"}"));
    auto stored = PairedDeviceStore(file).device(phone.devId);
    EXPECT_EQ(stored->token, hex64());
    EXPECT_EQ(stored->env, "development");
    // An apns registration leaves the stored platform empty, although parseRegistration itself
    // answers "apns".
    EXPECT_EQ(stored->platform, std::nullopt);

    // The token here is valid and equals the stored one, so it is the "off" preference that clears
    // both token and env.
    applyDeviceRegistration(*store, phone.devId,
                            body("{\"token\":\"" + hex64() + "\",\"prefs\":{\"notify\":\"off\"}}"));
    stored = PairedDeviceStore(file).device(phone.devId);
    EXPECT_EQ(stored->token, std::nullopt);
    EXPECT_EQ(stored->env, std::nullopt);
}

// A push token belongs to one device at a time: when a second device registers the same one, the
// first loses it, so a lookup by token has a single answer.
TEST_F(ApplyRegistration, TokenMovesFromAnotherDevice) {
    applyDeviceRegistration(*store, other.devId,
                            body("{\"token\":\"" + kFcmToken + "\",\"platform\":\"fcm\"}"));
    applyDeviceRegistration(*store, phone.devId,
                            body("{\"token\":\"" + kFcmToken + "\",\"platform\":\"fcm\"}"));
    EXPECT_EQ(store->deviceWithToken(kFcmToken)->devId, phone.devId);
    EXPECT_EQ(store->device(other.devId)->token, std::nullopt);
}

TEST_F(ApplyRegistration, UnusableBodiesAndUnknownDevicesChangeNothing) {
    // Stored before the listener is set, so this change is not counted and there is a token that a
    // wrong clear would remove.
    store->setPushToken(phone.devId, hex64(), "production", std::nullopt);
    std::string before = readText(file);
    int heard = 0;
    store->setOnChange([&](const auto&) { ++heard; });
    // The last body asks for notifications off but carries a bad token; it must not clear the
    // stored one.
    for (const auto& b : {body("[]"), body("not json"), std::optional<Bytes>(),
                          body("{\"token\":\"xyz\",\"prefs\":{\"notify\":\"off\"}}")}) {
        applyDeviceRegistration(*store, phone.devId, b);
    }
    // This body is valid and its token is new, so only the devId, which was never added to the
    // store, can keep it from taking effect.
    applyDeviceRegistration(*store, makeDevice("stranger").devId,
                            body("{\"token\":\"" + std::string(64, 'c') + "\"}"));
    EXPECT_EQ(heard, 0);
    EXPECT_EQ(readText(file), before);
    EXPECT_EQ(store->device(phone.devId)->token, hex64());
}

TEST_F(ApplyRegistration, FailedSaveIsSwallowedAndLeavesTheStore) {
    auto before = store->devices();
    // The file has to go first, since a directory cannot be made where a regular file stands. The
    // devices stay in the store's memory, and the final comparison shows that the failed save left
    // no new token there.
    fs::remove(file);
    fs::create_directories(file / "inside");  // the save's rename fails, also for root
    EXPECT_NO_THROW(
        applyDeviceRegistration(*store, phone.devId, body("{\"token\":\"" + hex64() + "\"}")));
    EXPECT_EQ(store->devices(), before);
}

}  // namespace
}  // namespace veltrimora
