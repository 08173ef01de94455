// The route exports called in a namespace: each form of SetRoute, SetDefaultGateway, RemoveRoute,
// RemoveDefaultGateway and RemoveListedRoute, and the inputs they refuse, with the result code
// and the change `ip -j route` shows (none when refused); and the lines they write.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "IpJson.h"
#include "IsolatedNamespace.h"
#include "KestrinLogRecorder.h"
#include "NetNamespace.h"
#include "RouteRecord.h"
#include "Shell.h"
#include "bridges/NativeRouteManagerAPI.h"

namespace {

using testsupport::exportLine;
using testsupport::IsolatedNamespace;
using testsupport::KestrinLogRecorder;
using testsupport::RouteRecord;
using testsupport::runOrFail;
using testsupport::uniqueName;

// Drives the route exports inside an isolated network namespace and checks each call's result code
// against the route lines the table gains and loses. `call` turns a RouteRecord into a
// NetworkRoute and hands its address to one of four exports, so a table of steps can name the
// export as data. `Links` builds the veth pairs the tests route through. Steps run in array order
// and many use routes that earlier steps left behind, so reordering or dropping one changes what
// later ones expect. Other tests read DefaultGateways arrays, feed entries back to
// RemoveListedRoute, and record the log lines each export writes.
enum Export { SetRouteExport, SetDefaultGatewayExport, RemoveRouteExport, RemoveForAddressExport };

int call(Export which, const RouteRecord& fields) {
    // The NetworkRoute is built per call on this frame from the record's texts, so nothing carries
    // from one step's record into the next.
    NetworkRoute route = fields.record();
    switch (which) {
        case SetRouteExport:
            return SetRoute(&route);
        case SetDefaultGatewayExport:
            return SetDefaultGateway(&route);
        case RemoveRouteExport:
            return RemoveRoute(&route);
        case RemoveForAddressExport:
            return RemoveDefaultGatewayForAddress(&route);
    }
    // Reached only if `which` holds no enumerator; -99 matches no result any step expects, so such
    // a call fails its comparison.
    return -99;
}

// Two veths: `a` with two addresses (so it is listed twice), `b` with one.
struct Links {
    // Only `a` and `b` carry addresses; `bPeer` is used once as a named interface with no IPv4
    // address, which SetRoute refuses with -1.
    std::string a = uniqueName("exa"), aPeer = uniqueName("exp");
    std::string b = uniqueName("exb"), bPeer = uniqueName("exq");
    // Kept as decimal text because RouteRecord takes every field as text, the index included.
    std::string indexA, indexB;

    Links() {
        testsupport::makeUpVethPair(a, aPeer, {"10.9.0.1/24", "10.9.1.1/24"});
        testsupport::makeUpVethPair(b, bPeer, {"10.8.0.1/24"});
        indexA = std::to_string(testsupport::ipLinkIndexes().at(a));
        indexB = std::to_string(testsupport::ipLinkIndexes().at(b));
    }

    // A route as ipv4RouteLines shows it.
    static std::string on(const std::string& device, const std::string& route, int metric) {
        return "unicast " + route + " dev " + device + " metric " + std::to_string(metric) +
               " static";
    }
};

TEST(RouteExportsTest, EachFormChangesTheTableOrNothing) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        ns.mountTmpfs("/var/run");  // the library's memory of deleted default routes
        const Links l;
        // Shorthands for expected lines on each device, so a step states only destination, gateway
        // and metric.
        auto onA = [&l](const std::string& route, int metric) { return l.on(l.a, route, metric); };
        auto onB = [&l](const std::string& route, int metric) { return l.on(l.b, route, metric); };
        const std::string mask16 = "255.255.0.0";
        const struct {
            const char* name;
            Export call;
            // Fields in order: destination, mask, gateway, metric, index, interface name. `{}`
            // leaves a field absent, while "" gives it an empty text. The steps treat the two
            // differently: an absent metric or index is one accepted form, but an empty metric,
            // index or name is refused.
            RouteRecord route;
            int result;
            // Lines the table must gain and lose across the call. Both empty means the table must
            // not change, which every refused step expects.
            std::vector<std::string> added;
            std::vector<std::string> removed;
        } steps[] = {
            // SetRoute, each form.
            {"destination, gateway, metric and index: the kernel picks the interface",
             SetRouteExport,
             {"10.20.0.0", mask16, "10.9.0.2", "5", l.indexB, {}},
             0,
             {onA("10.20.0.0/16 via 10.9.0.2", 5)},
             {}},
            {"the same route again changes it",
             SetRouteExport,
             {"10.20.0.0", mask16, "10.9.0.3", "5", l.indexA, {}},
             0,
             {onA("10.20.0.0/16 via 10.9.0.3", 5)},
             {onA("10.20.0.0/16 via 10.9.0.2", 5)}},
            {"by interface name",
             SetRouteExport,
             {"10.21.0.0", mask16, "10.8.0.2", "7", {}, l.b},
             0,
             {onB("10.21.0.0/16 via 10.8.0.2", 7)},
             {}},
            {"by a name without an IPv4 address",
             SetRouteExport,
             {"10.21.0.0", mask16, "10.8.0.2", "7", {}, l.bPeer},
             -1,
             {},
             {}},
            {"gateway, metric and index: a default gateway",
             SetRouteExport,
             {{}, "0.0.0.0", "10.9.0.254", "100", l.indexA, {}},
             0,
             {onA("0.0.0.0/0 via 10.9.0.254", 100)},
             {}},
            {"destination and gateway: added once, changed by every later adapter",
             SetRouteExport,
             {"10.22.0.0", mask16, "10.9.0.2", {}, {}, {}},
             0,
             {onA("10.22.0.0/16 via 10.9.0.2", 0)},
             {}},
            {"destination, gateway and index without a metric: the same form",
             SetRouteExport,
             {"10.22.0.0", mask16, "10.9.0.5", {}, l.indexB, {}},
             0,
             {onA("10.22.0.0/16 via 10.9.0.5", 0)},
             {onA("10.22.0.0/16 via 10.9.0.2", 0)}},
            {"a metric with digits then letters reads its digits",
             SetRouteExport,
             {"10.24.0.0", mask16, "10.9.0.2", "12abc", l.indexA, {}},
             0,
             {onA("10.24.0.0/16 via 10.9.0.2", 12)},
             {}},
            {"blanks and a sign before the metric, an index without digits",
             SetRouteExport,
             {"10.25.0.0", mask16, "10.9.0.2", " +8", "abc", {}},
             0,
             {onA("10.25.0.0/16 via 10.9.0.2", 8)},
             {}},
            {"a gateway no link reaches",
             SetRouteExport,
             {"10.26.0.0", mask16, "10.7.0.1", {}, {}, {}},
             -1,
             {},
             {}},

            // SetDefaultGateway.
            {"a second default gateway",
             SetDefaultGatewayExport,
             {{}, "0.0.0.0", "10.8.0.254", "50", l.indexB, {}},
             0,
             {onB("0.0.0.0/0 via 10.8.0.254", 50)},
             {}},
            {"with a destination it is an ordinary route",
             SetDefaultGatewayExport,
             {"10.23.0.0", mask16, "10.8.0.2", "3", l.indexB, {}},
             0,
             {onB("10.23.0.0/16 via 10.8.0.2", 3)},
             {}},

            // Refused before anything is written.
            {"metric abc",
             SetRouteExport,
             {"10.27.0.0", mask16, "10.9.0.2", "abc", l.indexA, {}},
             -1,
             {},
             {}},
            {"index -3",
             SetRouteExport,
             {"10.27.0.0", mask16, "10.9.0.2", "1", "-3", {}},
             -1,
             {},
             {}},
            {"gateway 10.0.0",
             SetRouteExport,
             {"10.27.0.0", mask16, "10.0.0", "1", l.indexA, {}},
             -1,
             {},
             {}},
            {"gateway 10.0.0 once per adapter",
             SetRouteExport,
             {"10.27.0.0", mask16, "10.0.0", {}, {}, {}},
             -1,
             {},
             {}},
            {"destination 10.27.0",
             SetRouteExport,
             {"10.27.0", mask16, "10.9.0.2", {}, {}, {}},
             -1,
             {},
             {}},
            {"mask 255.255.0",
             SetDefaultGatewayExport,
             {{}, "255.255.0", "10.9.0.2", "1", l.indexA, {}},
             -1,
             {},
             {}},
            {"empty metric",
             SetRouteExport,
             {"10.27.0.0", mask16, "10.9.0.2", "", l.indexA, {}},
             -1,
             {},
             {}},
            {"empty index",
             SetRouteExport,
             {"10.27.0.0", mask16, "10.9.0.2", "1", "", {}},
             -1,
             {},
             {}},
            {"empty name",
             SetRouteExport,
             {"10.27.0.0", mask16, "10.9.0.2", "1", {}, ""},
             -1,
             {},
             {}},
            {"metric beyond 32 bits",
             SetRouteExport,
             {"10.27.0.0", mask16, "10.9.0.2", "4294967296", l.indexA, {}},
             -1,
             {},
             {}},
            {"index beyond 32 bits",
             SetRouteExport,
             {"10.27.0.0", mask16, "10.9.0.2", "1", "2147483648", {}},
             -1,
             {},
             {}},
            {"no mask",
             SetRouteExport,
             {"10.27.0.0", {}, "10.9.0.2", "1", l.indexA, {}},
             -1,
             {},
             {}},
            {"only a mask", SetRouteExport, {{}, mask16, {}, {}, {}, {}}, -1, {}, {}},
            {"no gateway",
             SetRouteExport,
             {"10.27.0.0", mask16, {}, "1", l.indexA, {}},
             -1,
             {},
             {}},

            // RemoveRoute and RemoveDefaultGatewayForAddress.
            {"two routes to one destination, through two gateways",
             SetRouteExport,
             {"10.30.0.0", mask16, "10.9.0.2", "1", l.indexA, {}},
             0,
             {onA("10.30.0.0/16 via 10.9.0.2", 1)},
             {}},
            {"the second one",
             SetRouteExport,
             {"10.30.0.0", mask16, "10.9.0.3", "2", l.indexA, {}},
             0,
             {onA("10.30.0.0/16 via 10.9.0.3", 2)},
             {}},
            {"remove through one gateway leaves the other",
             RemoveRouteExport,
             {"10.30.0.0", mask16, "10.9.0.3", {}, {}, {}},
             0,
             {},
             {onA("10.30.0.0/16 via 10.9.0.3", 2)}},
            {"again: nothing listed is success",
             RemoveRouteExport,
             {"10.30.0.0", mask16, "10.9.0.3", {}, {}, {}},
             0,
             {},
             {}},
            {"another one to the same destination",
             SetRouteExport,
             {"10.30.0.0", mask16, "10.8.0.2", "4", l.indexB, {}},
             0,
             {onB("10.30.0.0/16 via 10.8.0.2", 4)},
             {}},
            {"remove without a gateway removes every route with that mask",
             RemoveRouteExport,
             {"10.30.0.0", mask16, {}, "77", "77", "ignored"},
             0,
             {},
             {onA("10.30.0.0/16 via 10.9.0.2", 1), onB("10.30.0.0/16 via 10.8.0.2", 4)}},
            {"another mask matches nothing",
             RemoveRouteExport,
             {"10.20.0.0", "255.255.255.0", {}, {}, {}, {}},
             0,
             {},
             {}},
            {"a mask with leading zeros is not an address",
             RemoveRouteExport,
             {"10.20.0.0", "255.255.000.000", {}, {}, {}, {}},
             -1,
             {},
             {}},
            {"a gateway that is not an address",
             RemoveRouteExport,
             {"10.20.0.0", mask16, "10.9.0", {}, {}, {}},
             -1,
             {},
             {}},
            {"no destination", RemoveRouteExport, {{}, mask16, {}, {}, {}, {}}, -1, {}, {}},
            {"no mask", RemoveRouteExport, {"10.20.0.0", {}, {}, {}, {}, {}}, -1, {}, {}},
            {"a destination with host bits is added masked",
             SetRouteExport,
             {"10.31.7.0", "255.255.254.0", "10.9.0.2", "1", l.indexA, {}},
             0,
             {onA("10.31.6.0/23 via 10.9.0.2", 1)},
             {}},
            {"and removed by the same texts",
             RemoveRouteExport,
             {"10.31.7.0", "255.255.254.0", {}, {}, {}, {}},
             0,
             {},
             {onA("10.31.6.0/23 via 10.9.0.2", 1)}},
            {"again with host bits, through its gateway",
             SetRouteExport,
             {"10.31.7.9", "255.255.254.0", "10.9.0.2", "1", l.indexA, {}},
             0,
             {onA("10.31.6.0/23 via 10.9.0.2", 1)},
             {}},
            {"another gateway leaves it",
             RemoveRouteExport,
             {"10.31.7.0", "255.255.254.0", "10.9.0.3", {}, {}, {}},
             0,
             {},
             {}},
            {"another mask over the same network leaves it",
             RemoveRouteExport,
             {"10.31.7.0", "255.255.255.0", {}, {}, {}, {}},
             0,
             {},
             {}},
            {"its gateway removes it",
             RemoveRouteExport,
             {"10.31.6.77", "255.255.254.0", "10.9.0.2", {}, {}, {}},
             0,
             {},
             {onA("10.31.6.0/23 via 10.9.0.2", 1)}},
            {"for an address",
             RemoveForAddressExport,
             {"10.20.0.0", mask16, {}, {}, {}, {}},
             0,
             {},
             {onA("10.20.0.0/16 via 10.9.0.3", 5)}},
        };
        for (const auto& step : steps) {
            // Names the step in every assertion message, since one loop runs them all.
            SCOPED_TRACE(step.name);
            testsupport::expectRouteChange(
                [&step] { EXPECT_EQ(call(step.call, step.route), step.result); }, step.added,
                step.removed);
        }
        // A null record is refused with -1 by each of the four exports, and InitNetworkRoute
        // returns null for a null argument.
        EXPECT_EQ(SetRoute(nullptr), -1);
        EXPECT_EQ(RemoveRoute(nullptr), -1);
        EXPECT_EQ(SetDefaultGateway(nullptr), -1);
        EXPECT_EQ(RemoveDefaultGatewayForAddress(nullptr), -1);
        EXPECT_EQ(InitNetworkRoute(nullptr), nullptr);
    });
}

TEST(RouteExportsTest, RemoveDefaultGatewayWithTwoOneAndNoDefaultRoutes) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        ns.mountTmpfs("/var/run");  // the library's memory of deleted default routes
        const Links l;
        // Two gatewayed defaults on different links, with metrics 50 and 100. The expected sets
        // below show the first call takes the metric-50 one on `b` and the second the metric-100
        // one on `a`.
        runOrFail("ip route add default via 10.8.0.254 dev " + l.b + " metric 50 proto static");
        runOrFail("ip route add default via 10.9.0.254 dev " + l.a + " metric 100 proto static");
        // An on-link default route is not listed (no gateway) and must survive.
        runOrFail("ip route add default dev " + l.a + " metric 20 proto static");
        // A /1 route is not a default route, so it stays through every call. With no dev given,
        // the kernel puts it on `a`, whose subnet holds 10.9.0.9.
        runOrFail("ip route add 0.0.0.0/1 via 10.9.0.9 proto static");
        const std::string onLink = "unicast 0.0.0.0/0 dev " + l.a + " metric 20 static";
        const std::string half = "unicast 0.0.0.0/1 via 10.9.0.9 dev " + l.a + " metric 0 static";

        // The table after each of three calls. The third finds no gatewayed default left and must
        // still return 0 with the table unchanged.
        const std::vector<std::multiset<std::string>> after = {
            {onLink, Links::on(l.a, "0.0.0.0/0 via 10.9.0.254", 100), half},
            {onLink, half},
            {onLink, half},
        };
        for (std::size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(RemoveDefaultGateway(), 0) << "call " << i;
            // Compared as a multiset of whole lines, so any extra or missing route fails, not only
            // a default one.
            EXPECT_EQ(testsupport::ipv4RouteSet(), after[i]) << "call " << i;
        }
    });
}

// Linux numbers interfaces with 32 bits (container hosts and recreated tun devices pass 65535),
// the route record with 16: 70000 and 4464 share their low bits.
TEST(RouteExportsTest, ARouteOnAnIndexBeyond16BitsIsNeverAnotherInterfacesAndIsRemovable) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        ns.mountTmpfs("/var/run");  // the library's memory of deleted default routes
        const std::string big = uniqueName("big"), low = uniqueName("low");
        // The last argument sets the link index. 70000 − 65536 = 4464, so the low 16 bits of
        // `big`'s index equal `low`'s index.
        testsupport::makeUpVethPair(big, uniqueName("bgp"), {"10.9.0.1/24"}, 70000);
        testsupport::makeUpVethPair(low, uniqueName("lwp"), {"10.8.0.1/24"}, 4464);
        runOrFail("ip route add default via 10.9.0.254 metric 100 proto static");
        runOrFail("ip route add 10.40.0.0/16 via 10.9.0.2 metric 5 proto static");
        runOrFail("ip route add 10.40.0.0/16 via 10.8.0.2 metric 6 proto static");
        runOrFail("ip route add 10.41.0.0/16 via 10.9.0.3 metric 5 proto static");
        runOrFail("ip route add 10.41.0.0/16 via 10.8.0.3 metric 6 proto static");

        int count = 0;
        // DefaultGateways writes the entry count into `count`; the array is given back with
        // ReleaseArray once its texts are read.
        GateWayInfo* routes = DefaultGateways(&count);
        ASSERT_NE(routes, nullptr);
        std::multiset<std::string> listed;
        for (int i = 0; i < count; ++i) {
            listed.insert(to_string(routes[i].NetworkDestination) + " via " +
                          to_string(routes[i].NextHop) + " index " +
                          std::to_string(routes[i].InterfaceIndex) + " '" +
                          to_string(routes[i].InterfaceName) + "'");
        }
        ReleaseArray(routes);
        // Entries on `big` list index 0 and an empty name rather than 4464, which is `low`'s index
        // and name. Routes through `low` keep both.
        EXPECT_EQ(listed, (std::multiset<std::string>{
                              "0.0.0.0 via 10.9.0.254 index 0 ''",
                              "10.40.0.0 via 10.9.0.2 index 0 ''",
                              "10.40.0.0 via 10.8.0.2 index 4464 '" + low + "'",
                              "10.41.0.0 via 10.9.0.3 index 0 ''",
                              "10.41.0.0 via 10.8.0.3 index 4464 '" + low + "'",
                          }));

        // Same form as Links::on, written out here because this test builds its own links instead
        // of a Links.
        auto line = [](const std::string& device, const std::string& route, int metric) {
            return "unicast " + route + " dev " + device + " metric " + std::to_string(metric) +
                   " static";
        };
        const struct {
            const char* name;
            Export call;
            RouteRecord route;
            std::vector<std::string> removed;
        } steps[] = {
            {"both routes of one destination",
             RemoveRouteExport,
             {"10.40.0.0", "255.255.0.0", {}, {}, {}, {}},
             {line(big, "10.40.0.0/16 via 10.9.0.2", 5),
              line(low, "10.40.0.0/16 via 10.8.0.2", 6)}},
            {"one through its gateway",
             RemoveRouteExport,
             {"10.41.0.0", "255.255.0.0", "10.9.0.3", {}, {}, {}},
             {line(big, "10.41.0.0/16 via 10.9.0.3", 5)}},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            // Removal by destination and mask, with or without a gateway, reaches the routes on
            // `big` even though no usable index for it was listed.
            testsupport::expectRouteChange([&step] { EXPECT_EQ(call(step.call, step.route), 0); },
                                           {}, step.removed);
        }
        // The default through `big` was listed with index 0, yet RemoveDefaultGateway still
        // removes it.
        testsupport::expectRouteChange([] { EXPECT_EQ(RemoveDefaultGateway(), 0); }, {},
                                       {line(big, "0.0.0.0/0 via 10.9.0.254", 100)});
    });
}

// RemoveListedRoute deletes the one entry a DefaultGateways array lists, on its own interface,
// without reading the table again: the route of the same destination, gateway and metric on
// the other interface stays, and an entry naming no interface removes nothing.
TEST(RouteExportsTest, RemoveListedRouteTakesExactlyTheListedEntry) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        ns.mountTmpfs("/var/run");  // the library's memory of deleted default routes
        const Links l;
        runOrFail("ip route add 10.50.0.0/16 via 10.7.0.2 dev " + l.a +
                  " metric 5 onlink proto static");
        runOrFail("ip route append 10.50.0.0/16 via 10.7.0.2 dev " + l.b +
                  " metric 5 onlink proto static");
        runOrFail("ip route add 10.51.0.0/16 via 10.8.0.2 dev " + l.b + " metric 0 proto static");
        const std::string onA = Links::on(l.a, "10.50.0.0/16 via 10.7.0.2", 5);
        int count = 0;
        GateWayInfo* routes = DefaultGateways(&count);
        ASSERT_NE(routes, nullptr);
        // Picks an entry by destination and interface name. The pointer it returns points into
        // `routes`, so it is usable only until the ReleaseArray call below.
        auto find = [&](const std::string& destination, const std::string& device) {
            for (int i = 0; i < count; ++i) {
                if (to_string(routes[i].NetworkDestination) == destination &&
                    to_string(routes[i].InterfaceName) == device) {
                    return &routes[i];
                }
            }
            return static_cast<GateWayInfo*>(nullptr);
        };
        GateWayInfo* onB = find("10.50.0.0", l.b);
        GateWayInfo* other = find("10.51.0.0", l.b);
        ASSERT_NE(onB, nullptr);
        ASSERT_NE(other, nullptr);

        KestrinLogRecorder log;
        // Only `b`'s copy goes; `a`'s copy, with the same destination, gateway and metric, is
        // checked to remain at the end.
        testsupport::expectRouteChange([&] { EXPECT_EQ(RemoveListedRoute(onB), 0); }, {},
                                       {Links::on(l.b, "10.50.0.0/16 via 10.7.0.2", 5)});
        // The log's last line carries the export's name and the entry's destination, mask and
        // gateway.
        EXPECT_EQ(log.lines().back(),
                  exportLine("RemoveListedRoute",
                             "Route was removed: [dst: 10.50.0.0 mask: 255.255.0.0 gw: 10.7.0.2]"));
        // Gone already: the kernel has no such route, and the one on the other interface stays.
        testsupport::expectRouteChange([&] { EXPECT_EQ(RemoveListedRoute(onB), -1); }, {}, {});
        // Copied so the listed array stays intact. Index 0 names no interface, and the call fails
        // with nothing removed.
        GateWayInfo noInterface = *other;
        noInterface.InterfaceIndex = 0;
        testsupport::expectRouteChange([&] { EXPECT_EQ(RemoveListedRoute(&noInterface), -1); }, {},
                                       {});
        GateWayInfo unreadable = *other;
        // A mask text that no longer parses is refused with the table left as it was.
        unreadable.Mask[0] = L'x';
        testsupport::expectRouteChange([&] { EXPECT_EQ(RemoveListedRoute(&unreadable), -1); }, {},
                                       {});
        EXPECT_EQ(RemoveListedRoute(nullptr), -1);
        // `other` is still untouched and is removed normally after the refused calls.
        testsupport::expectRouteChange([&] { EXPECT_EQ(RemoveListedRoute(other), 0); }, {},
                                       {Links::on(l.b, "10.51.0.0/16 via 10.8.0.2", 0)});
        // Released only after the last use of `onB` and `other`, which point into this array.
        ReleaseArray(routes);
        // `a`'s copy survived every RemoveListedRoute call above, listed exactly once.
        EXPECT_EQ(testsupport::ipv4RouteSet().count(onA), 1u);
    });
}

TEST(RouteExportsTest, WritesOneDebugLineUnderItsName) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        ns.mountTmpfs("/var/run");  // the library's memory of deleted default routes
        const Links l;
        KestrinLogRecorder log;
        const std::string mask16 = "255.255.0.0";
        const struct {
            Export call;
            RouteRecord route;
            KestrinLogRecorder::Line line;
        } cases[] = {
            {SetRouteExport,
             {"10.20.0.0", mask16, "10.9.0.2", "5", l.indexA, {}},
             exportLine("SetRoute",
                        "Route was set [dst: 10.20.0.0 mask: 255.255.0.0 gw: 10.9.0.2]")},
            {SetRouteExport,
             {{}, mask16, {}, {}, {}, {}},
             exportLine("SetRoute",
                        "Failed to set route [dst: n/a mask: 255.255.0.0 gw: n/a] Error code: -1")},
            {SetDefaultGatewayExport,
             {{}, "0.0.0.0", "10.9.0.254", "1", l.indexA, {}},
             exportLine("SetDefaultGateway", "DefaultGateway was set")},
            {SetDefaultGatewayExport,
             {{}, "0.0.0.0", "10.9.0.254", "x", l.indexA, {}},
             exportLine("SetDefaultGateway", "Failed to set DefaultGateway-1")},
            {RemoveRouteExport,
             {"10.20.0.0", mask16, {}, {}, {}, {}},
             exportLine("RemoveRoute",
                        "Route was removed: [dst: 10.20.0.0 mask: 255.255.0.0 gw: n/a]")},
            {RemoveRouteExport,
             {{}, mask16, "10.9.0.2", {}, {}, {}},
             exportLine("RemoveRoute",
                        "Failed to remove route [dst: n/a mask: 255.255.0.0 gw: 10.9.0.2] "
                        "Error code: -1")},
            {RemoveForAddressExport,
             {"10.20.0.0", mask16, {}, {}, {}, {}},
             exportLine("RemoveDefaultGatewayForAddress", "DefaultGateway was removed")},
            {RemoveForAddressExport,
             {"10.20.0.0", {}, {}, {}, {}, {}},
             exportLine("RemoveDefaultGatewayForAddress",
                        "Failed to remove DefaultGateway for address: "
                        "[dst: 10.20.0.0 mask: n/a gw: n/a] Error code: -1")},
        };
        // Each export has a success case and a failure case. Failure texts print `n/a` for absent
        // fields and end with the -1 code, which SetDefaultGateway writes straight after its
        // message.
        for (const auto& c : cases) {
            // Counting lines before and after each call shows that the call wrote exactly one
            // line, not only that the last line is right.
            const std::size_t before = log.lines().size();
            call(c.call, c.route);
            const std::vector<KestrinLogRecorder::Line> lines = log.lines();
            ASSERT_EQ(lines.size(), before + 1) << c.line;
            EXPECT_EQ(lines.back(), c.line);
        }
        const std::size_t before = log.lines().size();
        EXPECT_EQ(RemoveDefaultGateway(), 0);
        ASSERT_EQ(log.lines().size(), before + 1);
        EXPECT_EQ(log.lines().back(),
                  exportLine("RemoveDefaultGateway", "DefaultGateway was removed"));

        NetworkRoute route;
        InitNetworkRoute(&route);
        // A null pointer must be accepted here without a log line.
        ReleaseArray(nullptr);
        EXPECT_EQ(log.lines().size(), before + 1)
            << "InitNetworkRoute and ReleaseArray write nothing";
    });
}

}  // namespace
