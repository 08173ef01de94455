// The exports for DNS servers, the IPv4 method, the resolver watcher, DNS over DHCP and the state
// mirror: each call's result, the exact lines it writes under its own name, and the one store or
// file it changes (every other one left byte for byte), in a network and mount namespace built
// for the test.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DnsOverDhcpRecord.h"
#include "IsolatedNamespace.h"
#include "KestrinLogRecorder.h"
#include "PreferencesSeed.h"
#include "PropertyLists.h"
#include "ResolverSandbox.h"
#include "ScratchStores.h"
#include "Shell.h"
#include "bridges/NativeRouteManagerAPI.h"
#include "management/UnixRouteManager.h"

namespace {

using testsupport::exportLine;
using testsupport::IsolatedNamespace;
using testsupport::KestrinLogRecorder;
using testsupport::preferencesSeed;
using testsupport::propertyListJson;
using testsupport::pythonJson;
using testsupport::readFile;
using testsupport::runOrFail;
using testsupport::ScratchStores;
using testsupport::uniqueName;
using testsupport::writeFile;
using testsupport::writePropertyList;
using LogLines = std::vector<KestrinLogRecorder::Line>;

const std::string kResolver = "/var/run/resolv.conf";
const std::string kResolverSeed = "search example.lan\nnameserver 192.168.1.1\n";
const std::string kNotImplemented =
    "DNS over DHCP functionality is not implemented for *NIX systems";

// In the namespace: `dev` with an IPv4 address, a default route and an IPv6 address; the
// preferences of PreferencesSeed.h; a dynamic store holding another entry and the four service
// entries of the interface `gone`; the resolver file kResolverSeed in a private /var.
struct Fixture {
    // `gone` is never created as a device; it exists only as four service entries in the store.
    std::string dev = uniqueName("dns"), gone = uniqueName("gon");
    ScratchStores stores;
    std::string preferences, dynamicStore;

    explicit Fixture(IsolatedNamespace& ns) {
        // A private /var lets the test overwrite kResolver without touching the host's file.
        testsupport::privateVarDirectories(ns);
        const std::string peer = uniqueName("dnp");
        for (const std::string& command :
             {"ip link add " + dev + " type veth peer name " + peer,
              "ip addr add 192.168.1.20/24 dev " + dev,
              "ip -6 addr add fd00:9::1/64 dev " + dev + " nodad", "ip link set " + dev + " up",
              "ip link set " + peer + " up", "ip route add default via 192.168.1.1 dev " + dev}) {
            runOrFail(command);
        }
        std::string entries = "{'State:/Network/Global/IPv4':{'PrimaryService':'S-1'}";
        for (const char* key : {"State:", "Setup:"}) {
            for (const char* family : {"/IPv4", "/IPv6"}) {
                // Each of `gone`'s entries holds only its InterfaceName.
                entries += std::string(",'") + key + "/Network/Service/" + gone + family +
                           "':{'InterfaceName':'" + gone + "'}";
            }
        }
        writePropertyList(stores.preferencesFile(), preferencesSeed(dev, "bare0"));
        writePropertyList(stores.dynamicStoreFile(), entries + "}");
        // The bytes are captured after writing, so reseed restores the files exactly and the
        // checks can compare byte for byte.
        preferences = readFile(stores.preferencesFile());
        dynamicStore = readFile(stores.dynamicStoreFile());
    }

    // Every store and file back as seeded.
    void reseed() const {
        writeFile(stores.preferencesFile(), preferences);
        writeFile(stores.dynamicStoreFile(), dynamicStore);
        // Mode 0644 is passed each time the resolver file is restored.
        writeFile(kResolver, kResolverSeed, 0644);
    }
};

// The servers of the active "nameserver" lines of the resolver file, each followed by a blank.
std::string activeServers() {
    std::string servers, line;
    const std::string text = readFile(kResolver);
    // Splits the text on '\n'. `npos` is turned into the text's size, so a last line without a
    // line break is still read.
    for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        line = text.substr(start, end - start);
        // This is a starts-with test, so commented-out "nameserver" lines do not count.
        if (line.rfind("nameserver ", 0) == 0) {
            servers += line.substr(11, line.find(' ', 11) - 11) + " ";
        }
    }
    return servers;
}

// The lines written under an export's category, whatever the managers wrote besides.
LogLines exportLines(const KestrinLogRecorder& log) {
    LogLines lines;
    for (const auto& line : log.lines()) {
        // Keeps only lines whose category begins with "ROUTEMNGRLIBRARY::", dropping whatever the
        // managers log under other categories.
        if (line.category.rfind("ROUTEMNGRLIBRARY::", 0) == 0) lines.push_back(line);
    }
    return lines;
}

// A call of `exportFunction` with `arguments`, its result as a number.
template <class Result, class... Parameters, class... Arguments>
std::function<long()> call(Result (*exportFunction)(Parameters...), Arguments... arguments) {
    // The arguments are captured by copy. A `const char*` stays valid only as long as what it
    // points at, which for `d` is the fixture's `dev`. The cast to long lets results of any
    // integer type be compared with `Row::result`.
    return [=] { return static_cast<long>(exportFunction(arguments...)); };
}

// What a call may change; everything else must stay as it was.
enum class Effect { None, Preferences, DynamicStore, ResolverFile, Watcher };

TEST(DnsExportsTest, ResultsLinesAndTheOneStoreEachCallChanges) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        const Fixture setup(ns);
        const std::string& dev = setup.dev;
        const char* const d = dev.c_str();
        // The seed's service A1 is the one the Preferences rows expect to change.
        const std::string a1 = "v['NetworkServices']['A1']";
        const testsupport::DnsOverDhcpRecord request;
        for (std::size_t i = 0; i < dev.size(); ++i) request->Adapter[i] = dev[i];
        request->Mode = 1;
        request->DNS = {"10.0.0.1", "10.0.0.2"};
        // `keepOther`, `goneEntries` and `mirrored` are pieces of a Python key list that rows join
        // and close with "]". Order does not matter, because both sides are sorted before
        // comparing.
        const std::string keepOther = "['State:/Network/Global/IPv4'";
        const std::string mirrored = ",'Setup:/Network/Service/" + dev +
                                     "/IPv4','Setup:/Network/Service/" + dev +
                                     "/IPv6','State:/Network/Service/" + dev +
                                     "/IPv4','State:/Network/Service/" + dev + "/IPv6'";
        std::string goneEntries;
        for (const char* key : {"Setup:", "State:"}) {
            for (const char* family : {"/IPv4", "/IPv6"}) {
                goneEntries +=
                    std::string(",'") + key + "/Network/Service/" + setup.gone + family + "'";
            }
        }
        // "Something wrong.-1" is the line the refusing rows expect.
        const std::string applied = "Changes have been applied", wrong = "Something wrong.-1";

        struct Row {
            const char* exportName;
            const char* what;
            std::function<long()> call;
            long result;
            std::string message = "";  // the line under the export's category, "" for none
            Effect effect = Effect::None;
            // Preferences: Python statements that turn the seed `v` into the file. Dynamic store:
            // its sorted keys. Resolver file: its active servers. Watcher: "running" or "stopped".
            std::string change = "";
        };
        // The rows run in this order and the watcher state carries over between them.
        // Unsubscribing first proves that unsubscribing without a subscription succeeds, and
        // subscribing twice keeps one watcher running. Rows with no message expect no line under
        // the export's category.
        const std::vector<Row> rows = {
            {"SetDNSForAdapter", "two servers", call(SetDNSForAdapter, "10.0.0.2,10.0.0.1", d), 0,
             applied, Effect::Preferences,
             a1 + "['DNS']={'ServerAddresses':['10.0.0.2','10.0.0.1']}"},
            {"SetDNSForAdapter", "empty list", call(SetDNSForAdapter, "", d), 0, applied,
             Effect::Preferences, a1 + "['DNS']={'ServerAddresses':[]}"},
            {"SetDNSForAdapter", "trailing comma", call(SetDNSForAdapter, "10.0.0.1,", d), 0,
             applied, Effect::Preferences, a1 + "['DNS']={'ServerAddresses':['10.0.0.1']}"},
            {"SetDNSForAdapter", "two commas in a row",
             call(SetDNSForAdapter, "10.0.0.1,,10.0.0.2", d), -1, wrong},
            {"SetDNSForAdapter", "unknown adapter", call(SetDNSForAdapter, "10.0.0.1", "nosuch0"),
             -1, wrong},
            {"SetDNSForAdapter", "null list", call(SetDNSForAdapter, nullptr, d), -1},
            {"SetDNSForAdapter", "null adapter", call(SetDNSForAdapter, "10.0.0.1", nullptr), -1},
            {"RestoreDNSForAdapter", "two servers",
             call(RestoreDNSForAdapter, "2001:db8::53,10.0.0.1", d), 0, applied,
             Effect::Preferences, a1 + "['DNS']={'ServerAddresses':['2001:db8::53','10.0.0.1']}"},
            {"RestoreDNSForAdapter", "unknown adapter",
             call(RestoreDNSForAdapter, "10.0.0.1", "nosuch0"), -1, wrong},
            {"RestoreDNSForAdapter", "null list", call(RestoreDNSForAdapter, nullptr, d), -1},
            {"SetDNS", "two servers", call(SetDNS, "10.8.0.1,10.8.0.2"), 0, applied,
             Effect::ResolverFile, "10.8.0.1 10.8.0.2 "},
            {"SetDNS", "empty list comments out every server", call(SetDNS, ""), 0, applied,
             Effect::ResolverFile, ""},
            {"SetDNS", "a line break in a server", call(SetDNS, "10.8.0.1\nnameserver 10.6.6.6"),
             -1, wrong},
            {"SetDNS", "null list", call(SetDNS, nullptr), -1},
            {"RemoveDNS", "one server", call(RemoveDNS, "192.168.1.1"), -1, wrong},
            {"RemoveDNS", "empty list", call(RemoveDNS, ""), -1, wrong},
            {"RemoveDNS", "null list", call(RemoveDNS, nullptr), -1},
            {"UnsubscribeDNSChanges", "without a subscription", call(UnsubscribeDNSChanges), 0,
             "Unsubscribed", Effect::Watcher, "stopped"},
            {"SubscribeDNSChanges", "first", call(SubscribeDNSChanges), 0, "Subscribed",
             Effect::Watcher, "running"},
            {"SubscribeDNSChanges", "again", call(SubscribeDNSChanges), 0, "Subscribed",
             Effect::Watcher, "running"},
            {"UnsubscribeDNSChanges", "subscribed", call(UnsubscribeDNSChanges), 0, "Unsubscribed",
             Effect::Watcher, "stopped"},
            {"DhcpToStatic", "adapter with address and router", call(DhcpToStatic, d), 0,
             "Adapter " + dev + " was set to static routing", Effect::Preferences,
             a1 + "['IPv4']={'ConfigMethod':'Manual','Router':'192.168.1.1',"
                  "'Addresses':['192.168.1.20'],'SubnetMasks':['255.255.255.0']}"},
            {"DhcpToStatic", "unknown adapter", call(DhcpToStatic, "nosuch0"), -1},
            {"DhcpToStatic", "null adapter", call(DhcpToStatic, nullptr), -1},
            {"StaticToDhcp", "manual service", call(StaticToDhcp, "nodns0"), 0,
             "Adapter nodns0 was set to DHCP routing", Effect::Preferences,
             "v['NetworkServices']['C3']['IPv4']={'ConfigMethod':'DHCP'}"},
            {"StaticToDhcp", "unknown adapter", call(StaticToDhcp, "nosuch0"), -1},
            {"StaticToDhcp", "null adapter", call(StaticToDhcp, nullptr), -1},
            {"SetDNSOverDHCP", "a request", call(SetDNSOverDHCP, request.get()), -1,
             "Failed to apply DNS setting: " + kNotImplemented},
            {"SetDNSOverDHCP", "null request", call(SetDNSOverDHCP, nullptr), -1},
            {"IsDNSOverDHCP", "an adapter", call(IsDNSOverDHCP, d), 0, kNotImplemented},
            {"IsDNSOverDHCP", "null adapter", call(IsDNSOverDHCP, nullptr), 0},
            {"SetIPv6Resolve", "interface with IPv6 and IPv4", call(SetIPv6Resolve, d), 0, "",
             Effect::DynamicStore, keepOther + goneEntries + mirrored + "]"},
            {"SetIPv6Resolve", "unknown interface", call(SetIPv6Resolve, "nosuch0"), -1},
            {"SetIPv6Resolve", "null interface", call(SetIPv6Resolve, nullptr), -1},
            {"RemoveIPv6Resolve", "mirrored interface", call(RemoveIPv6Resolve, setup.gone.c_str()),
             0, "", Effect::DynamicStore, keepOther + "]"},
            {"RemoveIPv6Resolve", "null interface", call(RemoveIPv6Resolve, nullptr), -1},
        };

        // reseed does not touch the watcher, so its expected state is tracked across rows here.
        bool watching = false;
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.exportName) + ": " + row.what);
            // Every store and file is restored before each row, so each row starts from the seed
            // regardless of earlier rows.
            setup.reseed();
            KestrinLogRecorder log;
            EXPECT_EQ(row.call(), row.result);

            LogLines expected;
            // At most one line is expected, named by the export.
            if (!row.message.empty()) expected.push_back(exportLine(row.exportName, row.message));
            EXPECT_EQ(exportLines(log), expected) << log.dump();

            if (row.effect == Effect::Preferences) {
                EXPECT_EQ(propertyListJson(setup.stores.preferencesFile()),
                          pythonJson(preferencesSeed(dev, "bare0"), row.change));
            } else {
                EXPECT_EQ(readFile(setup.stores.preferencesFile()), setup.preferences);
            }
            if (row.effect == Effect::DynamicStore) {
                // Both sides are sorted, so only the set of keys counts.
                EXPECT_EQ(propertyListJson(setup.stores.dynamicStoreFile(), "sorted(p)"),
                          pythonJson(row.change, "v = sorted(v)"));
            } else {
                EXPECT_EQ(readFile(setup.stores.dynamicStoreFile()), setup.dynamicStore);
            }
            if (row.effect == Effect::ResolverFile) {
                EXPECT_EQ(activeServers(), row.change) << readFile(kResolver);
            } else {
                EXPECT_EQ(readFile(kResolver), kResolverSeed);
            }
            if (row.effect == Effect::Watcher) watching = row.change == "running";
            // The watcher pointer is non-null exactly while a subscription is expected.
            EXPECT_EQ(UnixRouteManager::s_fileWatcher != nullptr, watching);
        }
        // Stops the watcher, whatever the rows left running, before the namespace ends.
        UnsubscribeDNSChanges();
    });
}

// Spaces and tabs around each server of a list are dropped, in the preferences and in the
// resolver file alike; any other text that is not an address still refuses the whole list.
TEST(DnsExportsTest, BlanksAroundTheServersOfAListAreDropped) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        const Fixture setup(ns);
        const char* const d = setup.dev.c_str();
        struct Case {
            const char* what;
            const char* list;
            std::vector<std::string> servers;  // written, in order; none when refused
            bool refused = false;
        };
        // The accepted cases trim only spaces and tabs at the ends of items. The refused cases
        // include a blank-only item, line breaks, a vertical tab, a no-break space, and blanks
        // inside a server or before a comment.
        const std::vector<Case> cases = {
            {"blanks after the commas",
             "10.0.0.1, 10.0.0.2,   2001:db8::53",
             {"10.0.0.1", "10.0.0.2", "2001:db8::53"}},
            {"blanks before the commas and at the ends",
             "  10.0.0.1 ,10.0.0.2   ",
             {"10.0.0.1", "10.0.0.2"}},
            {"tabs, also mixed with spaces",
             "\t10.0.0.1\t,\t 10.0.0.2 \t",
             {"10.0.0.1", "10.0.0.2"}},
            {"an item of blanks only", "10.0.0.1, \t ,10.0.0.2", {}, true},
            {"an empty item between blanks", "10.0.0.1, ,10.0.0.2", {}, true},
            {"a hostile item", "10.0.0.1, 10.0.0.2\nnameserver 10.6.6.6", {}, true},
            {"a line feed before a server", "10.0.0.1,\n10.0.0.2", {}, true},
            {"a carriage return after a server", "10.0.0.1\r, 10.0.0.2", {}, true},
            {"a vertical tab before a server", "\v10.0.0.1", {}, true},
            {"a no-break space before a server",
             "\xc2\xa0"
             "10.0.0.1",
             {},
             true},
            {"a blank inside a server", "10.0.0. 1", {}, true},
            {"a blank and a comment", "10.0.0.1 # resolver", {}, true},
        };
        struct Path {
            const char* exportName;
            std::function<int(const char*)> call;
            // The file the path writes, as the test compares it, for the servers written.
            std::function<std::string()> written;
            std::function<std::string(const std::vector<std::string>&)> expected;
        };
        // Both exports run over every case, so one list shows the same trimming for the
        // preferences and for the resolver file.
        const std::vector<Path> paths = {
            {"SetDNSForAdapter", [d](const char* list) { return SetDNSForAdapter(list, d); },
             [&] { return propertyListJson(setup.stores.preferencesFile()); },
             [&](const std::vector<std::string>& servers) {
                 std::string quotedServers;
                 for (const std::string& s : servers) {
                     quotedServers += (quotedServers.empty() ? "'" : ",'") + s + "'";
                 }
                 return pythonJson(preferencesSeed(setup.dev, "bare0"),
                                   "v['NetworkServices']['A1']['DNS']={'ServerAddresses':[" +
                                       quotedServers + "]}");
             }},
            {"SetDNS", [](const char* list) { return SetDNS(list); },
             [] { return activeServers(); },
             [](const std::vector<std::string>& servers) {
                 std::string active;
                 // This mirrors the format of activeServers: each server followed by a blank.
                 for (const std::string& s : servers) active += s + " ";
                 return active;
             }},
        };
        for (const Path& path : paths) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(path.exportName) + ": " + c.what);
                setup.reseed();
                KestrinLogRecorder log;
                EXPECT_EQ(path.call(c.list), c.refused ? -1 : 0);
                // Accepted or refused, each call writes exactly one line under its own name.
                EXPECT_EQ(
                    exportLines(log),
                    LogLines{exportLine(path.exportName, c.refused ? "Something wrong.-1"
                                                                   : "Changes have been applied")})
                    << log.dump();
                // A refused list leaves both the preferences and the resolver file untouched,
                // whichever export was called.
                if (c.refused) {
                    EXPECT_EQ(readFile(setup.stores.preferencesFile()), setup.preferences);
                    EXPECT_EQ(readFile(kResolver), kResolverSeed);
                } else {
                    // The resolver file is printed on failure for both paths, which helps only the
                    // SetDNS path.
                    EXPECT_EQ(path.written(), path.expected(c.servers)) << readFile(kResolver);
                }
            }
        }
    });
}

// A logger whose every write throws, as one that runs out of memory would.
class ThrowingLogger : public ALogger {
public:
    // The constructor installs this logger as `_instance` and the destructor puts back the one it
    // replaced, so loggers must be destroyed in reverse order of creation.
    ThrowingLogger() : previous(_instance) { _instance = this; }
    ~ThrowingLogger() override { _instance = previous; }

    // `init` does not throw; only the writing methods do.
    void init(PriorityLevels, std::string) override {}
    void info(std::string&, std::string&) override { fail(); }
    void debug(std::string&, std::string&) override { fail(); }
    void error(std::string&, std::string&) override { fail(); }
    void error(std::string&, std::string&, int) override { fail(); }

private:
    static void fail() { throw std::runtime_error("log full"); }
    ALogger* previous;
};

// No exception leaves an export: a line that cannot be written leaves the result as it was, and
// a manager operation that throws is a failure.
TEST(DnsExportsTest, NoExceptionLeavesAnExport) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        const Fixture setup(ns);
        const char* const d = setup.dev.c_str();
        const testsupport::DnsOverDhcpRecord request;
        struct Row {
            const char* what;
            std::function<long()> call;
            long result;
        };
        // Some rows expect -1 even with a throwing logger: a call that fails must still fail when
        // its line cannot be written.
        const std::vector<Row> rows = {
            {"SetDNSForAdapter, its line throws", call(SetDNSForAdapter, "10.0.0.1", d), 0},
            {"RestoreDNSForAdapter, its line throws", call(RestoreDNSForAdapter, "10.0.0.1", d), 0},
            {"SetDNS, its line throws", call(SetDNS, "10.8.0.1"), 0},
            {"SetDNS, the manager's refusal line throws", call(SetDNS, "not an address"), -1},
            {"RemoveDNS, its line throws", call(RemoveDNS, "10.8.0.1"), -1},
            {"UnsubscribeDNSChanges, its line throws", call(UnsubscribeDNSChanges), 0},
            {"DhcpToStatic, its line throws", call(DhcpToStatic, d), 0},
            {"StaticToDhcp, its line throws", call(StaticToDhcp, "nodns0"), 0},
            {"SetDNSOverDHCP, its line throws", call(SetDNSOverDHCP, request.get()), -1},
            {"IsDNSOverDHCP, its line throws", call(IsDNSOverDHCP, d), 0},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            setup.reseed();
            // A logger is created for each row and destroyed at the end of the iteration, which
            // restores the previous logger.
            const ThrowingLogger logger;
            // 99 matches no expected result, so a call that throws, and so never assigns, cannot
            // pass the result check.
            long result = 99;
            EXPECT_NO_THROW(result = row.call());
            EXPECT_EQ(result, row.result);
        }
    });
}

}  // namespace
