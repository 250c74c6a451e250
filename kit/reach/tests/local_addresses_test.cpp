/*
 * Checks how LocalAddresses turns a machine's interfaces, its host name and a web base into the
 * ordered list of URLs a phone should try, and how it parses addresses and sorts links into Wi-Fi,
 * wired and other. Most of it is tables: a row struct, a PrintTo that names the row, and one
 * assertion run for each row. Link kinds are read from a fake /sys/class/net built in a temporary
 * folder, and host names come from a fake source. A few tests ask the running machine instead and
 * compare with the `ip` command or with rules that hold whatever its network looks like.
 */
#include "kit/reach/local_addresses.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "kit/reach/local_host_name.hpp"

namespace veltrimora {
namespace {

namespace fs = std::filesystem;
using LocalAddresses::Interface;
using Kind = LocalAddresses::Interface::Kind;

constexpr const char* hubId = "0123456789abcdef0123456789abcdef";
// Has to stay equal to the relay base passed in the test, then "/h/", then hubId. It closes the
// expected list of each row in the first table.
constexpr const char* web = "https://relay.example.org/h/0123456789abcdef0123456789abcdef";

// `expected` is the complete list in order, so a URL too many fails the row just as a missing or
// misplaced one does.
struct HubURLsCase {
    const char* title;
    std::vector<Interface> interfaces;
    std::optional<std::string> hostName;
    std::vector<std::string> expected;
};

void PrintTo(const HubURLsCase& c, std::ostream* out) {
    *out << c.title;
}

class HubURLsTest : public ::testing::TestWithParam<HubURLsCase> {};

// The id, port and web base are the same for all rows; only the interfaces and the host name vary.
TEST_P(HubURLsTest, OrdersTheAddressesAPhoneShouldTry) {
    EXPECT_EQ(LocalAddresses::hubURLs(GetParam().interfaces, hubId, 47900,
                                      "https://relay.example.org", GetParam().hostName),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HubURLsTest,
    ::testing::Values(
        HubURLsCase{"wifi before wired whatever the input order",
                    {{"en5", "10.0.0.7", Kind::wired}, {"en0", "192.168.1.20", Kind::wifi}},
                    {},
                    {"http://192.168.1.20:47900", "http://10.0.0.7:47900", web}},
        HubURLsCase{"numbers in names compare as numbers",
                    {{"en10", "192.168.1.10", Kind::wifi}, {"en2", "192.168.1.2", Kind::wifi}},
                    {},
                    {"http://192.168.1.2:47900", "http://192.168.1.10:47900", web}},
        HubURLsCase{"equal numbers compare names as text",
                    {{"en2", "192.168.1.2", Kind::wired}, {"en02", "192.168.1.102", Kind::wired}},
                    {},
                    {"http://192.168.1.102:47900", "http://192.168.1.2:47900", web}},
        HubURLsCase{
            "prefixes compare as text before numbers",
            {{"eth0", "10.0.0.3", Kind::wired},
             {"en9", "10.0.0.2", Kind::wired},
             {"bridge100", "10.0.0.1", Kind::wired}},
            {},
            {"http://10.0.0.1:47900", "http://10.0.0.2:47900", "http://10.0.0.3:47900", web}},
        HubURLsCase{"several addresses of one interface keep their order",
                    {{"en0", "192.168.1.21", Kind::wifi},
                     {"en0", "192.168.1.20", Kind::wifi},
                     {"en1", "192.168.1.30", Kind::wifi}},
                    {},
                    {"http://192.168.1.21:47900", "http://192.168.1.20:47900",
                     "http://192.168.1.30:47900", web}},
        HubURLsCase{"link-local addresses are left out",
                    {{"en0", "169.254.10.1", Kind::wifi}, {"en1", "169.254.0.9", Kind::wired}},
                    {},
                    {web}},
        HubURLsCase{"shared addresses follow the LAN ones in input order, any kind",
                    {{"en0", "100.100.5.9", Kind::wifi},
                     {"utun3", "100.64.0.1", Kind::other},
                     {"en1", "192.168.1.5", Kind::wired},
                     {"en0", "192.168.1.4", Kind::wifi}},
                    {},
                    {"http://192.168.1.4:47900", "http://192.168.1.5:47900",
                     "http://100.100.5.9:47900", "http://100.64.0.1:47900", web}},
        HubURLsCase{"only shared addresses of other links are offered",
                    {{"utun3", "10.8.0.2", Kind::other}, {"docker0", "172.17.0.1", Kind::other}},
                    {},
                    {web}},
        HubURLsCase{"addresses just outside the shared block are ordinary",
                    {{"en0", "100.128.0.1", Kind::wifi}, {"utun1", "100.63.255.255", Kind::other}},
                    {},
                    {"http://100.128.0.1:47900", web}},
        HubURLsCase{"text that is no address is left out",
                    {{"en0", "not.an.address", Kind::wifi}, {"en1", "192.168.1", Kind::wired}},
                    {},
                    {web}},
        HubURLsCase{"the local name comes before the web address",
                    {{"en0", "192.168.1.20", Kind::wifi}},
                    "My-Mac",
                    {"http://192.168.1.20:47900", "http://My-Mac.local:47900", web}},
        HubURLsCase{"a name that is no DNS label is left out", {}, "My Mac", {web}},
        HubURLsCase{"the same address on two links is listed once",
                    {{"en1", "192.168.1.20", Kind::wired},
                     {"en0", "192.168.1.20", Kind::wifi},
                     {"utun0", "100.64.1.1", Kind::other},
                     {"utun1", "100.64.1.1", Kind::other}},
                    {},
                    {"http://192.168.1.20:47900", "http://100.64.1.1:47900", web}},
        HubURLsCase{"nothing but the web address", {}, {}, {web}}));

TEST(HubURLs, UsesTheGivenPortAndDropsAWebBaseThatFormsNoURL) {
    std::vector<Interface> interfaces = {{"en0", "192.168.1.20", Kind::wifi}};
    // The web URL is the base followed by "/h/" and the id, and it keeps the base's own port; 8080
    // goes into the local URLs only.
    EXPECT_EQ(LocalAddresses::hubURLs(interfaces, "abc", 8080, "http://127.0.0.1:9000", "host"),
              (std::vector<std::string>{"http://192.168.1.20:8080", "http://host.local:8080",
                                        "http://127.0.0.1:9000/h/abc"}));
    // A base that forms no URL costs just the web entry; the LAN address is still offered.
    EXPECT_EQ(LocalAddresses::hubURLs(interfaces, "abc", 8080, "not a base", std::nullopt),
              std::vector<std::string>{"http://192.168.1.20:8080"});
}

// An absent `url` means that the name is not offered at all.
struct LocalURLCase {
    std::optional<std::string> name;
    std::optional<std::string> url;
};

// Quotes keep the empty name apart from an absent one in failure output.
void PrintTo(const LocalURLCase& c, std::ostream* out) {
    *out << (c.name ? '"' + *c.name + '"' : std::string("absent"));
}

class LocalURLTest : public ::testing::TestWithParam<LocalURLCase> {};

TEST_P(LocalURLTest, OffersOnlyValidLabels) {
    EXPECT_EQ(LocalAddresses::localURL(GetParam().name, 47900), GetParam().url);
}

// The rows mark the limits of a DNS label: 1 to 63 letters, digits or hyphens with no hyphen at
// either end. 63 times 'a' passes and 64 times fails, a label of digits only is fine, and a dot, a
// blank, an underscore or a byte outside ASCII rules the name out. A refused name is dropped and
// not repaired.
INSTANTIATE_TEST_SUITE_P(
    Table, LocalURLTest,
    ::testing::Values(LocalURLCase{"My-Mac", "http://My-Mac.local:47900"},
                      LocalURLCase{"host2", "http://host2.local:47900"},
                      LocalURLCase{"7", "http://7.local:47900"},
                      LocalURLCase{std::string(63, 'a'),
                                   "http://" + std::string(63, 'a') + ".local:47900"},
                      LocalURLCase{std::string(64, 'a'), {}}, LocalURLCase{"-mac", {}},
                      LocalURLCase{"mac-", {}}, LocalURLCase{"-", {}}, LocalURLCase{"My Mac", {}},
                      LocalURLCase{"my.mac", {}}, LocalURLCase{"my_mac", {}},
                      LocalURLCase{"Mac\xc3\xa9", {}}, LocalURLCase{"", {}},
                      LocalURLCase{std::nullopt, {}}));

// Absent octets mean that the text is no address.
struct IPv4Case {
    const char* text;
    std::optional<std::array<int, 4>> octets;
};

// The quotes make a leading or trailing blank visible, which is all that sets some rows apart.
void PrintTo(const IPv4Case& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class ParseIPv4Test : public ::testing::TestWithParam<IPv4Case> {};

TEST_P(ParseIPv4Test, ReadsFourOctets) {
    EXPECT_EQ(LocalAddresses::parseIPv4(GetParam().text), GetParam().octets);
}

using Octets = std::array<int, 4>;
// Empty parts between dots are skipped, so "1..2.3.4" and ".1.2.3.4." both leave the four parts 1,
// 2, 3 and 4. Each part is read as a decimal number that may have leading zeros or a plus sign:
// "001" is 1, not octal. There must be exactly four parts from 0 to 255, with no blanks, and a
// number too large for an integer is refused like 256 is. "..." fails because no part is left.
INSTANTIATE_TEST_SUITE_P(Table, ParseIPv4Test,
                         ::testing::Values(IPv4Case{"192.168.1.20", Octets{192, 168, 1, 20}},
                                           IPv4Case{"0.0.0.0", Octets{0, 0, 0, 0}},
                                           IPv4Case{"255.255.255.255", Octets{255, 255, 255, 255}},
                                           IPv4Case{"1..2.3.4", Octets{1, 2, 3, 4}},
                                           IPv4Case{".1.2.3.4.", Octets{1, 2, 3, 4}},
                                           IPv4Case{"001.2.3.4", Octets{1, 2, 3, 4}},
                                           IPv4Case{"+1.2.3.4", Octets{1, 2, 3, 4}},
                                           IPv4Case{"1.2.3", {}}, IPv4Case{"1.2.3.4.5", {}},
                                           IPv4Case{"256.1.1.1", {}}, IPv4Case{"-1.2.3.4", {}},
                                           IPv4Case{"1.2.3.x", {}}, IPv4Case{" 1.2.3.4", {}},
                                           IPv4Case{"1.2.3.4 ", {}},
                                           IPv4Case{"99999999999999999999.1.1.1", {}},
                                           IPv4Case{"", {}}, IPv4Case{"...", {}}));

struct SharedCase {
    const char* text;
    bool shared;
};

void PrintTo(const SharedCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class SharedAddressTest : public ::testing::TestWithParam<SharedCase> {};

TEST_P(SharedAddressTest, KnowsTheSharedBlock) {
    EXPECT_EQ(LocalAddresses::isSharedAddress(GetParam().text), GetParam().shared);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SharedAddressTest,
    ::testing::Values(SharedCase{"100.64.0.0", true}, SharedCase{"100.127.255.255", true},
                      SharedCase{"100.100.5.9", true}, SharedCase{"100.63.255.255", false},
                      SharedCase{"100.128.0.0", false}, SharedCase{"10.64.0.1", false},
                      SharedCase{"100.64", false}, SharedCase{"", false}));

// The two parts that order interface names: the text before the digits and the number after it.
struct NaturalKeyCase {
    const char* name;
    const char* prefix;
    std::int64_t number;
};

void PrintTo(const NaturalKeyCase& c, std::ostream* out) {
    *out << '"' << c.name << '"';
}

class NaturalKeyTest : public ::testing::TestWithParam<NaturalKeyCase> {};

TEST_P(NaturalKeyTest, SplitsNameAndNumber) {
    EXPECT_EQ(LocalAddresses::naturalKey(GetParam().name),
              (LocalAddresses::NaturalKey{GetParam().prefix, GetParam().number}));
}

// Stands for "no usable number". Being the largest value, it puts such a name behind the numbered
// ones with the same prefix: "en" sorts after "en0".
constexpr std::int64_t noNumber = std::numeric_limits<std::int64_t>::max();
// The prefix ends at the first digit, and the rest counts only if it is a number as a whole.
// "en1s2" splits into "en" and "1s2", which is none, so it gets noNumber, and so does the 20-digit
// row, which does not fit 64 bits. "en02" and "en2" share a key, which is why the sorting also
// needs the full text.
INSTANTIATE_TEST_SUITE_P(
    Table, NaturalKeyTest,
    ::testing::Values(NaturalKeyCase{"en0", "en", 0}, NaturalKeyCase{"bridge100", "bridge", 100},
                      NaturalKeyCase{"en02", "en", 2}, NaturalKeyCase{"en1s2", "en", noNumber},
                      NaturalKeyCase{"enp3s0", "enp", noNumber},
                      NaturalKeyCase{"en", "en", noNumber}, NaturalKeyCase{"7", "", 7},
                      NaturalKeyCase{"", "", noNumber},
                      NaturalKeyCase{"en99999999999999999999", "en", noNumber}));

struct GuessCase {
    const char* name;
    Kind kind;
};

void PrintTo(const GuessCase& c, std::ostream* out) {
    *out << '"' << c.name << '"';
}

class KindGuessTest : public ::testing::TestWithParam<GuessCase> {};

TEST_P(KindGuessTest, GuessesFromTheNameOnlyWithoutAKind) {
    // With two arguments the kind is guessed from the name. The next check passes a kind, which
    // must win over any guess.
    EXPECT_EQ(Interface(GetParam().name, "10.0.0.1").kind, GetParam().kind);
    EXPECT_EQ(Interface(GetParam().name, "10.0.0.1", Kind::wifi).kind, Kind::wifi);
}

// Only "en" followed by nothing but digits is guessed as wired; all the other rows end as `other`.
// That includes eth0 and enp3s0, which the kernel's folder can identify as wired, so the guess is
// merely the fallback when no kind is known.
INSTANTIATE_TEST_SUITE_P(
    Table, KindGuessTest,
    ::testing::Values(GuessCase{"en0", Kind::wired}, GuessCase{"en12", Kind::wired},
                      GuessCase{"en", Kind::other}, GuessCase{"enx1", Kind::other},
                      GuessCase{"enp3s0", Kind::other}, GuessCase{"bridge0", Kind::other},
                      GuessCase{"eth0", Kind::other}));

// A fake /sys/class/net: one folder per link holding the entries the kind map looks at.
class SysClassNetTest : public ::testing::Test {
  protected:
    // mkdtemp writes the chosen name into its argument, so the pattern has to be a writable array
    // and not a string literal. A failed ASSERT in SetUp keeps the test body from running.
    void SetUp() override {
        char pattern[] = "/tmp/sys-class-net-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    // The error_code overload does not report a failed removal by throwing, so clean-up cannot
    // turn into a test failure.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // `type` ends with a newline, as the kernel's own files do. An entry may be a path such as
    // "brif/eth1"; create_directories makes the folders in between.
    void link(const std::string& name, const std::string& type,
              std::initializer_list<const char*> entries = {}) {
        fs::create_directories(root / name);
        std::ofstream(root / name / "type") << type << "\n";
        for (const char* entry : entries)
            fs::create_directories(root / name / entry);
    }
    fs::path root;
};

TEST_F(SysClassNetTest, MapsKernelLinkKinds) {
    // A wireless or phy80211 entry means Wi-Fi, and it outweighs the device entry that wired links
    // have as well.
    link("wlan0", "1", {"wireless", "device"});
    link("wlp2s0", "1", {"phy80211", "device"});
    link("eth0", "1", {"device"});
    link("enp3s0", "1", {"device"});
    link("enx00e04c", "1", {"device"});
    link("eth1", "1", {"device"});
    // A bridge takes its kind from its members: br0 is wired because eth1 is. docker0 has just a
    // veth without a device behind it and virbr0 has no member, so both are `other`.
    link("br0", "1", {"bridge", "brif/eth1"});
    link("veth12ab", "1");
    link("docker0", "1", {"bridge", "brif/veth12ab"});
    link("virbr0", "1", {"bridge", "brif"});
    link("tun0", "65534");
    link("wg0", "65534");
    link("lo", "772");
    // A device entry alone is not enough: with a type other than 1 this link is `other`.
    link("ib0", "32", {"device"});
    // The whole map is compared, so links of kind `other` must be listed too and not left out.
    EXPECT_EQ(LocalAddresses::interfaceKinds(root),
              (std::map<std::string, Kind>{{"br0", Kind::wired},
                                           {"docker0", Kind::other},
                                           {"enp3s0", Kind::wired},
                                           {"enx00e04c", Kind::wired},
                                           {"eth0", Kind::wired},
                                           {"eth1", Kind::wired},
                                           {"ib0", Kind::other},
                                           {"lo", Kind::other},
                                           {"tun0", Kind::other},
                                           {"veth12ab", Kind::other},
                                           {"virbr0", Kind::other},
                                           {"wg0", Kind::other},
                                           {"wlan0", Kind::wifi},
                                           {"wlp2s0", Kind::wifi}}));
}

TEST_F(SysClassNetTest, MissingFolderGivesAnEmptyMapAndNameGuesses) {
    // A folder that cannot be read yields no kinds and no exception. Each interface then has to
    // carry the kind its name alone would give; on a machine without interfaces the loop has
    // nothing to check.
    EXPECT_TRUE(LocalAddresses::interfaceKinds(root / "missing").empty());
    for (const Interface& interface : LocalAddresses::interfaces(root / "missing")) {
        EXPECT_EQ(interface.kind, Interface(interface.name, interface.ipv4).kind) << interface.name;
    }
}

TEST_F(SysClassNetTest, KnownLinksTakeTheirKindFromTheMap) {
    // Every link this machine lists is marked Wi-Fi in the fake tree, whatever its name.
    std::vector<Interface> real = LocalAddresses::interfaces();
    // The first listing only supplies the names to put into the fake tree; the kinds are checked
    // on a second listing that reads them from there.
    for (const Interface& interface : real)
        link(interface.name, "1", {"wireless"});
    for (const Interface& interface : LocalAddresses::interfaces(root)) {
        EXPECT_EQ(interface.kind, Kind::wifi) << interface.name;
    }
}

// Returns all that the command prints, whatever its length. If no pipe can be opened the result is
// empty, and the exit status is not looked at, so a failed command looks like one that printed
// nothing.
std::string commandOutput(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

TEST(LocalInterfaces, ListsEveryRunningIPv4AddressThatIpShowsButNoLoopback) {
    // Both lists of expectations come from `ip`, so without it there is nothing to compare with
    // and the test is skipped.
    if (::system("ip -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip command";
    // Running means the operational state is up or unknown; the loopback is never listed.
    std::set<std::string> running;
    // -o puts each link on a single line, which lets one getline stand for one link.
    std::istringstream links(commandOutput("ip -o link show up"));
    for (std::string line; std::getline(links, line);) {
        std::istringstream words(line);
        std::string index, name;
        words >> index >> name;
        // A line may begin "2: eth0@if3: <...>", so the second word is "eth0@if3:". Cutting at the
        // first ':' or '@' leaves "eth0", the form in which the address listing names it.
        name = name.substr(0, name.find_first_of(":@"));
        bool loopback = line.find("LOOPBACK") != std::string::npos;
        // The flags on the same line can contain "UP" as well, so the word is searched together
        // with "state" and the blanks around it. Tunnels commonly report UNKNOWN while they work.
        bool operating = line.find(" state UP ") != std::string::npos ||
                         line.find(" state UNKNOWN ") != std::string::npos;
        if (!loopback && operating) running.insert(name);
    }
    std::vector<std::string> expected;
    std::istringstream addresses(commandOutput("ip -4 -o addr show up"));
    for (std::string line; std::getline(addresses, line);) {
        std::istringstream words(line);
        std::string index, name, family, address;
        words >> index >> name >> family >> address;
        if (family == "inet" && running.count(name) != 0) {
            expected.push_back(address.substr(0, address.find('/')));
        }
    }

    std::vector<Interface> listed = LocalAddresses::interfaces();
    std::vector<std::string> listedAddresses;
    for (const Interface& interface : listed) {
        listedAddresses.push_back(interface.ipv4);
        EXPECT_NE(interface.name, "lo");
        EXPECT_FALSE(interface.ipv4.starts_with("127.")) << interface.name;
    }
    // Checked in one direction: each address that `ip` shows must be listed, while an additional
    // listed one is accepted unless it is a loopback address.
    for (const std::string& address : expected) {
        EXPECT_NE(std::find(listedAddresses.begin(), listedAddresses.end(), address),
                  listedAddresses.end())
            << address;
    }
}

// Answers a fixed name, so the handling of absent and empty names can be checked without a
// responder on the machine.
class FakeHostName final : public LocalHostNameSource {
  public:
    explicit FakeHostName(std::optional<std::string> name) : name_(std::move(name)) {}
    std::optional<std::string> publishedHostName() override { return name_; }

  private:
    std::optional<std::string> name_;
};

TEST(LocalHostName, AbsentOrEmptyNameIsNoName) {
    FakeHostName published("my-host");
    EXPECT_EQ(LocalAddresses::localHostName(published), "my-host");
    // An empty published name must come out as no name, so callers have a single case to handle.
    FakeHostName empty("");
    EXPECT_EQ(LocalAddresses::localHostName(empty), std::nullopt);
    FakeHostName none(std::nullopt);
    EXPECT_EQ(LocalAddresses::localHostName(none), std::nullopt);
}

TEST(LocalHostName, NoNameWithoutARunningResponder) {
    std::error_code ec;
    // The presence of the daemon's pid file decides which rule applies. The error_code overload
    // makes an unreadable path count as absent instead of throwing.
    bool responderRuns = fs::exists("/run/avahi-daemon/pid", ec);
    std::optional<std::string> name = LocalAddresses::localHostName();
    if (responderRuns) {
        // The actual name depends on the machine, so the check is only that it is not empty; no
        // name at all passes here too.
        EXPECT_NE(name, std::optional<std::string>(""));
    } else {
        EXPECT_EQ(name, std::nullopt);
    }
}

}  // namespace
}  // namespace veltrimora
