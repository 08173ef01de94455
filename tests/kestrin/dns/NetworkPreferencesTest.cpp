// DNS servers and the IPv4 method of a network service, written to a seeded preferences file and
// read back by Python: the exact dictionaries stored, refusals that leave the file as it was,
// failed locks and commits, and two processes changing two services at the same time.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "IsolatedNamespace.h"
#include "PreferencesSeed.h"
#include "PropertyLists.h"
#include "ScratchStores.h"
#include "Shell.h"
#include "corefoundation/CFArray.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFString.h"
#include "management/osx/OSXRouteManager.h"
#include "records/TextConversions.h"
#include "sysconfig/SCPreferences.h"

namespace {

using testsupport::IsolatedNamespace;
using testsupport::preferencesSeed;
using testsupport::propertyListJson;
using testsupport::pythonJson;
using testsupport::readFile;
using testsupport::runOrFail;
using testsupport::ScratchStores;
using testsupport::uniqueName;
using testsupport::writePropertyList;

// A successful stat means the path exists. The tests use this to see whether a lock file was left
// behind.
bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

std::wstring wide(const std::string& text) { return records::widen(text); }

// Each case writes the seed file, runs one operation on a fresh manager and then checks the file.
// A case with no change must leave the file identical byte for byte. Any other case must parse to
// the seed with the case's Python statements applied.
TEST(NetworkPreferencesTest, WritesExactlyTheConfigurationOfTheAdaptersService) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        // `dev` has an address, a mask and a default gateway; `bare` has no default route.
        const std::string dev = uniqueName("dns"), peer = uniqueName("dnp");
        const std::string bare = uniqueName("bar"), barePeer = uniqueName("brp");
        for (const std::string& command :
             {"ip link add " + dev + " type veth peer name " + peer,
              "ip link add " + bare + " type veth peer name " + barePeer,
              "ip addr add 192.168.1.20/24 dev " + dev, "ip addr add 10.9.0.5/16 dev " + bare,
              "ip link set " + dev + " up", "ip link set " + peer + " up",
              "ip link set " + bare + " up", "ip route add default via 192.168.1.1 dev " + dev}) {
            runOrFail(command);
        }

        using Operation = std::function<long(OSXRouteManager&)>;
        struct Case {
            const char* name;
            bool withCurrentSet;
            Operation operation;
            long result;
            // Python statements that turn the seed `v` into the expected file; "" for unchanged.
            std::string change;
        };
        const std::wstring wdev = wide(dev), wbare = wide(bare);
        // Going by the expected changes, A1 is the service of dev in the seed, and E5 is the
        // service of bare.
        const std::string a1 = "v['NetworkServices']['A1']";
        // Both an empty list and a removal store an empty ServerAddresses list. An unknown name, a
        // three-letter prefix of dev, other0, nodns0 and a seed without CurrentSet all return -1
        // and leave the file untouched. DhcpToStatic copies the live address, mask and default
        // router, and Router is '' when there is no default route.
        const std::vector<Case> cases = {
            {"empty list", true, [&](OSXRouteManager& m) { return m.SetDNSForAdapter(wdev, {}); },
             0, a1 + "['DNS']={'ServerAddresses':[]}"},
            {"remove", true, [&](OSXRouteManager& m) { return m.RemoveDNSForAdapter(wdev); }, 0,
             a1 + "['DNS']={'ServerAddresses':[]}"},
            {"order kept", true,
             [&](OSXRouteManager& m) {
                 return m.SetDNSForAdapter(wdev, {L"10.0.0.2", L"10.0.0.1", L"10.0.0.3"});
             },
             0, a1 + "['DNS']={'ServerAddresses':['10.0.0.2','10.0.0.1','10.0.0.3']}"},
            {"IPv6 server", true,
             [&](OSXRouteManager& m) {
                 return m.SetDNSForAdapter(wdev, {L"2001:db8::53", L"10.0.0.1"});
             },
             0, a1 + "['DNS']={'ServerAddresses':['2001:db8::53','10.0.0.1']}"},
            {"service without DNS servers before", true,
             [&](OSXRouteManager& m) { return m.SetDNSForAdapter(wbare, {L"10.0.0.1"}); }, 0,
             "v['NetworkServices']['E5']['DNS']={'ServerAddresses':['10.0.0.1']}"},
            {"unknown adapter", true,
             [&](OSXRouteManager& m) { return m.SetDNSForAdapter(L"nosuch0", {L"10.0.0.1"}); }, -1,
             ""},
            {"adapter is a prefix of a service's", true,
             [&](OSXRouteManager& m) {
                 return m.SetDNSForAdapter(wdev.substr(0, 3), {L"10.0.0.1"});
             },
             -1, ""},
            {"disabled protocol", true,
             [&](OSXRouteManager& m) { return m.SetDNSForAdapter(L"other0", {L"10.0.0.1"}); }, -1,
             ""},
            {"no DNS protocol", true,
             [&](OSXRouteManager& m) { return m.SetDNSForAdapter(L"nodns0", {L"10.0.0.1"}); }, -1,
             ""},
            {"no current set", false,
             [&](OSXRouteManager& m) { return m.SetDNSForAdapter(wdev, {L"10.0.0.1"}); }, -1, ""},
            {"static to DHCP", true, [&](OSXRouteManager& m) { return m.StaticToDhcp(L"nodns0"); },
             0, "v['NetworkServices']['C3']['IPv4']={'ConfigMethod':'DHCP'}"},
            {"disabled IPv4", true, [&](OSXRouteManager& m) { return m.StaticToDhcp(L"other0"); },
             -1, ""},
            {"DHCP to static", true, [&](OSXRouteManager& m) { return m.DhcpToStatic(wdev); }, 0,
             a1 + "['IPv4']={'ConfigMethod':'Manual','Router':'192.168.1.1',"
                  "'Addresses':['192.168.1.20'],'SubnetMasks':['255.255.255.0']}"},
            {"DHCP to static without default route", true,
             [&](OSXRouteManager& m) { return m.DhcpToStatic(wbare); }, 0,
             "v['NetworkServices']['E5']['IPv4']={'ConfigMethod':'Manual','Router':'',"
             "'Addresses':['10.9.0.5'],'SubnetMasks':['255.255.0.0']}"},
            {"DHCP to static, no current set", false,
             [&](OSXRouteManager& m) { return m.DhcpToStatic(wdev); }, -1, ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const ScratchStores stores;
            // The seed depends on both device names and on whether it carries a current set, so
            // the same arguments are passed again when the expected file is built.
            writePropertyList(stores.preferencesFile(),
                              preferencesSeed(dev, bare, c.withCurrentSet));
            // The raw bytes are kept so that an unchanged case can prove nothing was rewritten,
            // not only that the content parses the same.
            const std::string before = readFile(stores.preferencesFile());
            OSXRouteManager manager;
            EXPECT_EQ(c.operation(manager), c.result);
            if (c.change.empty()) {
                EXPECT_EQ(readFile(stores.preferencesFile()), before);
            } else {
                // The comparison goes through JSON on both sides, so layout and key order in the
                // written property list do not matter.
                EXPECT_EQ(propertyListJson(stores.preferencesFile()),
                          pythonJson(preferencesSeed(dev, bare, c.withCurrentSet), c.change));
            }
        }
    });
}

// Refused before the preferences are opened: the file stays as it was and is not even locked.
TEST(NetworkPreferencesTest, RefusesBeforeOpeningThePreferences) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        const std::string dev = uniqueName("dns");
        // dev gets an address so that it appears in the interface list, which leaves the server
        // texts as the only reason for refusal.
        runOrFail("ip link add " + dev + " type veth peer name " + uniqueName("dnp") +
                  " && ip addr add 10.3.0.1/24 dev " + dev);
        using Operation = std::function<long(OSXRouteManager&)>;
        struct Case {
            const char* name;
            Operation operation;
        };
        const std::wstring wdev = wide(dev);
        // The returned operation captures its own copies of wdev and the list, so it stays valid
        // after this helper returns.
        const auto servers = [&](std::vector<std::wstring> list) {
            return [wdev, list](OSXRouteManager& m) { return m.SetDNSForAdapter(wdev, list); };
        };
        // Each case is refused before the preferences are opened: ghost0 is not an adapter, and
        // every other case passes a server text that is not one plain IPv4 or IPv6 address. The
        // embedded-zero text is built with an explicit length of 10, so the NUL and the "x" after
        // it stay in the string.
        const std::vector<Case> cases = {
            {"adapter not in the interface list",
             [](OSXRouteManager& m) { return m.DhcpToStatic(L"ghost0"); }},
            {"line feed", servers({L"10.0.0.1\n"})},
            {"line feed between two", servers({L"10.0.0.1\nnameserver 10.6.6.6"})},
            {"a word", servers({L"10.0.0.1", L"dns.example"})},
            {"empty text", servers({L""})},
            {"address with a prefix", servers({L"10.0.0.0/8"})},
            {"space", servers({L" 10.0.0.1"})},
            {"character narrowed to a digit", servers({L"10.0.0.\x131"})},
            {"embedded zero", servers({std::wstring(L"10.0.0.1\0x", 10)})},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const ScratchStores stores;
            writePropertyList(stores.preferencesFile(), preferencesSeed(dev, "bare0"));
            const std::string before = readFile(stores.preferencesFile());
            OSXRouteManager manager;
            EXPECT_EQ(c.operation(manager), -1);
            EXPECT_EQ(readFile(stores.preferencesFile()), before);
            // A missing lock file shows that the preferences were never even locked.
            EXPECT_FALSE(exists(stores.preferencesFile() + ".lock"));
        }
    });
}

TEST(NetworkPreferencesTest, FailedLockOrCommitIsAFailure) {
    REQUIRE_NET_ADMIN();
    // Outside the namespace: the read-only mount goes with it, before the directory is removed.
    const ScratchStores stores;
    IsolatedNamespace::run([&stores](IsolatedNamespace& ns) {
        struct Case {
            const char* name;
            bool lockFileExists;  // a read-only directory can still lock an existing lock file
        };
        // In the "lock" case the lock file is removed, so creating it in the read-only directory
        // fails. In the "commit" case the lock file already exists, so locking succeeds and only
        // writing the file fails.
        for (const Case c : {Case{"lock", false}, Case{"commit", true}}) {
            SCOPED_TRACE(c.name);
            writePropertyList(stores.preferencesFile(), preferencesSeed("en0", "en1"));
            if (c.lockFileExists) {
                testsupport::writeFile(stores.preferencesFile() + ".lock", "");
            } else {
                ::unlink((stores.preferencesFile() + ".lock").c_str());
            }
            const std::string before = readFile(stores.preferencesFile());
            // The directory is bind-mounted onto itself and then remounted read-only, so only this
            // tree becomes unwritable and only inside the namespace.
            ns.bindMount(stores.directory(), stores.directory());
            runOrFail("mount -o remount,bind,ro " + stores.directory());
            OSXRouteManager manager;
            // Both a DNS change and a method change must report -1 when the store cannot be
            // written.
            EXPECT_EQ(manager.SetDNSForAdapter(L"en0", {L"10.0.0.1"}), -1);
            EXPECT_EQ(manager.StaticToDhcp(L"en0"), -1);
            // The mount is removed before the checks, so they read the directory itself. The file
            // must be unchanged, and the lock file's presence must be what the case started with.
            runOrFail("umount " + stores.directory());
            EXPECT_EQ(readFile(stores.preferencesFile()), before);
            EXPECT_EQ(exists(stores.preferencesFile() + ".lock"), c.lockFileExists);
        }
    });
}

// The first DNS server of the service `id` as a fresh session reads it, "" when it has none.
std::string serverOf(const std::string& id) {
    // A new session is opened on each call, so every read goes through its own session.
    const sc::SCPreferencesRef prefs =
        sc::SCPreferencesCreate(nullptr, cf::CFSTR("reader"), nullptr);
    const cf::CFArrayRef servers(
        cf::CFDictionaryGetValue(sc::SCPreferencesPathGetValue(
                                     prefs, cf::CFSTR(("/NetworkServices/" + id + "/DNS").c_str())),
                                 cf::CFSTR("ServerAddresses")));
    return cf::CFStringRef(cf::CFArrayGetValueAtIndex(servers, 0)).utf8();
}

// The round a server text of the form 10.<writer>.<high>.<low> carries, -1 for another text.
int roundOf(const std::string& server) {
    unsigned writer, high, low;
    if (std::sscanf(server.c_str(), "10.%u.%u.%u", &writer, &high, &low) != 3) return -1;
    return static_cast<int>(high * 256 + low);
}

std::wstring serverFor(int writer, int round) {
    return wide("10." + std::to_string(writer) + "." + std::to_string(round / 256) + "." +
                std::to_string(round % 256));
}

// Two forked children each set their own adapter's DNS 150 times, using round-numbered servers,
// with no namespace or admin rights needed. After each write a child reads back both services, so
// a write that was lost or overwritten by the other process shows up.
TEST(NetworkPreferencesTest, TwoProcessesChangingTwoServicesKeepBothChanges) {
    const ScratchStores stores;
    writePropertyList(stores.preferencesFile(), preferencesSeed("wra0", "wrb0"));
    const int rounds = 150;
    struct Writer {
        const char* device;
        const char* service;
        const char* otherService;
    };
    const Writer writers[] = {{"wra0", "A1", "E5"}, {"wrb0", "E5", "A1"}};
    pid_t children[2];
    for (int w = 0; w < 2; ++w) {
        children[w] = ::fork();
        ASSERT_GE(children[w], 0);
        // The child leaves with _exit, so the copy of the test process it inherited runs no atexit
        // handlers and does not flush stdio.
        if (children[w] == 0) {
            // Exit status: 0, or the first round whose check failed (1 + its kind).
            int otherSeen = -1;
            OSXRouteManager manager;
            for (int round = 0; round < rounds; ++round) {
                // Writer 0 writes 10.1.x.x and writer 1 writes 10.2.x.x, so each can recognize its
                // own servers.
                if (manager.SetDNSForAdapter(wide(writers[w].device), {serverFor(w + 1, round)}) !=
                    0) {
                    ::_exit(1);
                }
                // Mine is what I wrote last; the other writer's never goes back to an older one.
                if (roundOf(serverOf(writers[w].service)) != round) ::_exit(2);
                const int other = roundOf(serverOf(writers[w].otherService));
                // A drop in the other writer's round would mean an older state of its service was
                // written back over a newer one.
                if (other < otherSeen) ::_exit(3);
                otherSeen = other;
            }
            ::_exit(0);
        }
    }
    // Each child must exit normally with status 0. Any other status names the failed check: 1 for
    // the write, 2 for its own server and 3 for the other's.
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    // The last round is 149, so both services must end with their writer's final server, and the
    // rest of the seed must be untouched.
    EXPECT_EQ(propertyListJson(stores.preferencesFile()),
              pythonJson(preferencesSeed("wra0", "wrb0"),
                         "v['NetworkServices']['A1']['DNS']={'ServerAddresses':['10.1.0.149']}\n"
                         "v['NetworkServices']['E5']['DNS']={'ServerAddresses':['10.2.0.149']}"));
}

// dlsym with RTLD_DEFAULT searches the process's global symbols. Each symbol is a const char*
// variable, so the address returned points to that pointer and is dereferenced to compare the
// text.
TEST(NetworkPreferencesTest, MethodTextsAreExportedAsCDataSymbols) {
    for (const auto& [symbol, text] :
         {std::pair<const char*, const char*>{"kSettingIPv4ConfigMethodDHCP", "DHCP"},
          {"kSettingIPv4ConfigMethodManual", "Manual"}}) {
        const auto* found = static_cast<const char* const*>(::dlsym(RTLD_DEFAULT, symbol));
        ASSERT_NE(found, nullptr) << symbol;
        EXPECT_STREQ(*found, text);
    }
}

}  // namespace
