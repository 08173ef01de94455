// The route list of the concrete manager, read from a namespace's real table.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "IpJson.h"
#include "IsolatedNamespace.h"
#include "NetNamespace.h"
#include "RecordText.h"
#include "RouteTable.h"
#include "Shell.h"
#include "bridges/NativeRouteManagerAPI.h"
#include "management/osx/OSXRouteManager.h"

namespace {

using testsupport::buildRouteTable;
using testsupport::describeAll;
using testsupport::IpRoute;
using testsupport::IsolatedNamespace;

// What the list must hold: every IPv4 next hop through an IPv4 gateway, in table order.
std::vector<std::string> expectedList() {
    // Builds the expected lines in the same text form that describeAll gives, from the namespace's
    // IPv4 main table as the system reports it, in that table's order.
    std::vector<std::string> lines;
    for (const IpRoute& route : testsupport::ipMainRoutes(AF_INET)) {
        if (route.gateway.empty()) continue;
        lines.push_back(route.destination + " mask " +
                        testsupport::ipv4Netmask(route.prefixLength) + " via " + route.gateway +
                        " metric " + std::to_string(route.metric) + " index " +
                        std::to_string(route.interfaceIndex) + " " + route.device);
    }
    return lines;
}

// A zeroed entry whose destination reads "kept". It is put first in a list before a call, so the
// test can tell whether the call appends or clears. Its other wide fields stay empty strings.
GateWayInfo marker() {
    GateWayInfo info;
    std::memset(&info, 0, sizeof info);
    std::wcscpy(info.NetworkDestination, L"kept");
    return info;
}

TEST(DefaultGatewaysTest, ListsEveryIpv4GatewayRouteAndNothingElse) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        const std::string veth = buildRouteTable();
        OSXRouteManager manager;
        // The marker sits at index 0 before the call, so finding it still there afterwards proves
        // the call only appended.
        std::vector<GateWayInfo> list{marker()};
        ASSERT_EQ(manager.DefaultGateways(list), 0);

        ASSERT_FALSE(list.empty());
        EXPECT_STREQ(list[0].NetworkDestination, L"kept") << "the list is appended to";
        // The marker is dropped before the comparison, because expectedList holds only routes from
        // the table.
        list.erase(list.begin());
        EXPECT_EQ(describeAll(list), expectedList());

        // Spot checks of the rules the comparison relies on.
        const std::vector<std::string> lines = describeAll(list);
        auto listed = [&lines](const std::string& line) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        };
        // The index of the veth that buildRouteTable made, as the system numbers it. All three
        // spot-checked routes go through that veth.
        const std::string index = std::to_string(testsupport::ipLinkIndexes()[veth]);
        EXPECT_TRUE(
            listed("0.0.0.0 mask 0.0.0.0 via 10.10.1.254 metric 100 index " + index + " " + veth));
        EXPECT_TRUE(listed("10.40.1.1 mask 255.255.255.255 via 10.10.1.3 metric 0 index " + index +
                           " " + veth));
        EXPECT_TRUE(
            listed("128.0.0.0 mask 128.0.0.0 via 10.10.1.8 metric 0 index " + index + " " + veth));
        // Every listed line is checked against the kinds that must stay out: IPv6 routes (any
        // ':'), on-link and blackhole destinations, and a route from a table other than main.
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find(':'), std::string::npos) << "IPv6 route listed: " << line;
            EXPECT_EQ(line.find("10.30.0.0"), std::string::npos) << "on-link route listed";
            EXPECT_EQ(line.find("10.60.0.0"), std::string::npos) << "blackhole route listed";
            EXPECT_EQ(line.find("10.70.0.0"), std::string::npos) << "other table listed";
        }
    });
}

TEST(DefaultGatewaysTest, EmptyTableGivesAnEmptyList) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        // Both families are left empty, so the call must return 0 and add nothing at all.
        testsupport::runOrFail("ip -6 route flush table main");
        std::vector<GateWayInfo> list;
        EXPECT_EQ(OSXRouteManager().DefaultGateways(list), 0);
        EXPECT_TRUE(list.empty());
    });
}

TEST(DefaultGatewaysTest, FiltersByDestinationAndByGateway) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        buildRouteTable();
        OSXRouteManager manager;

        std::vector<GateWayInfo> byDestination{marker()};
        // The marker is passed in here too, and its zeroed Mask converts to "". That is why
        // expectedMasks starts with an empty string.
        EXPECT_EQ(manager.getGatewayByDestAddress("0.0.0.0", byDestination), 0);
        std::vector<std::string> masks;
        for (const GateWayInfo& info : byDestination) masks.push_back(to_string(info.Mask));
        // The default route and the lower half-default route share the destination.
        std::vector<std::string> expectedMasks{""};
        for (const IpRoute& route : testsupport::ipMainRoutes(AF_INET)) {
            if (route.destination == "0.0.0.0" && !route.gateway.empty()) {
                expectedMasks.push_back(testsupport::ipv4Netmask(route.prefixLength));
            }
        }
        EXPECT_EQ(masks, expectedMasks);
        EXPECT_EQ(masks.size(), 3u);

        std::vector<GateWayInfo> byGateway;
        EXPECT_EQ(manager.getGatewayByAddress("10.10.1.8", byGateway), 0);
        std::vector<std::string> destinations;
        for (const GateWayInfo& info : byGateway)
            destinations.push_back(to_string(info.NetworkDestination));
        EXPECT_EQ(destinations, (std::vector<std::string>{"0.0.0.0", "128.0.0.0"}));

        std::vector<GateWayInfo> none;
        // An unknown destination and a truncated gateway "10.10.1" both match nothing. The second
        // shows that the gateway must match the whole address, not a prefix of it.
        EXPECT_EQ(manager.getGatewayByDestAddress("10.99.0.0", none), 0);
        EXPECT_EQ(manager.getGatewayByAddress("10.10.1", none), 0);
        EXPECT_TRUE(none.empty());
    });
}

// A manager whose table cannot be read.
class UnreadableTable : public OSXRouteManager {
public:
    // Stands in for a table read that fails. Callers that read the table through this method see
    // -1.
    long DefaultGateways(std::vector<GateWayInfo>&) override { return -1; }
};

TEST(DefaultGatewaysTest, RemovalsFailWhenTheTableCannotBeRead) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        buildRouteTable();
        const std::vector<std::string> before = testsupport::ipv4RouteLines(true);
        UnreadableTable manager;
        // Both routes exist: success would claim a removal that never happened.
        EXPECT_EQ(manager.RemoveRoute("128.0.0.0", "128.0.0.0"), -1);
        EXPECT_EQ(manager.RemoveRoute("128.0.0.0", "128.0.0.0", "10.10.1.8"), -1);
        EXPECT_EQ(manager.RemoveDefaultGateway(), -1);
        // Comparing the full IPv4 table before and after shows that no route was removed despite
        // the failed reads.
        EXPECT_EQ(testsupport::ipv4RouteLines(true), before);
    });
}

// Another process adds and deletes unrelated routes as fast as it can while the table is read
// through the exports: every gateway list and every interface listing (whose entries carry their
// interface's default gateway) is whole. A read the table's changes disturb is read again.
TEST(DefaultGatewaysTest, ReadsUnderChurnFromAnotherProcessNeverFail) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        const std::string wan = testsupport::uniqueName("wan");
        const std::string churned = testsupport::uniqueName("chn");
        // The wan link carries the default route each read looks for. The second link gives the
        // churned routes their gateway 10.99.0.1.
        testsupport::makeUpVethPair(wan, testsupport::uniqueName("wnp"), {"192.168.50.2/24"});
        testsupport::makeUpVethPair(churned, testsupport::uniqueName("chp"), {"10.99.0.2/24"});
        testsupport::runOrFail("ip route add default via 192.168.50.1 dev " + wan +
                               " proto dhcp src 192.168.50.2 metric 100");
        std::string changes;
        // Each batch adds 200 routes and then deletes them, so a completed round leaves the table
        // as it was. The shell loop repeats only while ip -batch succeeds.
        for (const char* verb : {"add", "del"}) {
            for (int i = 0; i < 200; ++i) {
                changes += std::string("route ") + verb + " 10.98." + std::to_string(i) +
                           ".0/24 via 10.99.0.1\n";
            }
        }
        const std::string batch = ns.scratchFile("churn.batch");
        testsupport::writeFile(batch, changes);
        testsupport::ChildProcess churn;
        churn.start({"/bin/sh", "-c", "while ip -batch " + batch + "; do echo round; done"},
                    ns.scratchFile("churn.out"));
        // Reading starts only after the first full round, so the table is already changing when
        // the reads begin.
        ASSERT_TRUE(churn.waitForOutput("round", 10000)) << churn.output();

        const std::wstring wanName(wan.begin(), wan.end());
        int unreadGateways = 0;
        int unreadInterfaces = 0;
        // The thread checker makes each read many times slower: fewer reads there, still
        // thousands of them while the table changes.
#if defined(__SANITIZE_THREAD__)
        const int reads = 2000;
#else
        const int reads = 10000;
#endif
        for (int read = 0; read < reads; ++read) {
            int count = 0;
            // One read counts as whole only if the returned array holds the default route via
            // 192.168.50.1. The rfind at position 0 tests for that prefix.
            GateWayInfo* gateways = DefaultGateways(&count);
            bool listed = false;
            for (int i = 0; i < count; ++i) {
                listed = listed || testsupport::describe(gateways[i])
                                           .rfind("0.0.0.0 mask 0.0.0.0 via 192.168.50.1 ", 0) == 0;
            }
            unreadGateways += gateways == nullptr || !listed;
            ReleaseArray(gateways);

            AdapterEntity* adapters = GetAllNetInterfaces(&count);
            bool gatewayOfWan = false;
            for (int i = 0; i < count; ++i) {
                gatewayOfWan = gatewayOfWan ||
                               (adapters[i].UUID == wanName &&
                                std::wcscmp(adapters[i].DefaultIPGateway, L"192.168.50.1") == 0);
                // Each adapter's DNS array is released inside the loop, before the adapter array
                // that holds it is released.
                ReleaseArray(adapters[i].DNS);
            }
            unreadInterfaces += adapters == nullptr || !gatewayOfWan;
            ReleaseArray(adapters);
        }
        EXPECT_EQ(unreadGateways, 0);
        EXPECT_EQ(unreadInterfaces, 0);
        // The table changed all along.
        EXPECT_TRUE(churn.running()) << churn.output();
        const std::string rounds = churn.output();
        EXPECT_GT(std::count(rounds.begin(), rounds.end(), '\n'), 10) << rounds;
    });
}

}  // namespace
