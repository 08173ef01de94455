// The emulated network preferences: a seeded preferences file read through the session, changes
// committed and read back by Python's plistlib, refused files, failed writes that leave the file
// whole, and two processes changing their own services at the same time.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "FileOwnership.h"
#include "IsolatedNamespace.h"
#include "Shell.h"
#include "corefoundation/CFArray.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFString.h"
#include "sysconfig/SCNetworkConfiguration.h"
#include "sysconfig/SCPreferences.h"
#include "sysconfig/SCSchema.h"
#include "sysconfig/SCStatus.h"

namespace {

using namespace sc;
using cf::CFSTR;
using testsupport::readFile;
using testsupport::runOrFail;
using testsupport::shellQuote;
using testsupport::TempDir;
using testsupport::writeFile;

// Builds one service as plist XML. A null part is left out, and "" gives an empty dictionary. For
// example, service("C3", nullptr, "", "") has empty DNS and IPv4 dictionaries and no Interface
// key.
std::string service(const char* id, const char* device, const char* dns, const char* ipv4) {
    std::string out = std::string("<key>") + id + "</key><dict>";
    if (device != nullptr) {
        out += std::string("<key>Interface</key><dict><key>DeviceName</key><string>") + device +
               "</string><key>Type</key><string>Ethernet</string></dict>";
    }
    if (dns != nullptr) out += std::string("<key>DNS</key><dict>") + dns + "</dict>";
    if (ipv4 != nullptr) out += std::string("<key>IPv4</key><dict>") + ipv4 + "</dict>";
    return out + "</dict>";
}

// Builds a set entry whose __LINK__ string points at /NetworkServices/<id>.
std::string link(const char* id) {
    return std::string("<key>") + id + "</key><dict><key>__LINK__</key><string>/NetworkServices/" +
           id + "</string></dict>";
}

// Services of the current set: A1 en0, B2 en1 (DNS disabled), C3 without interface, E5 en2;
// D4 utun5 exists outside the set, Z9 is linked but does not exist. "System" holds values the
// layer has no type for, which a commit must keep.
std::string seed() {
    // The set links E5 first, but ReadsTheServicesOfTheCurrentSet expects A1, B2, C3, E5 with Z9
    // dropped. Tests also compare the file byte for byte with this text, so each call must return
    // identical bytes.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CurrentSet</key><string>/Sets/S1</string>"
           "<key>NetworkServices</key><dict>" +
           service("A1", "en0",
                   "<key>ServerAddresses</key><array><string>8.8.8.8</string></array>"
                   "<key>SearchDomains</key><array><string>corp.example</string></array>",
                   "<key>ConfigMethod</key><string>DHCP</string>") +
           service("B2", "en1", "<key>__INACTIVE__</key><integer>1</integer>",
                   "<key>ConfigMethod</key><string>DHCP</string>") +
           service("C3", nullptr, "", "") + service("D4", "utun5", "", "") +
           service("E5", "en2", "", "<key>ConfigMethod</key><string>DHCP</string>") +
           "</dict><key>Sets</key><dict><key>S1</key><dict><key>Network</key><dict>"
           "<key>Service</key><dict>" +
           link("E5") + link("A1") + link("B2") + link("C3") + link("Z9") +
           "</dict></dict><key>UserDefinedName</key><string>Automatic</string></dict></dict>"
           "<key>System</key><dict><key>Blob</key><data>AAEC</data><key>On</key><true/>"
           "<key>Ratio</key><real>0.5</real></dict>"
           "</dict></plist>\n";
}

// Python's reading of the file: repr(<expression over p>).
std::string python(const std::string& file, const std::string& expression) {
    // Prints repr of the expression over the loaded plist. The loop strips print's trailing
    // newline, so results compare as bare repr text.
    std::string out =
        runOrFail("/usr/bin/python3 -c " +
                  shellQuote("import plistlib,sys\np=plistlib.load(open(sys.argv[1],'rb'))\n"
                             "print(repr(" +
                             expression + "))") +
                  " " + shellQuote(file));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Lists the names in a directory apart from . and ..; an unopenable directory gives an empty set.
// The tests use it to check that a commit left no extra files behind.
std::set<std::string> filesIn(const std::string& directory) {
    std::set<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        ::closedir(dir);
    }
    return names;
}

// Makes an array of CF strings from byte strings decoded as MacRoman; the values used here are
// plain ASCII.
cf::CFMutableArrayRef texts(const std::vector<std::string>& values) {
    cf::CFMutableArrayRef out = cf::CFArrayCreateMutable(nullptr, 0, &cf::kCFTypeArrayCallBacks);
    for (const std::string& value : values) {
        cf::CFArrayAppendValue(out, cf::CFStringCreateWithCString(nullptr, value.c_str(),
                                                                  cf::kCFStringEncodingMacRoman));
    }
    return out;
}

// The dictionary holds only ServerAddresses. CFEqual comparisons against it therefore expect a DNS
// entry with no other keys, and setDns through it drops A1's seeded SearchDomains.
cf::CFMutableDictionaryRef dnsConfiguration(const std::vector<std::string>& servers) {
    cf::CFMutableDictionaryRef config = cf::CFDictionaryCreateMutable(
        nullptr, 0, &cf::kCFTypeDictionaryKeyCallBacks, &cf::kCFTypeDictionaryValueCallBacks);
    cf::CFDictionarySetValue(config, kSCPropNetDNSServerAddresses, texts(servers));
    return config;
}

// The service of the current set whose interface is `device`, as the system code finds it.
SCNetworkServiceRef serviceFor(const SCPreferencesRef& prefs, const char* device) {
    // Walks the current set's services in order and returns the first whose interface has `device`
    // as its BSD name. It returns null when there is none, for example utun5, whose service D4 is
    // outside the set.
    const cf::CFArrayRef services = SCNetworkSetCopyServices(SCNetworkSetCopyCurrent(prefs));
    const cf::CFStringRef name = CFSTR(device);
    for (cf::CFIndex i = 0; i < cf::CFArrayGetCount(services); ++i) {
        SCNetworkServiceRef candidate(cf::CFArrayGetValueAtIndex(services, i));
        if (cf::CFEqual(SCNetworkInterfaceGetBSDName(SCNetworkServiceGetInterface(candidate)),
                        name)) {
            return candidate;
        }
    }
    return nullptr;
}

// Sets the DNS servers of `device`'s service; false when any step refuses.
bool setDns(const SCPreferencesRef& prefs, const char* device,
            const std::vector<std::string>& servers) {
    // Fails before setting anything when the device has no service or the service has no DNS
    // protocol. The expected file contents show that the new configuration replaces the DNS
    // dictionary while __INACTIVE__ survives.
    const SCNetworkProtocolRef dns =
        SCNetworkServiceCopyProtocol(serviceFor(prefs, device), kSCNetworkProtocolTypeDNS);
    return dns && SCNetworkProtocolSetConfiguration(dns, dnsConfiguration(servers));
}

class PreferencesTest : public ::testing::Test {
protected:
    // The seed is rewritten before every test, so each one starts from the same bytes. TearDown
    // points the layer back at kDefaultPreferencesFile.
    void SetUp() override {
        writeFile(file, seed());
        setPreferencesFile(file);
    }
    void TearDown() override { setPreferencesFile(kDefaultPreferencesFile); }

    // A null third argument selects the file set by setPreferencesFile. RefusesFilesItCannotUse
    // shows that an explicit path is refused.
    SCPreferencesRef open() { return SCPreferencesCreate(nullptr, CFSTR("netmng"), nullptr); }

    TempDir dir{"kestrin-prefs"};
    std::string file = dir.file("preferences.plist");
};

TEST_F(PreferencesTest, ReadsTheServicesOfTheCurrentSet) {
    const SCPreferencesRef prefs = open();
    ASSERT_TRUE(prefs) << lastErrorDetail();
    const cf::CFArrayRef services = SCNetworkSetCopyServices(SCNetworkSetCopyCurrent(prefs));

    struct Expected {
        const char* id;
        const char* device;  // null: no interface
        bool hasDns, dnsEnabled, hasIpv6;
    };
    // C3's empty DNS dictionary counts as a present, enabled protocol. B2's __INACTIVE__ makes its
    // protocol disabled, and no seeded service has IPv6.
    const std::vector<Expected> expected = {
        {"A1", "en0", true, true, false},
        {"B2", "en1", true, false, false},
        {"C3", nullptr, true, true, false},
        {"E5", "en2", true, true, false},
    };
    // Only four services count. Z9 is linked but not defined, and D4 is defined but not linked.
    ASSERT_EQ(cf::CFArrayGetCount(services), static_cast<cf::CFIndex>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        const SCNetworkServiceRef service(
            cf::CFArrayGetValueAtIndex(services, static_cast<cf::CFIndex>(i)));
        ASSERT_TRUE(service);
        EXPECT_EQ(SCNetworkServiceGetServiceID(service).utf8(), e.id);
        const SCNetworkInterfaceRef interface = SCNetworkServiceGetInterface(service);
        EXPECT_EQ(static_cast<bool>(interface), e.device != nullptr) << e.id;
        if (e.device != nullptr) {
            EXPECT_EQ(SCNetworkInterfaceGetBSDName(interface).utf8(), e.device);
        }
        const SCNetworkProtocolRef dns =
            SCNetworkServiceCopyProtocol(service, kSCNetworkProtocolTypeDNS);
        EXPECT_EQ(static_cast<bool>(dns), e.hasDns) << e.id;
        EXPECT_EQ(SCNetworkProtocolGetEnabled(dns), e.dnsEnabled) << e.id;
        EXPECT_EQ(static_cast<bool>(SCNetworkServiceCopyProtocol(service, CFSTR("IPv6"))),
                  e.hasIpv6);
    }
    EXPECT_FALSE(serviceFor(prefs, "utun5")) << "D4 is not in the current set";
    EXPECT_FALSE(SCNetworkProtocolGetEnabled(nullptr));
    EXPECT_EQ(SCError(), kSCStatusInvalidArgument);
    // A path ending at a dictionary yields that dictionary. A path ending at a string leaf, as the
    // next lookup shows, yields nothing with kSCStatusNoKey.
    EXPECT_EQ(
        cf::CFStringRef(cf::CFDictionaryGetValue(
                            SCPreferencesPathGetValue(prefs, CFSTR("/NetworkServices/A1/IPv4")),
                            kSCPropNetIPv4ConfigMethod))
            .utf8(),
        "DHCP");
    EXPECT_FALSE(SCPreferencesPathGetValue(prefs, CFSTR("/NetworkServices/A1/IPv4/ConfigMethod")));
    EXPECT_EQ(SCError(), kSCStatusNoKey);
}

TEST_F(PreferencesTest, CommittedChangesReachTheFileWhole) {
    const SCPreferencesRef prefs = open();
    ASSERT_TRUE(prefs) << lastErrorDetail();
    // Takes the lock with wait true; the commit below runs after the session has already unlocked.
    ASSERT_TRUE(SCPreferencesLock(prefs, true));
    ASSERT_TRUE(setDns(prefs, "en0", {"1.1.1.1", "9.9.9.9"}));
    ASSERT_TRUE(setDns(prefs, "en1", {}));  // a disabled protocol takes a configuration too

    // Sets a full manual IPv4 setup on E5, replacing its seeded DHCP method.
    cf::CFMutableDictionaryRef manual = cf::CFDictionaryCreateMutable(
        nullptr, 0, &cf::kCFTypeDictionaryKeyCallBacks, &cf::kCFTypeDictionaryValueCallBacks);
    cf::CFDictionarySetValue(manual, kSCPropNetIPv4ConfigMethod, CFSTR("Manual"));
    cf::CFDictionarySetValue(manual, kSCPropNetIPv4Router, CFSTR("192.168.1.1"));
    cf::CFDictionarySetValue(manual, kSCPropNetIPv4Addresses, texts({"192.168.1.20"}));
    cf::CFDictionarySetValue(manual, kSCPropNetIPv4SubnetMasks, texts({"255.255.255.0"}));
    ASSERT_TRUE(SCNetworkProtocolSetConfiguration(
        SCNetworkServiceCopyProtocol(serviceFor(prefs, "en2"), kSCNetworkProtocolTypeIPv4),
        manual));
    // Changing the dictionary afterwards does not change what was set.
    cf::CFDictionarySetValue(manual, kSCPropNetIPv4Router, CFSTR("10.6.6.6"));

    EXPECT_EQ(readFile(file), seed()) << "nothing is written before the commit";
    // This test unlocks before committing. The concurrent test runs this order and the reverse
    // one.
    ASSERT_TRUE(SCPreferencesUnlock(prefs));
    ASSERT_TRUE(SCPreferencesCommitChanges(prefs)) << lastErrorDetail();
    ASSERT_TRUE(SCPreferencesApplyChanges(prefs));

    // Expected results: A1's DNS loses its SearchDomains, and B2 keeps __INACTIVE__ beside its
    // empty list. A1's IPv4, D4 outside the set, CurrentSet and the untyped System values come
    // back unchanged, each with its Python type.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"p['NetworkServices']['A1']['DNS']", "{'ServerAddresses': ['1.1.1.1', '9.9.9.9']}"},
        {"p['NetworkServices']['B2']['DNS']", "{'ServerAddresses': [], '__INACTIVE__': 1}"},
        {"p['NetworkServices']['E5']['IPv4']",
         "{'Addresses': ['192.168.1.20'], 'ConfigMethod': 'Manual', 'Router': '192.168.1.1', "
         "'SubnetMasks': ['255.255.255.0']}"},
        {"p['NetworkServices']['A1']['IPv4']", "{'ConfigMethod': 'DHCP'}"},
        {"p['NetworkServices']['D4']['Interface']['DeviceName']", "'utun5'"},
        {"p['System']", "{'Blob': b'\\x00\\x01\\x02', 'On': True, 'Ratio': 0.5}"},
        {"p['CurrentSet']", "'/Sets/S1'"},
    };
    for (const auto& [expression, value] : expected) {
        EXPECT_EQ(python(file, expression), value) << expression;
    }
    // Only the file and its .lock file are left; a commit leaves no temporary file beside them.
    EXPECT_EQ(filesIn(dir.path()),
              (std::set<std::string>{"preferences.plist", "preferences.plist.lock"}));

    // A new session reads what was committed; committing nothing leaves the file alone.
    const std::string committed = readFile(file);
    const SCPreferencesRef again = open();
    ASSERT_TRUE(again);
    EXPECT_TRUE(cf::CFEqual(SCPreferencesPathGetValue(again, CFSTR("/NetworkServices/A1/DNS")),
                            dnsConfiguration({"1.1.1.1", "9.9.9.9"})));
    // A commit with nothing changed succeeds and leaves the bytes identical.
    EXPECT_TRUE(SCPreferencesCommitChanges(again));
    EXPECT_EQ(readFile(file), committed);
}

TEST_F(PreferencesTest, UncommittedChangesStayInTheSession) {
    const SCPreferencesRef prefs = open();
    ASSERT_TRUE(setDns(prefs, "en0", {"10.0.0.9"}));
    EXPECT_TRUE(cf::CFEqual(SCPreferencesPathGetValue(prefs, CFSTR("/NetworkServices/A1/DNS")),
                            dnsConfiguration({"10.0.0.9"})));
    // A session opened after the change still reads the seeded server, and so does Python. The
    // change lives only in the first session.
    const SCPreferencesRef other = open();
    EXPECT_EQ(python(file, "p['NetworkServices']['A1']['DNS']['ServerAddresses']"), "['8.8.8.8']");
    EXPECT_TRUE(cf::CFEqual(
        cf::CFDictionaryGetValue(SCPreferencesPathGetValue(other, CFSTR("/NetworkServices/A1/DNS")),
                                 kSCPropNetDNSServerAddresses),
        texts({"8.8.8.8"})));
}

TEST_F(PreferencesTest, RefusesFilesItCannotUse) {
    struct Case {
        const char* name;
        const char* content;  // null: no file
        int status;
    };
    // A missing file gives kSCStatusNoConfigFile, while any unparsable or non-dictionary file
    // gives kSCStatusFailed. In every case lastErrorDetail names the file.
    const std::vector<Case> cases = {
        {"missing", nullptr, kSCStatusNoConfigFile},
        {"empty", "", kSCStatusFailed},
        {"not xml", "garbage\n", kSCStatusFailed},
        {"cut short", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CurrentSet</key>",
         kSCStatusFailed},
        {"not a dictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
         kSCStatusFailed},
    };
    for (const Case& c : cases) {
        ::unlink(file.c_str());
        if (c.content != nullptr) writeFile(file, c.content);
        EXPECT_FALSE(open()) << c.name;
        EXPECT_EQ(SCError(), c.status) << c.name;
        EXPECT_NE(lastErrorDetail().find(file), std::string::npos)
            << c.name << ": " << lastErrorDetail();
    }
    // Giving an explicit file instead of null is refused with kSCStatusInvalidArgument.
    EXPECT_FALSE(SCPreferencesCreate(nullptr, CFSTR("netmng"), CFSTR("/tmp/other.plist")));
    EXPECT_EQ(SCError(), kSCStatusInvalidArgument);
    // Every call refuses a null session instead of failing later.
    EXPECT_FALSE(SCPreferencesLock(nullptr, true));
    EXPECT_FALSE(SCPreferencesUnlock(nullptr));
    EXPECT_FALSE(SCPreferencesCommitChanges(nullptr));
    EXPECT_FALSE(SCPreferencesApplyChanges(nullptr));
    EXPECT_FALSE(SCNetworkSetCopyCurrent(nullptr));
    EXPECT_FALSE(SCNetworkSetCopyServices(nullptr));
    EXPECT_EQ(SCError(), kSCStatusInvalidArgument);
}

TEST_F(PreferencesTest, TheLockExcludesOtherSessions) {
    const SCPreferencesRef first = open();
    const SCPreferencesRef second = open();
    ASSERT_TRUE(first && second);
    // Unlocking without the lock gives kSCStatusNeedLock. Locking twice in one session gives
    // kSCStatusLocked.
    EXPECT_FALSE(SCPreferencesUnlock(first));
    EXPECT_EQ(SCError(), kSCStatusNeedLock);
    ASSERT_TRUE(SCPreferencesLock(first, false));
    EXPECT_FALSE(SCPreferencesLock(first, true));
    EXPECT_EQ(SCError(), kSCStatusLocked);
    // With wait false, a second session fails at once with kSCStatusPrefsBusy instead of blocking.
    EXPECT_FALSE(SCPreferencesLock(second, false));
    EXPECT_EQ(SCError(), kSCStatusPrefsBusy);

    // Another process is kept out as well.
    const pid_t child = ::fork();
    if (child == 0) {
        // The child opens its own session on the same file and must see the parent's lock as busy.
        // It reports through its exit code.
        const SCPreferencesRef other = SCPreferencesCreate(nullptr, CFSTR("child"), nullptr);
        ::_exit(other && !SCPreferencesLock(other, false) && SCError() == kSCStatusPrefsBusy ? 0
                                                                                             : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // first commits while still holding the lock. second then locks and reads the replaced file,
    // not the seed it saw when it was opened.
    ASSERT_TRUE(setDns(first, "en0", {"10.1.1.1"}));
    ASSERT_TRUE(SCPreferencesCommitChanges(first));
    ASSERT_TRUE(SCPreferencesUnlock(first));
    // The waiting session reads the replaced file when it gets the lock.
    ASSERT_TRUE(SCPreferencesLock(second, false));
    EXPECT_TRUE(cf::CFEqual(SCPreferencesPathGetValue(second, CFSTR("/NetworkServices/A1/DNS")),
                            dnsConfiguration({"10.1.1.1"})));
    EXPECT_TRUE(SCPreferencesUnlock(second));
}

TEST_F(PreferencesTest, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    REQUIRE_NET_ADMIN();
    struct Case {
        const char* name;
        const char* breakIt;  // shell commands on $D, the store's directory
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"full file system", "dd if=/dev/zero of=$D/filler bs=4k 2>/dev/null || true",
         "No space left on device"},
        {"read-only file system", "mount -o remount,ro $D", "Read-only file system"},
    };
    for (const Case& c : cases) {
        // Each case runs in its own namespace, with a 64k tmpfs mounted over the store directory.
        // Filling it or remounting it read-only therefore affects only that directory.
        testsupport::IsolatedNamespace::run([&](testsupport::IsolatedNamespace& ns) {
            const std::string directory = ns.scratchFile("store");
            const std::string path = directory + "/preferences.plist";
            const std::string d = "D=" + shellQuote(directory) + "; ";
            runOrFail("mkdir -p " + shellQuote(directory) +
                      " && mount -t tmpfs -o size=64k tmpfs " + shellQuote(directory));
            writeFile(path, seed());
            setPreferencesFile(path);
            const SCPreferencesRef prefs = open();
            ASSERT_TRUE(prefs) << lastErrorDetail();
            ASSERT_TRUE(SCPreferencesLock(prefs, true)) << lastErrorDetail();
            // The change is made before the file system is broken, so only the commit meets the
            // failure.
            ASSERT_TRUE(setDns(prefs, "en0", {"10.2.2.2"}));
            // Each command is prefixed with D set to the quoted directory, so breakIt can refer to
            // $D.
            runOrFail(d + c.breakIt);

            // The commit fails with kSCStatusFailed, and the detail carries the system's error
            // text. The file still holds the seed, and besides the filler only the file and its
            // .lock are there.
            EXPECT_FALSE(SCPreferencesCommitChanges(prefs)) << c.name;
            EXPECT_EQ(SCError(), kSCStatusFailed) << c.name;
            EXPECT_NE(lastErrorDetail().find(c.reason), std::string::npos) << lastErrorDetail();
            EXPECT_EQ(readFile(path), seed()) << c.name;
            std::set<std::string> left = filesIn(directory);
            left.erase("filler");
            EXPECT_EQ(left, (std::set<std::string>{"preferences.plist", "preferences.plist.lock"}))
                << c.name;

            // The change is still pending: once the file system is usable it is written.
            runOrFail(d + "rm -f $D/filler; mount -o remount,rw $D");
            // The session still holds the lock and the pending change, so a second commit on the
            // repaired file system writes it.
            EXPECT_TRUE(SCPreferencesCommitChanges(prefs)) << lastErrorDetail();
            EXPECT_TRUE(SCPreferencesUnlock(prefs));
            EXPECT_EQ(python(path, "p['NetworkServices']['A1']['DNS']"),
                      "{'ServerAddresses': ['10.2.2.2']}");
            // Points the layer back at the fixture's file, away from this case's tmpfs path.
            setPreferencesFile(file);
        });
    }
}

// A commit replaces the file and gives the new one the mode and owner the old one had, as the
// resolver file keeps its own; the file is never left to another mode or owner in between.
TEST_F(PreferencesTest, ACommitKeepsTheFilesModeAndOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
    int round = 0;
    for (const testsupport::FileOwnership& ownership : testsupport::foreignOwnerships()) {
        SCOPED_TRACE(ownership.text());
        // The file gets the foreign ownership before the session opens, so the commit replaces a
        // file that already has it.
        const ino_t before = testsupport::giveOwnership(file, ownership);
        const std::string server = "10.3.3." + std::to_string(++round);
        const SCPreferencesRef prefs = open();
        ASSERT_TRUE(setDns(prefs, "en0", {server}));
        ASSERT_TRUE(SCPreferencesCommitChanges(prefs)) << lastErrorDetail();
        testsupport::expectReplacedKeeping(file, before, ownership);
        EXPECT_EQ(python(file, "p['NetworkServices']['A1']['DNS']['ServerAddresses']"),
                  "['" + server + "']");
    }
}

// Each of two processes changes the DNS servers of its own service, round after round, and
// checks at each lock that its previous round's value is still in the file.
class ConcurrentPreferencesTest : public PreferencesTest,
                                  public ::testing::WithParamInterface<bool> {};

// Each round opens a new session, waits for the lock, and checks its own service's first server
// against the value it wrote the round before. It then writes the next value, commits and applies.
// The return code names the step that failed.
int changeRounds(const char* device, int child, int rounds, bool unlockBeforeCommit) {
    std::string previous = "-";
    for (int round = 0; round < rounds; ++round) {
        const SCPreferencesRef prefs = SCPreferencesCreate(nullptr, CFSTR("netmng"), nullptr);
        if (!prefs || !SCPreferencesLock(prefs, true)) return 2;
        // Child 0 uses A1 and child 1 uses E5. The caller must pass en0 or en2 to match, or setDns
        // changes another service than the one checked.
        const std::string path =
            std::string("/NetworkServices/") + (child == 0 ? "A1" : "E5") + "/DNS";
        const cf::CFArrayRef servers(cf::CFDictionaryGetValue(
            SCPreferencesPathGetValue(prefs, CFSTR(path.c_str())), kSCPropNetDNSServerAddresses));
        if (round > 0 &&
            cf::CFStringRef(cf::CFArrayGetValueAtIndex(servers, 0)).utf8() != previous) {
            return 3;  // another process's commit dropped this one's change
        }
        previous = "10." + std::to_string(child) + "." + std::to_string(round / 250) + "." +
                   std::to_string(round % 250);
        if (!setDns(prefs, device, {previous})) return 4;
        bool ok;
        if (unlockBeforeCommit) {
            ok = SCPreferencesUnlock(prefs) && SCPreferencesCommitChanges(prefs);
        } else {
            ok = SCPreferencesCommitChanges(prefs) && SCPreferencesUnlock(prefs);
        }
        if (!ok || !SCPreferencesApplyChanges(prefs)) return 5;
    }
    return 0;
}

TEST_P(ConcurrentPreferencesTest, TwoProcessesKeepBothChangesEveryRound) {
    const bool unlockBeforeCommit = GetParam();
    constexpr int kRounds = 150;
    std::vector<pid_t> children;
    for (int child = 0; child < 2; ++child) {
        const pid_t pid = ::fork();
        // Each child runs its rounds and exits with the code from changeRounds. _exit keeps it out
        // of the test framework's exit handlers.
        if (pid == 0)
            ::_exit(changeRounds(child == 0 ? "en0" : "en2", child, kRounds, unlockBeforeCommit));
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << pid;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "2 open/lock, 3 change lost, 4 change, 5 commit";
    }
    const std::string last =
        std::to_string((kRounds - 1) / 250) + "." + std::to_string((kRounds - 1) % 250);
    EXPECT_EQ(python(file, "p['NetworkServices']['A1']['DNS']"),
              "{'ServerAddresses': ['10.0." + last + "']}");
    EXPECT_EQ(python(file, "p['NetworkServices']['E5']['DNS']"),
              "{'ServerAddresses': ['10.1." + last + "']}");
    // B2 was touched by neither child, so its DNS entry must still be the seeded one.
    EXPECT_EQ(python(file, "p['NetworkServices']['B2']['DNS']"), "{'__INACTIVE__': 1}");
}

// Runs the test once with each order of unlock and commit, under readable names.
INSTANTIATE_TEST_SUITE_P(Orders, ConcurrentPreferencesTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "UnlockThenCommit" : "CommitThenUnlock";
                         });

}  // namespace
