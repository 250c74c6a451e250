/*
 * Exercises HubConfigFile on real files in a temporary folder: creating the config, correcting its
 * edition, setting a broken file aside, tolerant reading, caching and concurrent use. A shared
 * fixture supplies a fixed clock and token maker, so that file names and contents are predictable,
 * and the parameterized suites place a text on disk before they call ensure or read. Checks on
 * writing look at the file itself through onDisk, readText and modeOf, independently of the
 * object's cache. The caching test sets modification times by hand, and its steps build on each
 * other.
 */
#include "kit/hub/hub_config_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <ostream>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "e2e/tests/json_shapes.hpp"
#include "kit/hub/tests/temp_folder.hpp"

namespace veltrimora {

void PrintTo(const HubConfigFile::EnsureResult& result, std::ostream* out) {
    *out << "EnsureResult{" << static_cast<int>(result.kind) << ", " << result.movedTo << "}";
}

void PrintTo(const HubConfigFile::Reading& reading, std::ostream* out) {
    *out << "Reading{" << reading.token.value_or("<none>") << ", "
         << (reading.port ? std::to_string(*reading.port) : "<none>") << "}";
}

namespace {

namespace fs = std::filesystem;
using Json = HubConfigFile::Json;
using testing::arrayOfZeros;
using testing::nestedArrays;
using testing::readText;
using testing::writeText;

// The clock value the fixture hands to its config object. It reappears in the name of a file set
// aside, config.broken-1700000000.json.
constexpr std::int64_t fixedNow = 1700000000;

class HubConfigFileTest : public ::testing::Test {
  protected:
    fs::path folder() const { return temp.path() / "Veltrimora" / "hub"; }
    fs::path file() const { return folder() / "config.json"; }

    // The fixed token maker makes the written defaults comparable as a whole.
    HubConfigFile::EnsureResult ensure(HubConfigFile& config, const std::string& label = "Mac") {
        return config.ensure(label, [] { return std::string("token-from-maker"); });
    }
    // Creates the folders first, since the tests that use this do not let ensure make them. The
    // file gets ordinary permissions here, not the private ones that HubConfigFile applies when it
    // writes.
    void place(const std::string& text) {
        fs::create_directories(folder());
        writeText(file(), text);
    }
    Json onDisk() const { return Json::parse(readText(file())); }
    static mode_t modeOf(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permissions with the set-id and sticky
        // bits, so 0600u matches only if no other such bit is set.
        return st.st_mode & 07777;
    }
    // Gives the file a modification time of our choosing, so that tests do not depend on the
    // clock's resolution.
    void setModified(std::int64_t seconds) {
        // The first entry is the access time, the second the modification time; both get whole
        // seconds with no nanoseconds.
        timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
    }

    // Must stay declared before config: members are initialized in this order, and the initializer
    // of config calls file(), which reads temp.
    testing::TempFolder temp;
    HubConfigFile config{file(), [] { return fixedNow; }};
};

TEST_F(HubConfigFileTest, CreatesPrivateFolderAndFileFromDefaults) {
    // Uses the default clock and the real token maker in place of the fixture's config, so the
    // whole creation path runs as in the application.
    HubConfigFile real(file());
    EXPECT_EQ(real.ensure("My Mac", HubConfigFile::makeAppToken),
              HubConfigFile::EnsureResult::created());
    // Both folder levels were missing, and each one created on the way has to be private, not just
    // the innermost.
    EXPECT_EQ(modeOf(temp.path() / "Veltrimora"), 0700u);
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_EQ(modeOf(file()), 0600u);

    Json object = onDisk();
    std::string token = object.at("app_token");
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Comparing the whole object also catches a surplus key. The random token is taken from the
    // file itself, after its length and alphabet have been checked.
    EXPECT_EQ(object, (Json{{"edition", "public"},
                            {"port", 47810},
                            {"app_token", token},
                            {"label", "My Mac"},
                            {"push_forward_url", "http://127.0.0.1:47901/push"}}));
    // Looks at the raw text, because a parser turns an escaped slash back into a plain one and the
    // comparison above could not tell the two apart.
    EXPECT_NE(readText(file()).find("\"http://127.0.0.1:47901/push\""), std::string::npos)
        << "the slash must not be escaped";
    EXPECT_EQ(real.token(), token);
    EXPECT_EQ(real.baseURL(), "http://127.0.0.1:47810");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1)
        << "no temporary file may stay behind";
}

TEST_F(HubConfigFileTest, AppTokensAreFreshHex) {
    std::string a = HubConfigFile::makeAppToken();
    std::string b = HubConfigFile::makeAppToken();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

struct KeptCase {
    const char* name;
    std::string text;
    HubConfigFile::EnsureResult::Case expected;
    Json after;  // the object on disk afterwards
};

void PrintTo(const KeptCase& c, std::ostream* out) {
    *out << c.name;
}

class EnsureExistingTest : public HubConfigFileTest,
                           public ::testing::WithParamInterface<KeptCase> {};

// The label passed in differs from each stored one, so a kept or corrected file that took over the
// new name would fail the comparison. Absent keys are not filled in from the defaults either:
// OnlyEdition still has just its edition afterwards.
TEST_P(EnsureExistingTest, ChecksOnlyTheEditionAndKeepsEverythingElse) {
    place(GetParam().text);
    std::string before = readText(file());
    EXPECT_EQ(ensure(config, "New Name").kind, GetParam().expected);
    EXPECT_EQ(onDisk(), GetParam().after);
    if (GetParam().expected == HubConfigFile::EnsureResult::Case::kept) {
        EXPECT_EQ(readText(file()), before) << "a kept file is not rewritten";
    } else {
        // The file was placed with ordinary permissions, so 0600 here shows that a rewrite also
        // makes an existing file private.
        EXPECT_EQ(modeOf(file()), 0600u);
    }
}

// An edition that is missing, of another type or of another value is corrected to "public" and the
// other keys survive, nested values and numbers included. The 200 nested arrays are still
// accepted, whereas the 100000 in the broken cases are not.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnsureExistingTest,
    ::testing::Values(
        KeptCase{"OnlyEdition", R"({"edition":"public"})", HubConfigFile::EnsureResult::Case::kept,
                 Json{{"edition", "public"}}},
        KeptCase{"LabelKeptWhenNameChanged", R"({"edition":"public","label":"Old"})",
                 HubConfigFile::EnsureResult::Case::kept,
                 Json{{"edition", "public"}, {"label", "Old"}}},
        KeptCase{"OtherEdition",
                 R"({"edition":"pro","label":"Old","port":8080,"extra":{"a":[1,2.5,null]}})",
                 HubConfigFile::EnsureResult::Case::fixedEdition,
                 Json{{"edition", "public"},
                      {"label", "Old"},
                      {"port", 8080},
                      {"extra", {{"a", {1, 2.5, nullptr}}}}}},
        KeptCase{"NumericEdition", R"({"edition":1,"app_token":"t"})",
                 HubConfigFile::EnsureResult::Case::fixedEdition,
                 Json{{"edition", "public"}, {"app_token", "t"}}},
        KeptCase{"NoEdition", R"({})", HubConfigFile::EnsureResult::Case::fixedEdition,
                 Json{{"edition", "public"}}},
        KeptCase{"NestedWithinTheReadersLimit", R"({"extra":)" + nestedArrays(200) + "}",
                 HubConfigFile::EnsureResult::Case::fixedEdition,
                 Json{{"edition", "public"}, {"extra", Json::parse(nestedArrays(200))}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BrokenCase {
    const char* name;
    std::string text;
};

void PrintTo(const BrokenCase& c, std::ostream* out) {
    *out << c.name;
}

class EnsureBrokenTest : public HubConfigFileTest,
                         public ::testing::WithParamInterface<BrokenCase> {};

// The name of the file set aside comes from the fixture's clock. The original bytes must survive
// there unchanged, so that nothing the user wrote is lost, and the new file holds the plain
// defaults with nothing salvaged from the old one.
TEST_P(EnsureBrokenTest, MovesTheFileAsideAndWritesDefaults) {
    place(GetParam().text);
    fs::path aside = folder() / "config.broken-1700000000.json";
    EXPECT_EQ(ensure(config, "New Name"), HubConfigFile::EnsureResult::replacedBroken(aside));
    EXPECT_EQ(readText(aside), GetParam().text);
    EXPECT_EQ(onDisk(), HubConfigFile::makeDefaults("New Name", [] { return "token-from-maker"; }));
}

// An empty file counts as broken, not as missing. Valid JSON is not enough either: the top level
// must be an object, and the nesting and the number of values must stay within the reader's
// limits.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnsureBrokenTest,
    ::testing::Values(BrokenCase{"Empty", ""}, BrokenCase{"NotJSON", "port = 8080"},
                      BrokenCase{"Array", R"([{"edition":"public"}])"},
                      BrokenCase{"String", R"("public")"},
                      BrokenCase{"Truncated", R"({"edition":"pub)"},
                      BrokenCase{"InvalidUTF8", "{\"label\":\"\xff\"}"},
                      // Copying and pretty-printing these ran out of
                      // stack or grew to gigabytes.
                      BrokenCase{"NestedTooDeep", R"({"label":)" + nestedArrays(100000) + "}"},
                      BrokenCase{"TooManyValues", R"({"extra":)" + arrayOfZeros(20000) + "}"}),
    [](const auto& info) { return std::string(info.param.name); });

// The fixed clock forces a name clash with an earlier file set aside. That one must not be
// overwritten, and because the move failed, the defaults must not replace the broken file, which
// would then be lost.
TEST_F(HubConfigFileTest, AFailedMoveAsideIsThrownAndWritesNothing) {
    place("not json");
    writeText(folder() / "config.broken-1700000000.json", "earlier");
    EXPECT_THROW(ensure(config), std::system_error);
    EXPECT_EQ(readText(file()), "not json");
    EXPECT_EQ(readText(folder() / "config.broken-1700000000.json"), "earlier");
}

TEST_F(HubConfigFileTest, AFolderThatCannotBeMadeIsThrown) {
    fs::create_directories(temp.path() / "Veltrimora");
    writeText(folder(), "a file where the folder belongs");
    // A try block instead of EXPECT_THROW, because the error code is checked as well as the type.
    try {
        ensure(config);
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::not_a_directory);
    }
    EXPECT_EQ(readText(folder()), "a file where the folder belongs");
}

TEST_F(HubConfigFileTest, ObjectsThatCannotBeWrittenLeaveTheFileAlone) {
    place(R"({"edition":"public"})");
    // The byte 0xff is not valid UTF-8, so the object cannot be turned into JSON text. The
    // unchanged file at the end shows that both failures come before anything on disk is touched.
    EXPECT_THROW(config.write(Json{{"label", "\xff"}}), Json::exception);
    EXPECT_THROW(config.write(Json::array()), std::invalid_argument);
    EXPECT_EQ(readText(file()), R"({"edition":"public"})");
}

struct ReaderCase {
    const char* name;
    std::string text;
    // An existing but unusable file gives an empty Reading, while no value at all is kept for a
    // missing file.
    std::optional<HubConfigFile::Reading> reading;
    std::string baseURL;
};

void PrintTo(const ReaderCase& c, std::ostream* out) {
    *out << c.name;
}

class ReaderTest : public HubConfigFileTest, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(ReaderTest, ToleratesMissingAndMistypedValues) {
    place(GetParam().text);
    EXPECT_EQ(config.read(), GetParam().reading);
    EXPECT_EQ(config.baseURL(), GetParam().baseURL);
    // The conditional keeps the comparison valid for a case without a reading: token() must then
    // be empty as well.
    EXPECT_EQ(config.token(), GetParam().reading ? GetParam().reading->token : std::nullopt);
}

using Reading = HubConfigFile::Reading;
const std::string defaultBase = "http://127.0.0.1:47810";

// A value of the wrong type reads as absent, and so does an empty token. A whole number outside
// the port range is different: 0, 70000 and -1 are reported as read, but baseURL falls back to the
// default port. 65535 is the highest that reaches the URL. The last two cases hold a good token
// and port, yet the whole file is refused for its size or depth.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderTest,
    ::testing::Values(
        ReaderCase{"OnlyEdition", R"({"edition":"public"})", Reading{}, defaultBase},
        ReaderCase{"Both", R"({"port":8080,"app_token":"abc"})", Reading{"abc", 8080},
                   "http://127.0.0.1:8080"},
        ReaderCase{"Highest", R"({"port":65535})", Reading{{}, 65535}, "http://127.0.0.1:65535"},
        ReaderCase{"PortAsText", R"({"port":"8080"})", Reading{}, defaultBase},
        ReaderCase{"PortZero", R"({"port":0})", Reading{{}, 0}, defaultBase},
        ReaderCase{"PortTooLarge", R"({"port":70000})", Reading{{}, 70000}, defaultBase},
        ReaderCase{"PortNegative", R"({"port":-1})", Reading{{}, -1}, defaultBase},
        ReaderCase{"PortFraction", R"({"port":8080.5})", Reading{}, defaultBase},
        ReaderCase{"PortBoolean", R"({"port":true})", Reading{}, defaultBase},
        ReaderCase{"PortHuge", R"({"port":18446744073709551615})", Reading{}, defaultBase},
        ReaderCase{"EmptyToken", R"({"app_token":""})", Reading{}, defaultBase},
        ReaderCase{"NumericToken", R"({"app_token":5})", Reading{}, defaultBase},
        ReaderCase{"NotJSON", "{", Reading{}, defaultBase},
        ReaderCase{"Array", "[8080]", Reading{}, defaultBase},
        ReaderCase{"NestedTooDeep",
                   R"({"app_token":"abc","port":8080,"x":)" + nestedArrays(100000) + "}", Reading{},
                   defaultBase},
        ReaderCase{"TooManyValues",
                   R"({"app_token":"abc","port":8080,"x":)" + arrayOfZeros(20000) + "}", Reading{},
                   defaultBase}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HubConfigFileTest, AMissingFileReadsAsNothing) {
    EXPECT_EQ(config.read(), std::nullopt);
    EXPECT_EQ(config.baseURL(), defaultBase);
    EXPECT_EQ(config.token(), std::nullopt);
    EXPECT_EQ(config.port(), 47810);
}

// Each step relies on what the previous read left in the cache, so the order of the steps matters.
// The stamp is set before each read, which leaves the test in control of whether the file looks
// changed.
TEST_F(HubConfigFileTest, TheCacheFollowsTheFile) {
    place(R"({"app_token":"aaaa","port":8001})");
    setModified(1000);
    EXPECT_EQ(config.read(), (Reading{"aaaa", 8001}));

    // Changed in place with the same size and stamp: the cached reading stands, which shows
    // that an unchanged file is not parsed again.
    writeText(file(), R"({"app_token":"bbbb","port":8002})");
    setModified(1000);
    EXPECT_EQ(config.read(), (Reading{"aaaa", 8001}));

    // A new stamp is seen.
    setModified(1001);
    // The text has been the same since the step before; only the stamp moved from 1000 to 1001,
    // and that alone brings out the second version.
    EXPECT_EQ(config.read(), (Reading{"bbbb", 8002}));

    // Our own write always makes the next read parse, whatever the stamp.
    config.write(Json{{"app_token", "cccc"}, {"port", 8003}});
    // Puts back the stamp of the last cached reading, so the time cannot be what reveals the new
    // content.
    setModified(1001);
    EXPECT_EQ(config.token(), "cccc");

    // Another program replacing the file within the same second is seen too.
    fs::path other = folder() / "other.json";
    writeText(other, R"({"app_token":"dddd","port":8004})");
    // The rename puts a different file under the same name. As the stamp is set to 1001 once more,
    // the change has to be noticed by something other than the time.
    fs::rename(other, file());
    setModified(1001);
    EXPECT_EQ(config.baseURL(), "http://127.0.0.1:8004");

    // Deleted while running: nothing, then the defaults.
    fs::remove(file());
    // This read has to drop the cached reading as well as return nothing; the last step depends on
    // it.
    EXPECT_EQ(config.read(), std::nullopt);
    EXPECT_EQ(config.baseURL(), defaultBase);
    EXPECT_EQ(config.token(), std::nullopt);

    // And back again with the very stamp it had before: the cleared cache does not revive it.
    place(R"({"app_token":"eeee","port":8005})");
    setModified(1001);
    EXPECT_EQ(config.token(), "eeee");
}

// One object is shared by the writer and four readers, so this covers its internal locking as well
// as the replacement of the file on disk.
TEST_F(HubConfigFileTest, ReadersOnManyThreadsSeeOnlyWrittenVersions) {
    ensure(config);
    // Filled completely before the threads start: 41 tokens, the one from ensure and the 40
    // written below.
    std::set<std::string> written{"token-from-maker"};
    for (int i = 0; i < 40; ++i)
        written.insert("token-" + std::to_string(i));

    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    // One set for each reader, sized up front, so that the threads need no lock and the elements
    // do not move while they are in use.
    std::vector<std::set<std::string>> seen(4);
    for (std::size_t r = 0; r < seen.size(); ++r) {
        // The index is captured by value because the loop changes it while the threads run;
        // everything else outlives them and is captured by reference.
        readers.emplace_back([&, r] {
            while (!done.load()) {
                std::optional<std::string> token = config.token();
                // The file is replaced atomically, so it never reads as missing or partial.
                seen[r].insert(token.value_or("<none>"));
            }
        });
    }
    for (int i = 0; i < 40; ++i) {
        config.write(Json{{"edition", "public"}, {"app_token", "token-" + std::to_string(i)}});
    }
    done = true;
    // The sets may be read only after the join, when no reader can still be inserting.
    for (auto& reader : readers)
        reader.join();
    for (const auto& tokens : seen) {
        for (const auto& token : tokens)
            EXPECT_TRUE(written.count(token)) << token;
    }
}

TEST(HubConfigFileLocationTest, LivesInTheDataFolder) {
    const char* old = ::getenv("XDG_DATA_HOME");
    // Copied before the variable is changed, since setenv may invalidate the text that getenv
    // pointed to.
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(HubConfigFile::defaultURL(), "/srv/data/Veltrimora/hub/config.json");
    EXPECT_EQ(HubConfigFile(HubConfigFile::defaultURL()).directory(), "/srv/data/Veltrimora/hub");
    // The pointer still tells an unset variable from an empty one, so each is restored as it was.
    if (old) {
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
}  // namespace veltrimora
