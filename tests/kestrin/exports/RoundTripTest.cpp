// What the daemon does around a connection, through the exports: remember the default route,
// add the obfs4 routes (a host route through the old gateway, the two half-default routes through
// the tunnel), remove the default route for the kill switch, then undo it all. The table must
// end as it started.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <cwchar>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "IpJson.h"
#include "IsolatedNamespace.h"
#include "NetNamespace.h"
#include "RouteRecord.h"
#include "Shell.h"
#include "bridges/NativeRouteManagerAPI.h"
#include "bsdnet/DefaultRouteMemory.h"

namespace {

using testsupport::IsolatedNamespace;
using testsupport::RouteRecord;
using testsupport::runOrFail;
using testsupport::uniqueName;

struct DefaultRoute {
    std::string gateway;
    int interfaceIndex = -1;
    int metric = -1;
};

// The first listed route whose destination and mask read 0.0.0.0, as the daemon finds it.
DefaultRoute rememberDefaultRoute() {
    DefaultRoute found;
    int count = 0;
    GateWayInfo* routes = DefaultGateways(&count);
    EXPECT_NE(routes, nullptr);
    for (int i = 0; i < count; ++i) {
        if (std::wcscmp(routes[i].Mask, L"0.0.0.0") == 0 &&
            std::wcscmp(routes[i].NetworkDestination, L"0.0.0.0") == 0) {
            found.gateway = to_string(routes[i].NextHop);
            found.interfaceIndex = routes[i].InterfaceIndex;
            found.metric = routes[i].Metric1;
            break;
        }
    }
    ReleaseArray(routes);
    return found;
}

// The daemon's target index: the adapter that carries the tunnel address, -1 when none does.
int adapterIndexOf(const std::string& address) {
    int count = 0;
    AdapterEntity* adapters = GetAllNetInterfaces(&count);
    EXPECT_NE(adapters, nullptr);
    int index = -1;
    for (int i = count - 1; i >= 0; --i) {
        if (to_string(adapters[i].IPAddress) == address) {
            index = adapters[i].InterfaceIndex;
            break;
        }
    }
    for (int i = 0; i < count; ++i) ReleaseArray(adapters[i].DNS);
    ReleaseArray(adapters);
    return index;
}

TEST(DaemonRoundTripTest, TableEndsAsItStarted) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        ns.mountTmpfs("/var/run");  // the library's memory of deleted default routes
        const std::string wan = uniqueName("wan"), wanPeer = uniqueName("wnp");
        const std::string tun = uniqueName("tun");
        testsupport::makeUpVethPair(wan, wanPeer, {"192.168.50.2/24"});
        for (const std::string& command :
             {// The restored route is one made by hand: start from one too.
              "ip route add default via 192.168.50.1 dev " + wan + " metric 100 proto static",
              std::string("ip route add 192.168.60.0/24 via 192.168.50.9 proto static"),
              "ip tuntap add mode tun name " + tun, "ip addr add 10.8.0.2 peer 10.8.0.1 dev " + tun,
              "ip link set " + tun + " up"}) {
            runOrFail(command);
        }
        const std::vector<std::string> start = testsupport::ipv4RouteLines(true);
        const std::string wanIndex = std::to_string(testsupport::ipLinkIndexes().at(wan));

        // Before connecting.
        const DefaultRoute remembered = rememberDefaultRoute();
        EXPECT_EQ(remembered.gateway, "192.168.50.1");
        EXPECT_EQ(std::to_string(remembered.interfaceIndex), wanIndex);
        EXPECT_EQ(remembered.metric, 100);

        // Connected: the obfs4 routes, then the kill switch.
        const std::string tunnelIndex = std::to_string(adapterIndexOf("10.8.0.2"));
        const std::string splitMetric = std::to_string(remembered.metric + 1);
        const RouteRecord added[] = {
            {"203.0.113.7", "255.255.255.255", remembered.gateway, {}, tunnelIndex, {}},
            {"0.0.0.0", "128.0.0.0", "10.8.0.1", splitMetric, tunnelIndex, {}},
            {"128.0.0.0", "128.0.0.0", "10.8.0.1", splitMetric, tunnelIndex, {}},
        };
        for (const RouteRecord& route : added) {
            NetworkRoute record = route.record();
            EXPECT_EQ(SetRoute(&record), 0) << *route.destination;
        }
        EXPECT_EQ(RemoveDefaultGateway(), 0);
        EXPECT_EQ(testsupport::ipv4RouteLines(),
                  (std::vector<std::string>{
                      "unicast 0.0.0.0/1 via 10.8.0.1 dev " + tun + " metric 101 static",
                      "unicast 128.0.0.0/1 via 10.8.0.1 dev " + tun + " metric 101 static",
                      "unicast 192.168.60.0/24 via 192.168.50.9 dev " + wan + " metric 0 static",
                      "unicast 203.0.113.7/32 via 192.168.50.1 dev " + wan + " metric 0 static",
                  }));

        // Disconnected: the same three routes removed, without metrics, then the default back.
        for (const RouteRecord& route : added) {
            RouteRecord removal = route;
            removal.metric.reset();
            removal.index.reset();
            NetworkRoute record = removal.record();
            EXPECT_EQ(RemoveRoute(&record), 0) << *route.destination;
        }
        const RouteRecord restore{{},
                                  "0.0.0.0",
                                  remembered.gateway,
                                  std::to_string(remembered.metric),
                                  std::to_string(remembered.interfaceIndex),
                                  {}};
        NetworkRoute record = restore.record();
        EXPECT_EQ(SetDefaultGateway(&record), 0);

        EXPECT_EQ(testsupport::ipv4RouteLines(true), start);
    });
}

TEST(DaemonRoundTripTest, RestoringWithoutARememberedRouteChangesNothing) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        ns.mountTmpfs("/var/run");  // the library's memory of deleted default routes
        const std::vector<std::string> start = testsupport::ipv4RouteLines(true);
        EXPECT_EQ(rememberDefaultRoute().interfaceIndex, -1);
        // The daemon's fields when no default route was ever found.
        const RouteRecord restore{{}, "0.0.0.0", "", "-1", "-1", {}};
        NetworkRoute record = restore.record();
        EXPECT_EQ(SetDefaultGateway(&record), -1);
        EXPECT_EQ(testsupport::ipv4RouteLines(true), start);
    });
}

// The default route as `ip -j route` shows it, or an empty tree.
boost::property_tree::ptree defaultRouteJson() {
    for (const auto& route : testsupport::ipJson("ip -j route")) {
        if (route.second.get<std::string>("dst", "") == "default") return route.second;
    }
    return {};
}

// In `mode`, runs `step` in this process, or in a forked copy of it (one that has not touched the
// routing table, so that it knows only what the library keeps on disk); true when it gave 0.
enum class Process { This, Another };
bool runStep(Process mode, const std::function<long()>& step) {
    if (mode == Process::This) return step() == 0;
    return testsupport::runInForkedChild([&step] { return step() == 0 ? 0 : 1; }) == 0;
}

// The kill switch removes the host's default route and the daemon adds the remembered one back:
// the host's network manager must find its own route again, every attribute as it was. The
// daemon that adds it back may be another process than the one that removed it (a restart after a
// crash). The library's memory lives under /var/run, a tmpfs of the namespace's own here.
TEST(DaemonRoundTripTest, TheDefaultRouteComesBackExactly) {
    REQUIRE_NET_ADMIN();
    const struct {
        const char* name;
        std::string route;  // after "ip route add default via 192.168.50.1 dev <wan> "
        int wanIndex;       // 0: the kernel's choice
        bool restoreWithSetRoute;
    } cases[] = {
        {"a network manager's lease", "proto dhcp src 192.168.50.2 metric 100", 0, false},
        {"made by hand", "proto static", 0, true},
        {"made at boot", "proto boot metric 7", 0, false},
        {"on-link, through a gateway outside the subnet", "proto static metric 30 onlink", 0,
         false},
        {"on an interface whose index the record cannot hold",
         "proto dhcp src 192.168.50.2 metric 100", 70000, true},
    };
    for (const auto& c : cases) {
        for (const Process mode : {Process::This, Process::Another}) {
            SCOPED_TRACE(
                std::string(c.name) +
                (mode == Process::This ? "" : ", removed and added by two other processes"));
            IsolatedNamespace::run([&c, mode](IsolatedNamespace& ns) {
                ns.mountTmpfs("/var/run");
                const std::string wan = uniqueName("wan");
                testsupport::makeUpVethPair(wan, uniqueName("wnp"), {"192.168.50.2/24"},
                                            c.wanIndex);
                const bool onLink = c.route.find("onlink") != std::string::npos;
                const std::string gateway = onLink ? "10.77.0.1" : "192.168.50.1";
                runOrFail("ip route add default via " + gateway + " dev " + wan + " " + c.route);
                const std::string start = runOrFail("ip -j route");

                const DefaultRoute remembered = rememberDefaultRoute();
                ASSERT_EQ(remembered.gateway, gateway);
                EXPECT_TRUE(runStep(mode, [] { return RemoveDefaultGateway(); }));
                EXPECT_TRUE(defaultRouteJson().empty()) << "the default route was not removed";
                struct stat memory {};
                EXPECT_EQ(::stat(bsdnet::DefaultRouteMemory::kMemoryFile, &memory), 0);
                EXPECT_EQ(memory.st_mode & 07777, 0600u) << "the memory is not private";

                const std::string metric = std::to_string(remembered.metric);
                const std::string index = std::to_string(remembered.interfaceIndex);
                const RouteRecord restore{{}, "0.0.0.0", gateway, metric, index, {}};
                EXPECT_TRUE(runStep(mode, [&c, &restore] {
                    NetworkRoute record = restore.record();
                    return c.restoreWithSetRoute ? SetRoute(&record) : SetDefaultGateway(&record);
                }));
                EXPECT_EQ(runOrFail("ip -j route"), start);
                EXPECT_NE(::access(bsdnet::DefaultRouteMemory::kMemoryFile, F_OK), 0)
                    << "the restored route's entry stays";
            });
        }
    }
}

// A memory file that is not whole, not well-formed or not the library's own is ignored: the
// route comes back plain, and nothing crashes. The same file intact gives the route back.
TEST(DaemonRoundTripTest, ADamagedMemoryFileIsIgnored) {
    REQUIRE_NET_ADMIN();
    const std::string lease = "proto dhcp src 192.168.50.2 metric 100";
    IsolatedNamespace::run([&lease](IsolatedNamespace& ns) {
        ns.mountTmpfs("/var/run");
        const std::string wan = uniqueName("wan");
        testsupport::makeUpVethPair(wan, uniqueName("wnp"), {"192.168.50.2/24"}, 4000);
        runOrFail("ip route add default via 192.168.50.1 dev " + wan + " " + lease);
        const std::string start = runOrFail("ip -j route");
        ASSERT_TRUE(runStep(Process::Another, [] { return RemoveDefaultGateway(); }));
        const std::string file = bsdnet::DefaultRouteMemory::kMemoryFile;
        const std::string whole = testsupport::readFile(file);
        const std::size_t lastLine = whole.rfind('\n', whole.size() - 2) + 1;
        const std::string linked = ns.scratchFile("memory");

        const struct {
            const char* name;
            std::string content;
            std::string prepare;  // shell command run on the file after it is written
        } damaged[] = {
            {"cut inside the last line", whole.substr(0, whole.size() - 2), ""},
            {"cut after an entry line", whole.substr(0, lastLine), ""},
            {"cut inside the entry", whole.substr(0, whole.find('\n') + 10), ""},
            {"an entry line doubled",
             whole.substr(0, lastLine) + whole.substr(whole.find('\n') + 1), ""},
            {"empty", "", ""},
            {"garbage", std::string("\xff\x00\x13 end 1\n", 10), ""},
            {"a number out of range",
             std::regex_replace(whole, std::regex(" 100 "), " 99999999999999999999 "), ""},
            {"an unknown route flag", std::regex_replace(whole, std::regex(" 0 100 "), " 64 100 "),
             ""},
            {"readable by others", whole, "chmod 0644"},
            {"owned by another user", whole, "chown 65534:65534"},
            {"a symbolic link to a whole file", whole,
             "cp -p " + file + " " + linked + " && ln -sf " + linked},
            {"in a directory others may write", whole,
             std::string("chmod 0777 ") + bsdnet::DefaultRouteMemory::kMemoryDirectory +
                 " && chmod 0600"},
        };
        const RouteRecord same{{}, "0.0.0.0", "192.168.50.1", "100", "4000", {}};
        const auto addBack = [&same] {
            NetworkRoute record = same.record();
            return SetDefaultGateway(&record);
        };
        for (const auto& d : damaged) {
            SCOPED_TRACE(d.name);
            ::chmod(bsdnet::DefaultRouteMemory::kMemoryDirectory, 0755);
            ::unlink(file.c_str());
            testsupport::writeFile(file, d.content, 0600);
            if (!d.prepare.empty()) runOrFail(d.prepare + " " + file);
            ASSERT_TRUE(runStep(Process::Another, addBack));
            EXPECT_EQ(defaultRouteJson().get<std::string>("protocol", ""), "static");
            EXPECT_EQ(defaultRouteJson().get<std::string>("prefsrc", ""), "");
            runOrFail("ip route del default");
        }
        ::chmod(bsdnet::DefaultRouteMemory::kMemoryDirectory, 0755);
        ::unlink(file.c_str());
        testsupport::writeFile(file, whole, 0600);
        ASSERT_TRUE(runStep(Process::Another, addBack));
        EXPECT_EQ(runOrFail("ip -j route"), start);
    });
}

// A default route whose attributes cannot be kept is not removed: the memory's file cannot be
// replaced (a directory in its place), so RemoveDefaultGateway fails and the route stays; once
// the memory can be written again the route goes and comes back exactly.
TEST(DaemonRoundTripTest, ARouteIsRemovedOnlyOnceRemembered) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        ns.mountTmpfs("/var/run");
        const std::string wan = uniqueName("wan");
        testsupport::makeUpVethPair(wan, uniqueName("wnp"), {"192.168.50.2/24"}, 0);
        runOrFail("ip route add default via 192.168.50.1 dev " + wan +
                  " proto dhcp src 192.168.50.2 metric 100");
        const std::string start = runOrFail("ip -j route");
        const std::string file = bsdnet::DefaultRouteMemory::kMemoryFile;
        runOrFail(std::string("mkdir -p ") + file + " && touch " + file + "/in-the-way");
        EXPECT_FALSE(runStep(Process::Another, [] { return RemoveDefaultGateway(); }));
        EXPECT_EQ(runOrFail("ip -j route"), start) << "removed without its attributes kept";

        runOrFail("rm -rf " + file);
        ASSERT_TRUE(runStep(Process::Another, [] { return RemoveDefaultGateway(); }));
        EXPECT_TRUE(defaultRouteJson().empty());
        const RouteRecord same{{}, "0.0.0.0", "192.168.50.1", "100", "0", {}};
        EXPECT_TRUE(runStep(Process::Another, [&same] {
            NetworkRoute record = same.record();
            return SetDefaultGateway(&record);
        }));
        EXPECT_EQ(runOrFail("ip -j route"), start);
    });
}

// Only the deleted route itself comes back with its attributes: another gateway, another
// interface or another namespace gets a plain route.
TEST(DaemonRoundTripTest, OnlyTheSameRouteGetsItsAttributesBack) {
    REQUIRE_NET_ADMIN();
    const std::string lease = "proto dhcp src 192.168.50.2 metric 100";
    IsolatedNamespace::run([&lease](IsolatedNamespace& ns) {
        ns.mountTmpfs("/var/run");  // the library's memory of deleted default routes
        const std::string wan = uniqueName("wan"), other = uniqueName("oth");
        testsupport::makeUpVethPair(wan, uniqueName("wnp"), {"192.168.50.2/24"}, 4000);
        testsupport::makeUpVethPair(other, uniqueName("otp"), {"192.168.60.2/24"}, 4001);
        runOrFail("ip route add default via 192.168.50.1 dev " + wan + " " + lease);
        const std::string start = runOrFail("ip -j route");
        ASSERT_EQ(RemoveDefaultGateway(), 0);

        const struct {
            const char* name;
            RouteRecord route;
        } plain[] = {
            {"another gateway", {{}, "0.0.0.0", "192.168.50.3", "100", "4000", {}}},
            {"another interface named", {{}, "0.0.0.0", "192.168.50.1", "100", "4001", {}}},
        };
        for (const auto& p : plain) {
            SCOPED_TRACE(p.name);
            NetworkRoute record = p.route.record();
            ASSERT_EQ(SetDefaultGateway(&record), 0);
            const auto route = defaultRouteJson();
            EXPECT_EQ(route.get<std::string>("protocol", ""), "static");
            EXPECT_EQ(route.get<std::string>("prefsrc", ""), "");
            // Deleted without a trace: ip removes it, so nothing of it is remembered.
            runOrFail("ip route del default");
        }

        const RouteRecord same{{}, "0.0.0.0", "192.168.50.1", "100", "4000", {}};
        NetworkRoute record = same.record();
        ASSERT_EQ(SetDefaultGateway(&record), 0);
        EXPECT_EQ(runOrFail("ip -j route"), start);

        // Removed again and left removed: a namespace that looks the same must not inherit it.
        ASSERT_EQ(RemoveDefaultGateway(), 0);
    });
    IsolatedNamespace::run([&lease](IsolatedNamespace& ns) {
        ns.mountTmpfs("/var/run");  // the library's memory of deleted default routes
        testsupport::makeUpVethPair(uniqueName("wan"), uniqueName("wnp"), {"192.168.50.2/24"},
                                    4000);
        const RouteRecord same{{}, "0.0.0.0", "192.168.50.1", "100", "4000", {}};
        NetworkRoute record = same.record();
        ASSERT_EQ(SetDefaultGateway(&record), 0);
        EXPECT_EQ(defaultRouteJson().get<std::string>("protocol", ""), "static");
    });
}

}  // namespace
