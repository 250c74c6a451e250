/*
 * Exercises the store that keeps paired devices in a JSON file: how it loads, sets unusable
 * content aside, cleans single records, and saves after a change. The tests work on a path inside
 * a temporary folder, and several build a second store on the same path to compare what reached
 * the disk with what is in memory. The fixture's open() hangs a counter on the change listener,
 * which tests reset after their setup to tell a real write from a call that changed nothing.
 * Parameterised suites feed edited files to the loader and make saving itself fail.
 */
#include "kit/api/paired_device_store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>

#include "e2e/base64url.hpp"
#include "e2e/tests/json_shapes.hpp"
#include "kit/api/tests/device_fixtures.hpp"

namespace veltrimora {
namespace {

using namespace veltrimora::testing;
using Json = nlohmann::json;

// Optional push fields are left out when unset rather than written as null, so a case can add or
// edit exactly the field it is about.
Json deviceJson(const PairedDevice& d) {
    Json object = {
        {"devPub", d.devPub}, {"devId", d.devId}, {"name", d.name}, {"pairedAt", d.pairedAt}};
    if (d.token) object["token"] = *d.token;
    if (d.env) object["env"] = *d.env;
    if (d.platform) object["platform"] = *d.platform;
    return object;
}

// A changed inode means the file was replaced, an equal one that it was left in place. If stat
// fails, the test is marked as failed but continues, and the zeroed struct gives 0.
ino_t inodeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
}

class PairedDeviceStoreTest : public TemporaryFolder {
  protected:
    // Only the path is chosen here; neither the folder nor the file is created, so a test decides
    // for itself what the store finds.
    void SetUp() override {
        TemporaryFolder::SetUp();
        file = root / "store" / "devices.json";
    }
    // A store whose changes are counted.
    std::unique_ptr<PairedDeviceStore> open() {
        auto store = std::make_unique<PairedDeviceStore>(file);
        // The listener is attached after the constructor has loaded the file, so loading is not
        // counted. It captures the fixture, so the store must not outlive the test.
        store->setOnChange([this](const std::vector<PairedDevice>&) { ++changes; });
        return store;
    }
    fs::path file;
    // Atomic because the concurrent test changes one store from several threads, and the listener
    // runs without the store's lock.
    std::atomic<int> changes = 0;
};

TEST_F(PairedDeviceStoreTest, NoFileStartsEmptyAndFirstChangeMakesPrivateFolderAndFile) {
    // Two missing levels, so the test shows that both folders get mode 0700, not just the
    // innermost one.
    file = root / "a" / "b" / "devices.json";
    auto store = open();
    EXPECT_TRUE(store->devices().empty());
    EXPECT_FALSE(store->movedAside().has_value());
    // Opening alone must leave the disk untouched; the folders appear with the first change.
    EXPECT_FALSE(fs::exists(root / "a"));

    store->add(makeDevice("Phone"));
    EXPECT_EQ(modeOf(root / "a"), 0700u);
    EXPECT_EQ(modeOf(root / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    // The exact listing also proves that no temporary file stays behind after the save.
    EXPECT_EQ(namesIn(root / "a" / "b"), std::vector<std::string>{"devices.json"});
    EXPECT_EQ(changes, 1);
}

TEST_F(PairedDeviceStoreTest, NewStoreReadsWhatTheOldWrote) {
    // The fraction shows that the time is not cut to whole seconds. A quarter is exact in binary,
    // so comparing with == after the round trip through text is sound.
    PairedDevice apns = makeDevice("iPhone", 1700000000.25);
    PairedDevice fcm = makeDevice("Pixel/8 日本");
    PairedDevice plain = makeDevice("iPad");
    {
        // The first store is destroyed at the end of this block, so the reopened one can know the
        // devices only from the file.
        auto store = open();
        store->add(apns);
        store->add(fcm);
        store->add(plain);
        EXPECT_TRUE(store->setPushToken(apns.devId, kApnsToken, "development", std::nullopt));
        EXPECT_TRUE(store->setPushToken(fcm.devId, kFcmToken, std::nullopt, "fcm"));
    }
    apns.token = kApnsToken;
    apns.env = "development";
    fcm.token = kFcmToken;
    fcm.platform = "fcm";

    PairedDeviceStore reopened(file);
    EXPECT_EQ(reopened.devices(), (std::vector<PairedDevice>{apns, fcm, plain}));
    EXPECT_FALSE(reopened.movedAside().has_value());
}

TEST_F(PairedDeviceStoreTest, FileHasSortedKeysUnescapedSlashAndNoAbsentFields) {
    PairedDevice d = makeDevice("a/b");
    auto store = open();
    store->add(d);
    store->setPushToken(d.devId, kApnsToken, "production", std::nullopt);
    std::string text = readText(file);
    EXPECT_NE(text.find("\"a/b\""), std::string::npos) << text;
    EXPECT_NE(text.find('\n'), std::string::npos) << "pretty-printed";
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_EQ(text.find("\"platform\""), std::string::npos);
    // Each key must be found further on than the one before, which proves the sorted order. Zero
    // works as a start because the opening brace and the devices key come before the first
    // record's keys.
    std::size_t last = 0;
    for (const char* key :
         {"\"devId\"", "\"devPub\"", "\"env\"", "\"name\"", "\"pairedAt\"", "\"token\""}) {
        std::size_t at = text.find(key);
        // This has to stop the test: npos is the largest size_t, so a missing key would otherwise
        // pass the comparison below.
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
}

struct BrokenCase {
    const char* name;
    // Receives the device that the test adds later, so a case can damage a valid record instead of
    // writing one by hand.
    std::function<std::string(const PairedDevice&)> contents;
};
// GoogleTest finds this overload by argument type and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const BrokenCase& c, std::ostream* os) {
    *os << c.name;
}

class BrokenFile : public PairedDeviceStoreTest,
                   public ::testing::WithParamInterface<BrokenCase> {};

// The content must survive unchanged under a new name in the same folder, while the original path
// becomes free for the next save.
TEST_P(BrokenFile, IsMovedAsideAndTheStoreStartsEmpty) {
    PairedDevice d = makeDevice("Phone");
    std::string contents = GetParam().contents(d);
    writeText(file, contents);
    // The new name carries the second at which the file was moved. Reading the clock on both sides
    // of open() gives the range of allowed names: with 100 before and 101 after, both
    // devices.broken-100.json and devices.broken-101.json pass.
    std::int64_t before = PrivateFile::nowUnixSeconds();
    auto store = open();
    std::int64_t after = PrivateFile::nowUnixSeconds();

    EXPECT_TRUE(store->devices().empty());
    ASSERT_TRUE(store->movedAside().has_value());
    const fs::path& aside = *store->movedAside();
    EXPECT_EQ(aside.parent_path(), file.parent_path());
    bool named = false;
    for (std::int64_t s = before; s <= after; ++s) {
        named = named || aside.filename() == "devices.broken-" + std::to_string(s) + ".json";
    }
    EXPECT_TRUE(named) << aside;
    EXPECT_EQ(readText(aside), contents);
    EXPECT_FALSE(fs::exists(file));

    // The store must still be usable after the move: a save creates a fresh file at the original
    // path and does not touch the one set aside.
    store->add(d);
    EXPECT_EQ(PairedDeviceStore(file).devices().size(), 1u);
    EXPECT_EQ(readText(aside), contents);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenFile,
    ::testing::Values(
        BrokenCase{"NotJson", [](const PairedDevice&) { return std::string("{\"devices\": ["); }},
        BrokenCase{"TopLevelArray", [](const PairedDevice&) { return std::string("[]"); }},
        BrokenCase{"DevicesMissing", [](const PairedDevice&) { return std::string("{}"); }},
        BrokenCase{"DevicesNotArray",
                   [](const PairedDevice&) { return std::string("{\"devices\": {}}"); }},
        BrokenCase{"DeviceNotObject",
                   [](const PairedDevice&) { return std::string("{\"devices\": [1]}"); }},
        BrokenCase{"SecondDeviceLacksName",
                   [](const PairedDevice& d) {
                       // One record without a required field condemns the whole file, even though
                       // the first record is valid. Compare LoadCleaning, where a record of the
                       // right shape but with a bad id or key is dropped alone.
                       Json second = deviceJson(makeDevice("x"));
                       second.erase("name");
                       // nlohmann turns a brace list into an object when each element is a pair
                       // starting with a string, otherwise into an array. So the outer braces give
                       // an object and the inner ones a list of two records.
                       return Json{{"devices", {deviceJson(d), second}}}.dump();
                   }},
        BrokenCase{"PairedAtAsText",
                   [](const PairedDevice& d) {
                       Json object = deviceJson(d);
                       // The digits are right but the type is text; the loader must not convert
                       // it.
                       object["pairedAt"] = "1700000000";
                       return Json{{"devices", {object}}}.dump();
                   }},
        BrokenCase{"TokenAsNumber",
                   [](const PairedDevice& d) {
                       Json object = deviceJson(d);
                       object["token"] = 5;
                       return Json{{"devices", {object}}}.dump();
                   }},
        BrokenCase{"DevicesNestedDeep",
                   [](const PairedDevice&) {
                       // A reader that recurses once per level could run out of stack here. The
                       // deep value stands where the device list belongs, so it cannot be skipped
                       // as an unknown field.
                       return std::string(R"({"devices":)") + nestedArrays(100000) + "}";
                   }},
        BrokenCase{"InvalidUtf8",
                   [](const PairedDevice& d) {
                       // The damage is done to the finished text because dump() throws on strings
                       // that are not valid UTF-8. The bytes FF and FE occur nowhere in valid
                       // UTF-8.
                       std::string text = Json{{"devices", {deviceJson(d)}}}.dump();
                       return text.replace(text.find("Phone"), 5, "Ph\xFF\xFEne");
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairedDeviceStoreTest, DeepAndWideValuesBesideTheRecordsAreIgnored) {
    // The reader walks only the fields it knows and never copies or writes the others, so
    // values of any depth or size beside them are dropped like any unknown member.
    PairedDevice d = makeDevice("Phone");
    std::string record = deviceJson(d).dump();
    // Inserting before the last character keeps the record one object: {"a":1} would become
    // {"a":1,"deep":...}.
    record.insert(record.size() - 1, R"(,"deep":)" + nestedArrays(100000));
    writeText(file, R"({"devices":[)" + record + R"(],"wide":)" + arrayOfZeros(200000) +
                        R"(,"deeper":)" + nestedArrays(200000) + "}");
    auto store = open();
    EXPECT_EQ(store->devices(), std::vector<PairedDevice>{d});
    EXPECT_FALSE(store->movedAside().has_value());

    ASSERT_TRUE(store->remove(d.devId));
    // Comparing the whole document shows that the save wrote the device list alone, without the
    // extra members that were in the file before.
    EXPECT_EQ(Json::parse(readText(file)), (Json{{"devices", Json::array()}}));
}

TEST_F(PairedDeviceStoreTest, EmptyListIsNotBroken) {
    writeText(file, "{\"devices\": []}");
    auto store = open();
    EXPECT_TRUE(store->devices().empty());
    EXPECT_FALSE(store->movedAside().has_value());
    EXPECT_EQ(namesIn(file.parent_path()), std::vector<std::string>{"devices.json"});
}

// A path that cannot be read is treated differently from content that cannot be understood: the
// store starts empty in both cases, but here nothing is moved and movedAside() stays empty.
TEST_F(PairedDeviceStoreTest, UnreadableFileIsLeftInPlace) {
    // A folder cannot be read as a file, whoever runs the test.
    fs::create_directories(file / "inside");
    auto store = open();
    EXPECT_TRUE(store->devices().empty());
    EXPECT_FALSE(store->movedAside().has_value());
    EXPECT_TRUE(fs::is_directory(file / "inside"));
}

// One stored device record, as edited, and what loading makes of it.
struct CleaningCase {
    const char* name;
    // Changes the record's JSON before it is written to the file, so it can produce values that a
    // PairedDevice could not hold.
    std::function<void(Json&)> edit;
    // Gets the unedited device and returns it as the store should hold it, or nullopt when the
    // record should be dropped.
    std::function<std::optional<PairedDevice>(PairedDevice)> expected;
};
void PrintTo(const CleaningCase& c, std::ostream* os) {
    *os << c.name;
}

class LoadCleaning : public PairedDeviceStoreTest,
                     public ::testing::WithParamInterface<CleaningCase> {};

// The untouched neighbour comes second in the file, so the test also shows that dropping or
// cleaning one record neither loses nor reorders the others.
TEST_P(LoadCleaning, KeepsValidRecordsAndNormalisesTheirPushFields) {
    PairedDevice subject = makeDevice("Subject");
    PairedDevice neighbour = makeDevice("Neighbour");
    Json edited = deviceJson(subject);
    GetParam().edit(edited);
    std::string before = Json{{"devices", {edited, deviceJson(neighbour)}}}.dump();
    writeText(file, before);

    auto store = open();
    std::vector<PairedDevice> expected;
    if (auto kept = GetParam().expected(subject)) expected.push_back(*kept);
    expected.push_back(neighbour);
    EXPECT_EQ(store->devices(), expected);
    EXPECT_FALSE(store->movedAside().has_value());
    EXPECT_EQ(readText(file), before) << "loading does not rewrite the file";
}

// Shared by the cases whose id or key is unacceptable; the store then holds the neighbour alone.
const auto kDropped = [](PairedDevice) { return std::optional<PairedDevice>(); };

INSTANTIATE_TEST_SUITE_P(
    Records, LoadCleaning,
    ::testing::Values(CleaningCase{"UpperCaseDevId",
                                   [](Json& o) {
                                       // Ids are compared as exact text, so a change of case is
                                       // enough to lose the record.
                                       std::string id = o["devId"];
                                       for (char& c : id)
                                           c = static_cast<char>(std::toupper(c));
                                       o["devId"] = id;
                                   },
                                   kDropped},
                      CleaningCase{"PaddedStandardBase64Key",
                                   [](Json& o) {
                                       // The key bytes stay the same and only their spelling
                                       // changes, so the loader must insist on the base64url form
                                       // and not just on what it decodes to.
                                       o["devPub"] = Base64::encode(
                                           *Base64URL::decode(o["devPub"].get<std::string>()));
                                   },
                                   kDropped},
                      CleaningCase{"IdOfAnotherKey",
                                   [](Json& o) { o["devId"] = makeDevice("other").devId; },
                                   kDropped},
                      CleaningCase{"ShortKeyWithItsOwnId",
                                   [](Json& o) {
                                       // The id is computed again from the 31 bytes, so it matches
                                       // the key and the length is the only thing left to reject.
                                       Bytes raw(31, 7);
                                       o["devPub"] = Base64URL::encode(raw);
                                       o["devId"] = KeyId::of(raw);
                                   },
                                   kDropped},
                      CleaningCase{"IntegerTimeAndUnknownKeys",
                                   [](Json& o) {
                                       // A whole number is stored as a JSON integer, not a float,
                                       // and must be accepted as a time all the same. The unknown
                                       // key is ignored and does not cost the record.
                                       o["pairedAt"] = 1700000001;
                                       o["colour"] = "blue";
                                   },
                                   [](PairedDevice d) {
                                       d.pairedAt = 1700000001;
                                       return std::optional(d);
                                   }},
                      CleaningCase{"ApnsSandboxIsDevelopment",
                                   [](Json& o) {
                                       // The loader accepts "sandbox" as another word for
                                       // "development" and keeps the latter in memory.
                                       o["token"] = kApnsToken;
                                       o["env"] = "sandbox";
                                   },
                                   [](PairedDevice d) {
                                       d.token = kApnsToken;
                                       d.env = "development";
                                       return std::optional(d);
                                   }},
                      CleaningCase{"ApnsWithoutEnvIsProductionAndTokenIsCleaned",
                                   [](Json& o) { o["token"] = " " + std::string(64, 'A'); },
                                   [](PairedDevice d) {
                                       // The space is trimmed and the 64 capitals become small
                                       // letters. With no env in the record, an APNs token counts
                                       // as production.
                                       d.token = std::string(64, 'a');
                                       d.env = "production";
                                       return std::optional(d);
                                   }},
                      CleaningCase{"FcmLosesEnv",
                                   [](Json& o) {
                                       o["token"] = kFcmToken;
                                       o["platform"] = "fcm";
                                       // An env has meaning for APNs alone, so it is dropped while
                                       // the token and platform stay.
                                       o["env"] = "development";
                                   },
                                   [](PairedDevice d) {
                                       d.token = kFcmToken;
                                       d.platform = "fcm";
                                       return std::optional(d);
                                   }},
                      CleaningCase{"CapitalFcmIsApnsSoFcmTokenIsDropped",
                                   [](Json& o) {
                                       // The platform is matched with its case, so "FCM" does not
                                       // select FCM. The record is then read as APNs, where this
                                       // token is not valid, and the device stays without any push
                                       // fields.
                                       o["token"] = kFcmToken;
                                       o["platform"] = "FCM";
                                       o["env"] = "production";
                                   },
                                   [](PairedDevice d) { return std::optional(d); }},
                      CleaningCase{"NullTokenClearsEnvAndPlatform",
                                   [](Json& o) {
                                       // Null counts as no token. Env and platform describe a
                                       // token, so they go with it, but the device itself is kept.
                                       o["token"] = nullptr;
                                       o["platform"] = "fcm";
                                       o["env"] = "development";
                                   },
                                   [](PairedDevice d) { return std::optional(d); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairedDeviceStoreTest, SetPushTokenWritesOnlyRealChanges) {
    PairedDevice a = makeDevice("A");
    PairedDevice b = makeDevice("B");
    auto store = open();
    store->add(a);
    store->add(b);
    // The two adds above were counted; from here on the number belongs to the calls under test.
    changes = 0;
    ino_t written = inodeOf(file);

    EXPECT_FALSE(
        store->setPushToken(makeDevice("stranger").devId, kApnsToken, "production", std::nullopt));
    EXPECT_TRUE(store->setPushToken(a.devId, kApnsToken, "production", std::nullopt));
    EXPECT_EQ(changes, 1);
    written = inodeOf(file);
    // The result is true although nothing is written: it says that the device is known, not that
    // something changed. The stranger above gets false.
    EXPECT_TRUE(store->setPushToken(a.devId, kApnsToken, "production", std::nullopt));
    EXPECT_EQ(changes, 1) << "same values: no write";
    EXPECT_EQ(inodeOf(file), written);

    // The same token as an FCM registration changes the kind; FCM keeps no env.
    EXPECT_TRUE(store->setPushToken(a.devId, kApnsToken, "production", "fcm"));
    EXPECT_EQ(store->device(a.devId)->platform, "fcm");
    EXPECT_EQ(store->device(a.devId)->env, std::nullopt);
    EXPECT_TRUE(store->setPushToken(a.devId, kApnsToken, "development", "apns"));
    // "apns" is the default kind and is held as an absent platform, so both ways of registering
    // give equal records.
    EXPECT_EQ(store->device(a.devId)->platform, std::nullopt);
    EXPECT_EQ(store->device(a.devId)->env, "development");
    EXPECT_EQ(changes, 3);

    // A token belongs to one device: B takes it from A in the same write.
    EXPECT_TRUE(store->setPushToken(b.devId, kApnsToken, "production", std::nullopt));
    EXPECT_EQ(changes, 4);
    PairedDeviceStore reopened(file);
    // Checked in a reopened store, so the file itself must show the token with B and A without
    // token or env.
    EXPECT_EQ(reopened.device(a.devId)->token, std::nullopt);
    EXPECT_EQ(reopened.device(a.devId)->env, std::nullopt);
    EXPECT_EQ(reopened.deviceWithToken(kApnsToken)->devId, b.devId);
    EXPECT_EQ(reopened.devices(), store->devices());
}

TEST_F(PairedDeviceStoreTest, RepairingKeepsThePushRegistrationUnlessItBringsOne) {
    PairedDevice d = makeDevice("Old name", 1);
    auto store = open();
    store->add(d);
    store->setPushToken(d.devId, kApnsToken, "development", std::nullopt);

    // Same devId, newer name and time, no token: adding it must replace the record in place and
    // carry over the old token and env.
    PairedDevice again = d;
    again.name = "New name";
    again.pairedAt = 2;
    store->add(again);
    PairedDevice expected = again;
    expected.token = kApnsToken;
    expected.env = "development";
    EXPECT_EQ(store->devices(), std::vector<PairedDevice>{expected});

    // A record that brings its own token replaces the whole registration. It has no env, so the
    // earlier "development" must not linger.
    PairedDevice withToken = again;
    withToken.token = kFcmToken;
    withToken.platform = "fcm";
    store->add(withToken);
    EXPECT_EQ(store->devices(), std::vector<PairedDevice>{withToken});
    EXPECT_EQ(PairedDeviceStore(file).devices(), std::vector<PairedDevice>{withToken});
}

TEST_F(PairedDeviceStoreTest, ClearDropAndRemoveWriteOnlyWhenSomethingChanges) {
    PairedDevice a = makeDevice("A");
    PairedDevice b = makeDevice("B");
    PairedDevice c = makeDevice("C");
    auto store = open();
    // Devices added with the same token (only the registration path takes tokens away).
    a.token = b.token = kApnsToken;
    a.env = b.env = "production";
    store->add(a);
    store->add(b);
    store->add(c);
    changes = 0;

    // C has no token, the stranger is unknown and no device holds the other token, so none of
    // these four calls may write or notify.
    store->clearPushToken(c.devId);
    store->clearPushToken(makeDevice("stranger").devId);
    EXPECT_TRUE(store->dropToken(kOtherApnsToken).empty());
    EXPECT_FALSE(store->remove(makeDevice("stranger").devId));
    EXPECT_EQ(changes, 0);

    EXPECT_EQ(store->devicesWithToken().size(), 2u);
    // The ids come back in list order, and both devices are cleared in a single write, hence one
    // change and not two.
    EXPECT_EQ(store->dropToken(kApnsToken), (std::vector<std::string>{a.devId, b.devId}));
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(store->devicesWithToken().empty());

    store->setPushToken(c.devId, kFcmToken, std::nullopt, "fcm");
    store->clearPushToken(c.devId);
    EXPECT_EQ(store->device(c.devId)->token, std::nullopt);
    EXPECT_EQ(store->device(c.devId)->platform, std::nullopt);
    // One change from dropToken, one from setting C's token and one from clearing it.
    EXPECT_EQ(changes, 3);

    EXPECT_TRUE(store->remove(b.devId));
    a.token.reset();
    a.env.reset();
    c.token.reset();
    EXPECT_EQ(PairedDeviceStore(file).devices(), (std::vector<PairedDevice>{a, c}));
    EXPECT_EQ(changes, 4);
}

TEST_F(PairedDeviceStoreTest, ListenerHearsAfterTheWriteAndWithoutTheLock) {
    auto store = std::make_unique<PairedDeviceStore>(file);
    int heard = 0;
    // The count is checked right after the calls without any waiting, so the listener has to run
    // before each call returns.
    store->setOnChange([&](const std::vector<PairedDevice>& list) {
        ++heard;
        // Reading the store here would deadlock if the lock were still held.
        EXPECT_EQ(store->devices(), list);
        // A second store reads the file from inside the callback, which proves that the new list
        // was on disk before it was announced.
        EXPECT_EQ(PairedDeviceStore(file).devices(), list) << "published before written";
    });
    PairedDevice d = makeDevice("Phone");
    store->add(d);
    store->setPushToken(d.devId, kApnsToken, "production", std::nullopt);
    store->remove(d.devId);
    EXPECT_EQ(heard, 3);
}

// Ways a save fails that hold for root too (CI runs as root, which ignores permissions).
enum class SaveFailure { fileSizeLimit, folderInPlaceOfFile };
void PrintTo(SaveFailure f, std::ostream* os) {
    *os << (f == SaveFailure::fileSizeLimit ? "file size limit" : "folder in place of file");
}

class FailingSave : public PairedDeviceStoreTest,
                    public ::testing::WithParamInterface<SaveFailure> {
  protected:
    // Called once the store holds devices, so that a failed save has something to lose. A failing
    // ASSERT leaves this helper but not the test that called it.
    void breakSaving() {
        if (GetParam() == SaveFailure::fileSizeLimit) {
            // Writing past the limit fails with EFBIG once the signal is ignored.
            oldHandler = std::signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
            rlimit small = oldLimit;
            // Lowering the soft limit alone lets TearDown raise it again without privileges. A
            // file with even one device is longer than 16 bytes.
            small.rlim_cur = 16;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
            limited = true;
        } else {
            // A regular file cannot be renamed over a directory, not even by root. The inner
            // folder later shows that the obstacle was not cleared away.
            fs::remove(file);
            fs::create_directories(file / "inside");
        }
    }
    void TearDown() override {
        // The limit and the signal handler belong to the whole process and would spoil later
        // tests. The limit goes back first, because a write past it with the default handler would
        // kill the program.
        if (limited) {
            ::setrlimit(RLIMIT_FSIZE, &oldLimit);
            std::signal(SIGXFSZ, oldHandler);
        }
        PairedDeviceStoreTest::TearDown();
    }
    bool limited = false;
    rlimit oldLimit{};
    void (*oldHandler)(int) = nullptr;
};

TEST_P(FailingSave, LeavesMemoryFileAndListenersUntouched) {
    PairedDevice a = makeDevice("A");
    PairedDevice b = makeDevice("B");
    auto store = open();
    store->add(a);
    store->add(b);
    store->setPushToken(a.devId, kApnsToken, "production", std::nullopt);
    std::vector<PairedDevice> before = store->devices();
    std::string fileBefore = readText(file);
    changes = 0;

    breakSaving();
    // Listed after saving is broken, so a difference later can come only from the failed
    // operations.
    std::vector<std::string> entriesBefore = namesIn(file.parent_path());
    // Each operation would be a real change: A holds the token, B does not, and C is new. A call
    // that changes nothing would skip the write and not throw.
    std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"add", [&] { store->add(makeDevice("C")); }},
        {"setPushToken",
         [&] { store->setPushToken(b.devId, kApnsToken, "production", std::nullopt); }},
        {"clearPushToken", [&] { store->clearPushToken(a.devId); }},
        {"dropToken", [&] { store->dropToken(kApnsToken); }},
        {"remove", [&] { store->remove(b.devId); }},
    };
    for (auto& [name, operation] : operations) {
        EXPECT_THROW(operation(), std::system_error) << name;
        // As every failure must leave the list as it was, each operation starts from the same
        // state and the order does not matter.
        EXPECT_EQ(store->devices(), before) << name;
        EXPECT_EQ(namesIn(file.parent_path()), entriesBefore) << name << ": temporary file left";
    }
    EXPECT_EQ(changes, 0);
    if (GetParam() == SaveFailure::fileSizeLimit) {
        EXPECT_EQ(readText(file), fileBefore);
    } else {
        EXPECT_TRUE(fs::is_directory(file / "inside"));
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, FailingSave,
                         ::testing::Values(SaveFailure::fileSizeLimit,
                                           SaveFailure::folderInPlaceOfFile),
                         [](const auto& info) {
                             // GoogleTest allows no spaces in test names, so the texts from
                             // PrintTo cannot serve here.
                             return info.param == SaveFailure::fileSizeLimit
                                        ? std::string("FileSizeLimit")
                                        : std::string("FolderInPlaceOfFile");
                         });

TEST_F(PairedDeviceStoreTest, ConcurrentChangesEndConsistentOnDisk) {
    auto store = open();
    constexpr int kThreads = 8;
    constexpr int kDevicesEach = 12;
    // One list per thread, sized up front, lets the threads fill their own list without a lock.
    std::vector<std::vector<PairedDevice>> kept(kThreads);
    std::atomic<int> expectedChanges = 0;
    {
        // A jthread joins when destroyed, so the end of this block waits for all work before the
        // results are read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kDevicesEach; ++i) {
                    PairedDevice d = makeDevice("T" + std::to_string(t) + "-" + std::to_string(i));
                    store->add(d);
                    // A token of its own, so no other thread's device is affected.
                    char digit = "0123456789abcdef"[i % 16];
                    // The digit depends on the step and the ending on the thread, so no token
                    // repeats, and each has 64 characters: thread 3 at step 5 gets 62 fives and
                    // "13".
                    std::string token = std::string(62, digit) + std::to_string(10 + t);
                    store->setPushToken(d.devId, token, "production", std::nullopt);
                    expectedChanges += 2;
                    // Steps 0, 3, 6 and 9 remove their device again, so each thread keeps 8 of 12
                    // and makes 24 + 4 = 28 changes, 224 in total.
                    if (i % 3 == 0) {
                        EXPECT_TRUE(store->remove(d.devId));
                        ++expectedChanges;
                    } else {
                        d.token = token;
                        d.env = "production";
                        kept[t].push_back(d);
                    }
                }
            });
        }
    }
    std::vector<PairedDevice> all = store->devices();
    // Compared before sorting, so the file must match memory in order as well as in content.
    EXPECT_EQ(PairedDeviceStore(file).devices(), all);
    auto byId = [](const PairedDevice& x, const PairedDevice& y) { return x.devId < y.devId; };
    std::vector<PairedDevice> expected;
    for (auto& list : kept)
        expected.insert(expected.end(), list.begin(), list.end());
    // How the threads interleave differs from run to run, so both sides are sorted by id before
    // they are compared.
    std::sort(all.begin(), all.end(), byId);
    std::sort(expected.begin(), expected.end(), byId);
    EXPECT_EQ(all, expected);
    EXPECT_EQ(changes, expectedChanges);
    // Each thread's devices stay in the order that thread added them.
    for (int t = 0; t < kThreads; ++t) {
        std::vector<std::string> order;
        for (const auto& d : store->devices()) {
            // The dash ends the thread number, so that T1 could not match a T10 if there were more
            // threads.
            if (d.name.starts_with("T" + std::to_string(t) + "-")) order.push_back(d.name);
        }
        std::vector<std::string> added;
        for (const auto& d : kept[t])
            added.push_back(d.name);
        EXPECT_EQ(order, added);
    }
}

TEST(PairedDeviceStoreDefault, LivesInTheUserDataFolder) {
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(PairedDeviceStore::defaultFileURL(),
              fs::path("/data/home/jp.pildu.veltrimora.mac/devices.json"));
    // The environment is shared by the whole process. A variable that was unset must be removed
    // again, as an empty value is not the same as none.
    if (saved) {
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
}  // namespace veltrimora
