// The exports for DNS servers, the IPv4 method, the resolver watcher, DNS over DHCP and the state
// mirror: each call's result, the exact lines it writes under its own name, and the one store or
// file it changes (every other one left byte for byte), in a network and mount namespace built
// for the test.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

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
    std::string dev = uniqueName("dns"), gone = uniqueName("gon");
    ScratchStores stores;
    std::string preferences, dynamicStore;

    explicit Fixture(IsolatedNamespace& ns) {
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
                entries += std::string(",'") + key + "/Network/Service/" + gone + family +
                           "':{'InterfaceName':'" + gone + "'}";
            }
        }
        writePropertyList(stores.preferencesFile(), preferencesSeed(dev, "bare0"));
        writePropertyList(stores.dynamicStoreFile(), entries + "}");
        preferences = readFile(stores.preferencesFile());
        dynamicStore = readFile(stores.dynamicStoreFile());
    }

    // Every store and file back as seeded.
    void reseed() const {
        writeFile(stores.preferencesFile(), preferences);
        writeFile(stores.dynamicStoreFile(), dynamicStore);
        writeFile(kResolver, kResolverSeed, 0644);
    }
};

// The servers of the active "nameserver" lines of the resolver file, each followed by a blank.
std::string activeServers() {
    std::string servers, line;
    const std::string text = readFile(kResolver);
    for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        line = text.substr(start, end - start);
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
        if (line.category.rfind("ROUTEMNGRLIBRARY::", 0) == 0) lines.push_back(line);
    }
    return lines;
}

// What a call may change; everything else must stay as it was.
enum class Effect { None, Preferences, DynamicStore, ResolverFile, Watcher };

TEST(DnsExportsTest, ResultsLinesAndTheOneStoreEachCallChanges) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        const Fixture setup(ns);
        const std::string& dev = setup.dev;
        const char* const d = dev.c_str();
        const std::string a1 = "v['NetworkServices']['A1']";
        DNSOverDHCP request{};
        for (std::size_t i = 0; i < dev.size(); ++i) request.Adapter[i] = dev[i];
        request.Mode = 1;
        request.DNS = {"10.0.0.1", "10.0.0.2"};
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
        const std::string applied = "Changes have been applied", wrong = "Something wrong.-1";

        struct Row {
            const char* exportName;
            const char* what;
            std::function<long()> call;
            long result;
            std::vector<std::string> messages;  // under the export's category, in order
            Effect effect;
            // Preferences: Python statements that turn the seed `v` into the file. Dynamic store:
            // its sorted keys. Resolver file: its active servers. Watcher: "running" or "stopped".
            std::string change;
        };
        const std::vector<Row> rows = {
            {"SetDNSForAdapter",
             "two servers",
             [&] { return SetDNSForAdapter("10.0.0.2,10.0.0.1", d); },
             0,
             {applied},
             Effect::Preferences,
             a1 + "['DNS']={'ServerAddresses':['10.0.0.2','10.0.0.1']}"},
            {"SetDNSForAdapter",
             "empty list",
             [&] { return SetDNSForAdapter("", d); },
             0,
             {applied},
             Effect::Preferences,
             a1 + "['DNS']={'ServerAddresses':[]}"},
            {"SetDNSForAdapter",
             "trailing comma",
             [&] { return SetDNSForAdapter("10.0.0.1,", d); },
             0,
             {applied},
             Effect::Preferences,
             a1 + "['DNS']={'ServerAddresses':['10.0.0.1']}"},
            {"SetDNSForAdapter",
             "blank after the comma handed on, so refused",
             [&] { return SetDNSForAdapter("10.0.0.1, 10.0.0.2", d); },
             -1,
             {wrong},
             Effect::None,
             ""},
            {"SetDNSForAdapter",
             "two commas in a row",
             [&] { return SetDNSForAdapter("10.0.0.1,,10.0.0.2", d); },
             -1,
             {wrong},
             Effect::None,
             ""},
            {"SetDNSForAdapter",
             "unknown adapter",
             [&] { return SetDNSForAdapter("10.0.0.1", "nosuch0"); },
             -1,
             {wrong},
             Effect::None,
             ""},
            {"SetDNSForAdapter",
             "null list",
             [&] { return SetDNSForAdapter(nullptr, d); },
             -1,
             {},
             Effect::None,
             ""},
            {"SetDNSForAdapter",
             "null adapter",
             [&] { return SetDNSForAdapter("10.0.0.1", nullptr); },
             -1,
             {},
             Effect::None,
             ""},
            {"RestoreDNSForAdapter",
             "two servers",
             [&] { return RestoreDNSForAdapter("2001:db8::53,10.0.0.1", d); },
             0,
             {applied},
             Effect::Preferences,
             a1 + "['DNS']={'ServerAddresses':['2001:db8::53','10.0.0.1']}"},
            {"RestoreDNSForAdapter",
             "unknown adapter",
             [&] { return RestoreDNSForAdapter("10.0.0.1", "nosuch0"); },
             -1,
             {wrong},
             Effect::None,
             ""},
            {"RestoreDNSForAdapter",
             "null list",
             [&] { return RestoreDNSForAdapter(nullptr, d); },
             -1,
             {},
             Effect::None,
             ""},
            {"SetDNS",
             "two servers",
             [] { return SetDNS("10.8.0.1,10.8.0.2"); },
             0,
             {applied},
             Effect::ResolverFile,
             "10.8.0.1 10.8.0.2 "},
            {"SetDNS",
             "empty list comments out every server",
             [] { return SetDNS(""); },
             0,
             {applied},
             Effect::ResolverFile,
             ""},
            {"SetDNS",
             "blank after the comma handed on, so refused",
             [] { return SetDNS("10.8.0.1, 10.8.0.2"); },
             -1,
             {wrong},
             Effect::None,
             ""},
            {"SetDNS",
             "a line break in a server",
             [] { return SetDNS("10.8.0.1\nnameserver 10.6.6.6"); },
             -1,
             {wrong},
             Effect::None,
             ""},
            {"SetDNS", "null list", [] { return SetDNS(nullptr); }, -1, {}, Effect::None, ""},
            {"RemoveDNS",
             "one server",
             [] { return RemoveDNS("192.168.1.1"); },
             -1,
             {wrong},
             Effect::None,
             ""},
            {"RemoveDNS",
             "empty list",
             [] { return RemoveDNS(""); },
             -1,
             {wrong},
             Effect::None,
             ""},
            {"RemoveDNS", "null list", [] { return RemoveDNS(nullptr); }, -1, {}, Effect::None, ""},
            {"UnsubscribeDNSChanges",
             "without a subscription",
             [] { return UnsubscribeDNSChanges(); },
             0,
             {"Unsubscribed"},
             Effect::Watcher,
             "stopped"},
            {"SubscribeDNSChanges",
             "first",
             [] { return SubscribeDNSChanges(); },
             0,
             {"Subscribed"},
             Effect::Watcher,
             "running"},
            {"SubscribeDNSChanges",
             "again",
             [] { return SubscribeDNSChanges(); },
             0,
             {"Subscribed"},
             Effect::Watcher,
             "running"},
            {"UnsubscribeDNSChanges",
             "subscribed",
             [] { return UnsubscribeDNSChanges(); },
             0,
             {"Unsubscribed"},
             Effect::Watcher,
             "stopped"},
            {"DhcpToStatic",
             "adapter with address and router",
             [&] { return DhcpToStatic(d); },
             0,
             {"Adapter " + dev + " was set to static routing"},
             Effect::Preferences,
             a1 + "['IPv4']={'ConfigMethod':'Manual','Router':'192.168.1.1',"
                  "'Addresses':['192.168.1.20'],'SubnetMasks':['255.255.255.0']}"},
            {"DhcpToStatic",
             "unknown adapter",
             [] { return DhcpToStatic("nosuch0"); },
             -1,
             {},
             Effect::None,
             ""},
            {"DhcpToStatic",
             "null adapter",
             [] { return DhcpToStatic(nullptr); },
             -1,
             {},
             Effect::None,
             ""},
            {"StaticToDhcp",
             "manual service",
             [] { return StaticToDhcp("nodns0"); },
             0,
             {"Adapter nodns0 was set to DHCP routing"},
             Effect::Preferences,
             "v['NetworkServices']['C3']['IPv4']={'ConfigMethod':'DHCP'}"},
            {"StaticToDhcp",
             "unknown adapter",
             [] { return StaticToDhcp("nosuch0"); },
             -1,
             {},
             Effect::None,
             ""},
            {"StaticToDhcp",
             "null adapter",
             [] { return StaticToDhcp(nullptr); },
             -1,
             {},
             Effect::None,
             ""},
            {"SetDNSOverDHCP",
             "a request",
             [&] { return SetDNSOverDHCP(&request); },
             -1,
             {"Failed to apply DNS setting: " + kNotImplemented},
             Effect::None,
             ""},
            {"SetDNSOverDHCP",
             "null request",
             [] { return SetDNSOverDHCP(nullptr); },
             -1,
             {},
             Effect::None,
             ""},
            {"IsDNSOverDHCP",
             "an adapter",
             [&] { return long{IsDNSOverDHCP(d)}; },
             0,
             {kNotImplemented},
             Effect::None,
             ""},
            {"IsDNSOverDHCP",
             "null adapter",
             [] { return long{IsDNSOverDHCP(nullptr)}; },
             0,
             {},
             Effect::None,
             ""},
            {"SetIPv6Resolve",
             "interface with IPv6 and IPv4",
             [&] { return SetIPv6Resolve(d); },
             0,
             {},
             Effect::DynamicStore,
             keepOther + goneEntries + mirrored + "]"},
            {"SetIPv6Resolve",
             "unknown interface",
             [] { return SetIPv6Resolve("nosuch0"); },
             -1,
             {},
             Effect::None,
             ""},
            {"SetIPv6Resolve",
             "null interface",
             [] { return SetIPv6Resolve(nullptr); },
             -1,
             {},
             Effect::None,
             ""},
            {"RemoveIPv6Resolve",
             "mirrored interface",
             [&] { return RemoveIPv6Resolve(setup.gone.c_str()); },
             0,
             {},
             Effect::DynamicStore,
             keepOther + "]"},
            {"RemoveIPv6Resolve",
             "null interface",
             [] { return RemoveIPv6Resolve(nullptr); },
             -1,
             {},
             Effect::None,
             ""},
        };

        bool watching = false;
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.exportName) + ": " + row.what);
            setup.reseed();
            KestrinLogRecorder log;
            EXPECT_EQ(row.call(), row.result);

            LogLines expected;
            for (const std::string& message : row.messages) {
                expected.push_back(exportLine(row.exportName, message));
            }
            EXPECT_EQ(exportLines(log), expected) << log.dump();

            if (row.effect == Effect::Preferences) {
                EXPECT_EQ(propertyListJson(setup.stores.preferencesFile()),
                          pythonJson(preferencesSeed(dev, "bare0"), row.change));
            } else {
                EXPECT_EQ(readFile(setup.stores.preferencesFile()), setup.preferences);
            }
            if (row.effect == Effect::DynamicStore) {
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
            EXPECT_EQ(UnixRouteManager::s_fileWatcher != nullptr, watching);
        }
        UnsubscribeDNSChanges();
    });
}

// A logger whose every write throws, as one that runs out of memory would.
class ThrowingLogger : public ALogger {
public:
    ThrowingLogger() : previous(_instance) { _instance = this; }
    ~ThrowingLogger() override { _instance = previous; }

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
        DNSOverDHCP request{};
        struct Row {
            const char* what;
            std::function<long()> call;
            long result;
        };
        const std::vector<Row> rows = {
            {"SetDNSForAdapter, its line throws", [&] { return SetDNSForAdapter("10.0.0.1", d); },
             0},
            {"RestoreDNSForAdapter, its line throws",
             [&] { return RestoreDNSForAdapter("10.0.0.1", d); }, 0},
            {"SetDNS, its line throws", [] { return SetDNS("10.8.0.1"); }, 0},
            {"SetDNS, the manager's refusal line throws", [] { return SetDNS("not an address"); },
             -1},
            {"RemoveDNS, its line throws", [] { return RemoveDNS("10.8.0.1"); }, -1},
            {"UnsubscribeDNSChanges, its line throws", [] { return UnsubscribeDNSChanges(); }, 0},
            {"DhcpToStatic, its line throws", [&] { return DhcpToStatic(d); }, 0},
            {"StaticToDhcp, its line throws", [] { return StaticToDhcp("nodns0"); }, 0},
            {"SetDNSOverDHCP, its line throws", [&] { return SetDNSOverDHCP(&request); }, -1},
            {"IsDNSOverDHCP, its line throws", [&] { return long{IsDNSOverDHCP(d)}; }, 0},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            setup.reseed();
            const ThrowingLogger logger;
            long result = 99;
            EXPECT_NO_THROW(result = row.call());
            EXPECT_EQ(result, row.result);
        }
    });
}

}  // namespace
