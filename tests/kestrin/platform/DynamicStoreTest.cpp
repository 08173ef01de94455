// The emulated dynamic store: seeded keys read as the system code reads them, values shared with
// another process, and the interface keys answered from the kernel in a network namespace made
// by the test, compared with what `ip -j addr` shows.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <map>
#include <string>
#include <vector>

#include "FileOwnership.h"
#include "IpJson.h"
#include "IsolatedNamespace.h"
#include "Shell.h"
#include "corefoundation/CFArray.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFNumber.h"
#include "corefoundation/CFString.h"
#include "sysconfig/SCDynamicStore.h"
#include "sysconfig/SCStatus.h"

namespace {

using namespace sc;
using cf::CFSTR;
using testsupport::runOrFail;
using testsupport::shellQuote;
using testsupport::TempDir;
using testsupport::uniqueName;

// Builds a mutable array of the given values in the given order, so that stored entries and
// expected entries can be written inline.
cf::CFMutableArrayRef array(const std::vector<cf::CFTypeRef>& items) {
    cf::CFMutableArrayRef out = cf::CFArrayCreateMutable(nullptr, 0, &cf::kCFTypeArrayCallBacks);
    for (const cf::CFTypeRef& item : items) cf::CFArrayAppendValue(out, item);
    return out;
}

// Turns each C-string key into a CF string and sets its value. A key given twice keeps its last
// value, because CFDictionarySetValue replaces the value already there.
cf::CFMutableDictionaryRef dict(const std::vector<std::pair<const char*, cf::CFTypeRef>>& entries) {
    cf::CFMutableDictionaryRef out = cf::CFDictionaryCreateMutable(
        nullptr, 0, &cf::kCFCopyStringDictionaryKeyCallBacks, &cf::kCFTypeDictionaryValueCallBacks);
    for (const auto& entry : entries)
        cf::CFDictionarySetValue(out, CFSTR(entry.first), entry.second);
    return out;
}

// Wraps a 32-bit integer as a CF number, the form the stored IPv6 entry below gives its prefix
// length.
cf::CFNumberRef num(std::int32_t value) {
    return cf::CFNumberCreate(nullptr, cf::kCFNumberSInt32Type, &value);
}

// Reads a value taken to be an array of CF strings as UTF-8 strings in array order. The tests use
// it for the Addresses, DestAddresses, SubnetMasks and BroadcastAddresses keys.
std::vector<std::string> textsOf(const cf::CFTypeRef& value) {
    std::vector<std::string> out;
    const cf::CFArrayRef items(value);
    for (cf::CFIndex i = 0; i < cf::CFArrayGetCount(items); ++i) {
        out.push_back(cf::CFStringRef(cf::CFArrayGetValueAtIndex(items, i)).utf8());
    }
    return out;
}

// Reads a value taken to be an array of CF numbers as ints in array order. The tests use it for
// the PrefixLength and Flags keys.
std::vector<int> numbersOf(const cf::CFTypeRef& value) {
    std::vector<int> out;
    const cf::CFArrayRef items(value);
    for (cf::CFIndex i = 0; i < cf::CFArrayGetCount(items); ++i) {
        int number = -1;
        cf::CFNumberGetValue(cf::CFNumberRef(cf::CFArrayGetValueAtIndex(items, i)),
                             cf::kCFNumberIntType, &number);
        out.push_back(number);
    }
    return out;
}

// Looks up a C-string key in a value taken to be a dictionary. The result is null when the key is
// absent, and the tests rely on that to check that a key is not there.
cf::CFTypeRef get(const cf::CFTypeRef& dictionary, const char* key) {
    return cf::CFDictionaryGetValue(cf::CFDictionaryRef(dictionary), CFSTR(key));
}

// Opens a store session under the given name, with no callback or context. Sessions opened at
// different times, even one in a forked child, see the same stored values.
SCDynamicStoreRef connect(const char* name = "iked") {
    return SCDynamicStoreCreate(cf::kCFAllocatorSystemDefault, CFSTR(name), nullptr, nullptr);
}

// The automatic DNS servers, read as the system code reads them, or the failing step.
std::vector<std::string> automaticServers(std::string& error) {
    const SCDynamicStoreRef store = connect();
    // The primary service's ID comes only from the global IPv4 entry. Without that entry the
    // search stops here, so a store that has only a DNS entry still reports the IPv4 error.
    const cf::CFDictionaryRef global(
        SCDynamicStoreCopyValue(store, CFSTR("State:/Network/Global/IPv4")));
    if (!global) {
        error = "Cannot retrieve IPv4 data\n";
        return {};
    }
    // The DNS key is built from the primary service's ID. For example, PrimaryService 'A1-B2'
    // gives "State:/Network/Service/A1-B2/DNS".
    const cf::CFStringRef key =
        cf::CFStringCreateWithFormat(nullptr, nullptr, CFSTR("State:/Network/Service/%@/DNS"),
                                     cf::CFDictionaryGetValue(global, CFSTR("PrimaryService")));
    const cf::CFDictionaryRef dns(SCDynamicStoreCopyValue(store, key));
    // A missing DNS entry for the primary service is an error. An entry whose ServerAddresses is
    // empty is not: that case returns no servers and leaves the error empty.
    if (!dns) {
        error = "Cannot retrieve DNS data\n";
        return {};
    }
    std::vector<std::string> servers;
    const cf::CFArrayRef addresses(cf::CFDictionaryGetValue(dns, CFSTR("ServerAddresses")));
    for (cf::CFIndex i = 0; i < cf::CFArrayGetCount(addresses); ++i) {
        const cf::CFStringRef address(cf::CFArrayGetValueAtIndex(addresses, i));
        // The buffer holds the largest UTF-8 size of the string plus one byte for the terminating
        // NUL. An address that CFStringGetCString cannot convert is left out, not reported.
        const cf::CFIndex size = cf::CFStringGetMaximumSizeForEncoding(
                                     cf::CFStringGetLength(address), cf::kCFStringEncodingUTF8) +
                                 1;
        std::vector<char> buffer(static_cast<std::size_t>(size));
        if (cf::CFStringGetCString(address, buffer.data(), size, cf::kCFStringEncodingUTF8)) {
            servers.emplace_back(buffer.data());
        }
    }
    return servers;
}

// Each test gets a fresh temporary directory, and SetUp points the store at a file inside it.
// TearDown points the store back at kDefaultDynamicStoreFile, so the redirection ends with the
// test.
class DynamicStoreTest : public ::testing::Test {
protected:
    void SetUp() override { setDynamicStoreFile(file); }
    void TearDown() override { setDynamicStoreFile(kDefaultDynamicStoreFile); }

    // Writes the store file with Python's plistlib from a Python dictionary literal.
    void seed(const std::string& literal) {
        // The literal is pasted into the Python source as it stands, so it must be a valid Python
        // dictionary expression. The target path goes in as argv[1]. Python's open does not create
        // the run/kestrin directory, so callers make it first.
        runOrFail("/usr/bin/python3 -c " +
                  shellQuote("import plistlib,sys\nplistlib.dump(" + literal +
                             ", open(sys.argv[1],'wb'))") +
                  " " + shellQuote(file));
    }

    // dir is declared before file, so it is constructed first and file can take a path inside it.
    TempDir dir{"kestrin-store"};
    // A directory the store makes itself on first use.
    std::string file = dir.file("run/kestrin/dynamic-store.plist");
};

TEST_F(DynamicStoreTest, SeededKeysAnswerTheAutomaticServerQuestion) {
    // One scenario: the seeded store, the servers automaticServers must return, and the exact
    // error text it must set ("" when it succeeds).
    struct Case {
        const char* name;
        const char* store;  // Python literal; null: no file yet
        std::vector<std::string> servers;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"no store yet", nullptr, {}, "Cannot retrieve IPv4 data\n"},
        {"two servers",
         "{'State:/Network/Global/IPv4': {'PrimaryService': 'A1-B2'},"
         " 'State:/Network/Service/A1-B2/DNS': {'ServerAddresses': ['10.0.0.1', 'fd00::53']}}",
         {"10.0.0.1", "fd00::53"},
         ""},
        {"no DNS entry of the primary service",
         "{'State:/Network/Global/IPv4': {'PrimaryService': 'A1-B2'},"
         " 'State:/Network/Service/OTHER/DNS': {'ServerAddresses': ['10.0.0.1']}}",
         {},
         "Cannot retrieve DNS data\n"},
        {"empty server list",
         "{'State:/Network/Global/IPv4': {'PrimaryService': 'X'},"
         " 'State:/Network/Service/X/DNS': {'ServerAddresses': []}}",
         {},
         ""},
        {"no global entry",
         "{'State:/Network/Service/X/DNS': {'ServerAddresses': ['1.1.1.1']}}",
         {},
         "Cannot retrieve IPv4 data\n"},
    };
    // Each case starts by deleting the file. The first case, "no store yet", runs before any
    // mkdir, so the store meets a missing directory as well as a missing file.
    for (const Case& c : cases) {
        ::unlink(file.c_str());
        if (c.store != nullptr) {
            runOrFail("mkdir -p " + shellQuote(dir.file("run/kestrin")));
            seed(c.store);
        }
        std::string error;
        EXPECT_EQ(automaticServers(error), c.servers) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    // After the loop the file holds the last case's store, which has no Global/IPv6 key. A missing
    // key in a readable store gives kSCStatusNoKey, not a general failure.
    EXPECT_FALSE(SCDynamicStoreCopyValue(connect(), CFSTR("State:/Network/Global/IPv6")));
    EXPECT_EQ(SCError(), kSCStatusNoKey);
}

TEST_F(DynamicStoreTest, ValuesAreSharedWithAnotherProcess) {
    const SCDynamicStoreRef store = connect("IPv6");
    ASSERT_TRUE(store);
    cf::CFMutableArrayRef addresses = array({CFSTR("fd00::2")});
    const cf::CFMutableDictionaryRef entry = dict({{"Addresses", addresses},
                                                   {"PrefixLength", array({num(64)})},
                                                   {"InterfaceName", CFSTR("utun3")}});
    // The key goes in with one address. The append below then adds fd00::3 to the caller's array
    // only, and the child's comparison shows that the stored value did not pick it up.
    ASSERT_TRUE(SCDynamicStoreSetValue(store, CFSTR("State:/Network/Service/utun3/IPv6"), entry))
        << lastErrorDetail();
    // The store holds a copy: later changes to the value stay here.
    cf::CFArrayAppendValue(addresses, CFSTR("fd00::3"));

    // The child works only through a session it opens after the fork. It checks that the value
    // lacks fd00::3, copies the value to a Setup: key, removes the State: key and reports through
    // its exit code. _exit skips the test framework's exit handlers in the child.
    const pid_t child = ::fork();
    if (child == 0) {
        const SCDynamicStoreRef other = connect("IPv6");
        const cf::CFTypeRef seen =
            SCDynamicStoreCopyValue(other, CFSTR("State:/Network/Service/utun3/IPv6"));
        const cf::CFMutableDictionaryRef expected = dict({{"Addresses", array({CFSTR("fd00::2")})},
                                                          {"PrefixLength", array({num(64)})},
                                                          {"InterfaceName", CFSTR("utun3")}});
        const bool ok =
            cf::CFEqual(seen, expected) &&
            SCDynamicStoreSetValue(other, CFSTR("Setup:/Network/Service/utun3/IPv6"), seen) &&
            SCDynamicStoreRemoveValue(other, CFSTR("State:/Network/Service/utun3/IPv6"));
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    // A nonzero exit code means the child's comparison, copy or removal failed. The parent checks
    // nothing further about the child's steps.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The parent's session, opened before the fork, sees both of the child's changes. The State:
    // key is gone with kSCStatusNoKey, and the Setup: key holds the copied value.
    EXPECT_FALSE(SCDynamicStoreCopyValue(store, CFSTR("State:/Network/Service/utun3/IPv6")));
    EXPECT_EQ(SCError(), kSCStatusNoKey);
    const cf::CFTypeRef setup =
        SCDynamicStoreCopyValue(store, CFSTR("Setup:/Network/Service/utun3/IPv6"));
    EXPECT_EQ(textsOf(get(setup, "Addresses")), std::vector<std::string>{"fd00::2"});
    EXPECT_EQ(numbersOf(get(setup, "PrefixLength")), std::vector<int>{64});

    // The file is a property list any reader can take.
    EXPECT_EQ(
        runOrFail("/usr/bin/python3 -c " +
                  shellQuote(
                      "import plistlib,sys\np=plistlib.load(open(sys.argv[1],'rb'))\n"
                      "print(sorted(p), p['Setup:/Network/Service/utun3/IPv6']['InterfaceName'])") +
                  " " + shellQuote(file)),
        "['Setup:/Network/Service/utun3/IPv6'] utun3\n");

    // Removing a key that is absent fails with kSCStatusNoKey. A null value is refused, and so is
    // a value that is not a property-list type, such as the store itself, with
    // kSCStatusInvalidArgument. A session without a name is not created.
    EXPECT_FALSE(SCDynamicStoreRemoveValue(store, CFSTR("State:/Network/Service/utun3/IPv6")));
    EXPECT_EQ(SCError(), kSCStatusNoKey);
    EXPECT_FALSE(SCDynamicStoreSetValue(store, CFSTR("k"), nullptr));
    EXPECT_FALSE(SCDynamicStoreSetValue(store, CFSTR("k"), store)) << "a store is no property list";
    EXPECT_EQ(SCError(), kSCStatusInvalidArgument);
    EXPECT_FALSE(SCDynamicStoreCreate(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(DynamicStoreTest, ACorruptStoreIsReportedNotReplaced) {
    runOrFail("mkdir -p " + shellQuote(dir.file("run/kestrin")));
    // The file stops inside an open dict, so it cannot be parsed as a property list.
    testsupport::writeFile(file, "<plist><dict><key>x</key>");
    const SCDynamicStoreRef store = connect();
    // Both the read and the write fail with kSCStatusFailed instead of treating the store as
    // empty. The byte comparison afterwards shows that the write did not start a new store over
    // the damaged one.
    EXPECT_FALSE(SCDynamicStoreCopyValue(store, CFSTR("x")));
    EXPECT_EQ(SCError(), kSCStatusFailed);
    EXPECT_FALSE(SCDynamicStoreSetValue(store, CFSTR("x"), CFSTR("y")));
    EXPECT_EQ(SCError(), kSCStatusFailed);
    EXPECT_EQ(testsupport::readFile(file), "<plist><dict><key>x</key>");
}

// The store's file is made 0644 by the writer; replaced by a later change, it keeps the mode and
// owner it has then.
TEST_F(DynamicStoreTest, ChangesKeepTheFilesModeAndOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
    const SCDynamicStoreRef store = connect();
    // The first write creates the file with mode 0644, owned by the effective user. The 07777 mask
    // keeps the permission and special bits and drops the file-type bits of st_mode.
    ASSERT_TRUE(SCDynamicStoreSetValue(store, CFSTR("Setup:/first"), CFSTR("1")))
        << lastErrorDetail();
    struct stat made {};
    ASSERT_EQ(::stat(file.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0644u);
    EXPECT_EQ(made.st_uid, ::geteuid());

    // Every other change removes a value rather than setting one.
    bool remove = false;
    int round = 0;
    for (const testsupport::FileOwnership& ownership : testsupport::foreignOwnerships()) {
        SCOPED_TRACE(ownership.text());
        // Each round uses a new key. Round 1 sets Setup:/round1, round 2 sets Setup:/round2 and
        // then removes it, round 3 sets Setup:/round3, and so on.
        const std::string key = "Setup:/round" + std::to_string(++round);
        if (remove) {
            // On a removal round the key is set before the ownership is handed over. That way the
            // change whose effect on mode and owner is checked is the removal itself.
            ASSERT_TRUE(SCDynamicStoreSetValue(store, CFSTR(key.c_str()), CFSTR("x")));
        }
        // The inode number from before the change goes to expectReplacedKeeping together with the
        // ownership given here.
        const ino_t before = testsupport::giveOwnership(file, ownership);
        ASSERT_TRUE(remove ? SCDynamicStoreRemoveValue(store, CFSTR(key.c_str()))
                           : SCDynamicStoreSetValue(store, CFSTR(key.c_str()), CFSTR("x")))
            << lastErrorDetail();
        testsupport::expectReplacedKeeping(file, before, ownership);
        // After a set round the key is readable; after a removal round it is gone.
        EXPECT_EQ(static_cast<bool>(SCDynamicStoreCopyValue(store, CFSTR(key.c_str()))), !remove);
        remove = !remove;
    }
}

// One address of `ip -j addr`, as the live entry should show it.
struct OracleAddress {
    // An empty peer or broadcast means ip showed no such field for that address.
    std::string local, peer, broadcast;
    int prefixLength = 0;
    // The OR of the IN6_IFF_* bits for the boolean flags ip reported on the address.
    int bsdFlags = 0;
};

// Runs `ip -j addr show dev` and lists the addresses of one family in the order ip gives them. The
// "address" field appears only on addresses that have a peer.
std::vector<OracleAddress> oracle(const std::string& device, const char* family) {
    std::vector<OracleAddress> out;
    const auto links = testsupport::ipJson("ip -j addr show dev " + device);
    for (const auto& link : links) {
        for (const auto& entry : link.second.get_child("addr_info")) {
            const auto& info = entry.second;
            if (info.get<std::string>("family") != family) continue;
            OracleAddress address;
            address.local = info.get<std::string>("local");
            address.peer = info.get<std::string>("address", "");
            address.broadcast = info.get<std::string>("broadcast", "");
            address.prefixLength = info.get<int>("prefixlen");
            // Each boolean field of ip maps to one bit. For example, an entry with "nodad": true
            // and "dynamic": true gets IN6_IFF_NODAD | IN6_IFF_AUTOCONF, and a field ip leaves out
            // counts as false. IPv4 entries go through the same table.
            const std::vector<std::pair<const char*, int>> flags = {
                {"tentative", IN6_IFF_TENTATIVE},   {"dadfailed", IN6_IFF_DUPLICATED},
                {"deprecated", IN6_IFF_DEPRECATED}, {"nodad", IN6_IFF_NODAD},
                {"temporary", IN6_IFF_TEMPORARY},   {"dynamic", IN6_IFF_AUTOCONF}};
            for (const auto& [name, bit] : flags) {
                if (info.get<bool>(name, false)) address.bsdFlags |= bit;
            }
            out.push_back(address);
        }
    }
    return out;
}

std::vector<std::string> column(const std::vector<OracleAddress>& addresses,
                                std::string OracleAddress::*field, const std::string& absent) {
    std::vector<std::string> out;
    for (const OracleAddress& a : addresses) out.push_back((a.*field).empty() ? absent : a.*field);
    return out;
}

// Compares the live entry of `device` for one family with the oracle; retried while the kernel's
// state (a DAD that ends) moves under the comparison.
void expectLiveEntry(const std::string& device, bool ipv6) {
    const char* family = ipv6 ? "inet6" : "inet";
    const std::string key = "State:/Network/Interface/" + device + (ipv6 ? "/IPv6" : "/IPv4");
    // There are up to 20 back-to-back attempts. The store is read between two oracle snapshots,
    // and an attempt counts only if the local addresses and their flags match in both. The entry
    // is then checked against a kernel state that held throughout the read.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::vector<OracleAddress> before = oracle(device, family);
        const cf::CFTypeRef entry = SCDynamicStoreCopyValue(connect(), CFSTR(key.c_str()));
        const std::vector<OracleAddress> after = oracle(device, family);
        if (column(before, &OracleAddress::local, "") != column(after, &OracleAddress::local, ""))
            continue;
        std::vector<int> flagsBefore, flagsAfter, prefixes;
        for (const auto& a : before)
            flagsBefore.push_back(a.bsdFlags), prefixes.push_back(a.prefixLength);
        for (const auto& a : after) flagsAfter.push_back(a.bsdFlags);
        if (flagsBefore != flagsAfter) continue;

        // With no address of the family, the key must have no entry at all.
        if (before.empty()) {
            EXPECT_FALSE(entry) << key;
            return;
        }
        ASSERT_TRUE(entry) << key << ": " << lastErrorDetail();
        const std::string unspecified = ipv6 ? "::" : "0.0.0.0";
        EXPECT_EQ(textsOf(get(entry, "Addresses")), column(before, &OracleAddress::local, ""))
            << key;
        // DestAddresses exists only when at least one address has a peer. The other positions are
        // filled with the unspecified address, so they line up with Addresses.
        const auto peers = column(before, &OracleAddress::peer, unspecified);
        const bool anyPeer = peers != std::vector<std::string>(peers.size(), unspecified);
        EXPECT_EQ(static_cast<bool>(get(entry, "DestAddresses")), anyPeer) << key;
        if (anyPeer) {
            EXPECT_EQ(textsOf(get(entry, "DestAddresses")), peers) << key;
        }
        // An IPv6 entry holds exactly Addresses, PrefixLength and Flags, plus DestAddresses when
        // some address has a peer, so it has 3 or 4 keys.
        if (ipv6) {
            EXPECT_EQ(numbersOf(get(entry, "PrefixLength")), prefixes) << key;
            EXPECT_EQ(numbersOf(get(entry, "Flags")), flagsBefore) << key;
            EXPECT_FALSE(get(entry, "SubnetMasks"));
            EXPECT_EQ(cf::CFDictionaryGetCount(cf::CFDictionaryRef(entry)), anyPeer ? 4 : 3);
        } else {
            std::vector<std::string> masks;
            // An IPv4 entry carries dotted masks instead of lengths. Each prefix length becomes a
            // mask through ipv4Netmask, in address order.
            for (int length : prefixes) masks.push_back(testsupport::ipv4Netmask(length));
            EXPECT_EQ(textsOf(get(entry, "SubnetMasks")), masks) << key;
            // Broadcasts follow the same rule as peers: the key is present only if some address
            // has one, with unspecified filling the rest.
            const auto broadcasts = column(before, &OracleAddress::broadcast, unspecified);
            const bool anyBroadcast =
                broadcasts != std::vector<std::string>(broadcasts.size(), unspecified);
            EXPECT_EQ(static_cast<bool>(get(entry, "BroadcastAddresses")), anyBroadcast) << key;
            if (anyBroadcast) {
                EXPECT_EQ(textsOf(get(entry, "BroadcastAddresses")), broadcasts) << key;
            }
            EXPECT_FALSE(get(entry, "PrefixLength"));
        }
        return;
    }
    // This is reached only when all 20 attempts saw the kernel's addresses or flags change during
    // the read.
    ADD_FAILURE() << key << ": the addresses never held still";
}

TEST_F(DynamicStoreTest, InterfaceKeysAnswerFromTheKernel) {
    REQUIRE_NET_ADMIN();
    // The veth pairs and addresses are made inside the isolated namespace that run provides.
    // uniqueName keeps the interface names from colliding.
    testsupport::IsolatedNamespace::run([&](testsupport::IsolatedNamespace&) {
        const std::string a = uniqueName("dsa"), aPeer = uniqueName("dsp");
        const std::string bare = uniqueName("dsb"), barePeer = uniqueName("dsq");
        runOrFail("ip link add " + a + " type veth peer name " + aPeer);
        runOrFail("ip link add " + bare + " type veth peer name " + barePeer);
        // Only a and its peer are brought up, and bare stays down.
        runOrFail("ip link set " + a + " up && ip link set " + aPeer + " up");
        // a gets two IPv4 addresses, one with broadcast and one point-to-point. It also gets four
        // IPv6 addresses: one with nodad, one with preferred_lft 0, one with a peer, and fd02::1.
        // fd02::1 runs duplicate address detection and can change state while expectLiveEntry
        // reads.
        const std::vector<std::string> addresses = {
            "ip addr add 10.1.2.3/24 brd + dev " + a,
            "ip addr add 10.9.9.1 peer 10.9.9.2/32 dev " + a,
            "ip -6 addr add 2001:db8::5/64 nodad dev " + a,
            "ip -6 addr add fd00::7/48 dev " + a + " preferred_lft 0 valid_lft 100",
            "ip -6 addr add fd01::1 peer fd01::2 dev " + a,
            "ip -6 addr add fd02::1/64 dev " + a,
            // Kept down, so that it gets no link-local IPv6 address.
            "ip addr add 172.16.5.1/16 dev " + bare,
        };
        for (const std::string& command : addresses) runOrFail(command);

        expectLiveEntry(a, false);
        expectLiveEntry(a, true);
        expectLiveEntry(bare, false);
        expectLiveEntry(bare, true);  // no IPv6 address: no entry
        EXPECT_EQ(oracle(bare, "inet6").size(), 0u);
        EXPECT_EQ(oracle(a, "inet6").size(), 5u);  // four made here and the link-local one

        const SCDynamicStoreRef store = connect("IPv6");
        // An unknown device, an unknown family, an empty device name and an extra path segment
        // each give kSCStatusNoKey rather than a general failure.
        const std::vector<std::string> missing = {
            "State:/Network/Interface/" + uniqueName("none") + "/IPv4",
            "State:/Network/Interface/" + a + "/IPv5",
            "State:/Network/Interface//IPv6",
            "State:/Network/Interface/" + a + "/IPv6/extra",
        };
        for (const std::string& key : missing) {
            EXPECT_FALSE(SCDynamicStoreCopyValue(store, CFSTR(key.c_str()))) << key;
            EXPECT_EQ(SCError(), kSCStatusNoKey) << key;
        }

        // A stored value wins over the kernel's until it is removed; the kernel's cannot be.
        const std::string key = "State:/Network/Interface/" + bare + "/IPv6";
        // bare has no IPv6 address, so this key starts with no kernel answer under it.
        const cf::CFMutableDictionaryRef stored = dict({{"Addresses", array({CFSTR("fd09::1")})}});
        ASSERT_TRUE(SCDynamicStoreSetValue(store, CFSTR(key.c_str()), stored));
        EXPECT_TRUE(cf::CFEqual(SCDynamicStoreCopyValue(store, CFSTR(key.c_str())), stored));
        EXPECT_TRUE(SCDynamicStoreRemoveValue(store, CFSTR(key.c_str())));
        // Once the stored value is removed, the key falls back to the kernel, which has nothing
        // for bare.
        EXPECT_FALSE(SCDynamicStoreCopyValue(store, CFSTR(key.c_str())));
        const std::string live = "State:/Network/Interface/" + a + "/IPv4";
        // a's live IPv4 key has no stored value, so removing it fails with kSCStatusNoKey, and the
        // kernel's entry is still read afterwards.
        EXPECT_FALSE(SCDynamicStoreRemoveValue(store, CFSTR(live.c_str())));
        EXPECT_EQ(SCError(), kSCStatusNoKey);
        EXPECT_TRUE(SCDynamicStoreCopyValue(store, CFSTR(live.c_str())));
    });
}

}  // namespace
