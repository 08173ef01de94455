// What the daemon does around a connection, through the exports: remember the default route,
// add the obfs4 routes (a host route through the old gateway, the two half-default routes through
// the tunnel), remove the default route for the kill switch, then undo it all. The table must
// end as it started.

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "IpJson.h"
#include "IsolatedNamespace.h"
#include "NetNamespace.h"
#include "RouteRecord.h"
#include "Shell.h"
#include "bridges/NativeRouteManagerAPI.h"

namespace {

using testsupport::IsolatedNamespace;
using testsupport::runOrFail;
using testsupport::uniqueName;
using testsupport::RouteRecord;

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
    IsolatedNamespace::run([](IsolatedNamespace&) {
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
    IsolatedNamespace::run([](IsolatedNamespace&) {
        const std::vector<std::string> start = testsupport::ipv4RouteLines(true);
        EXPECT_EQ(rememberDefaultRoute().interfaceIndex, -1);
        // The daemon's fields when no default route was ever found.
        const RouteRecord restore{{}, "0.0.0.0", "", "-1", "-1", {}};
        NetworkRoute record = restore.record();
        EXPECT_EQ(SetDefaultGateway(&record), -1);
        EXPECT_EQ(testsupport::ipv4RouteLines(true), start);
    });
}

}  // namespace
