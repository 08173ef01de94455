// The daemon's questions to its routing table (RouteTable.h): which default route is the host's,
// which reported routes of a connection are the tunnel's to remove, on a table of the test's own
// in milliseconds; and the IPv4 routes the route requests add, list and remove, the legacy
// default put back and the host routes to servers, in the kernel's table of a namespace of the
// test's own.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FakeRouteTable.h"
#include "NetNamespace.h"
#include "Shell.h"
#include "host/HostJournal.h"
#include "host/HostRoutes.h"
#include "host/KillSwitch.h"
#include "host/RouteTable.h"

using namespace testsupport;

namespace {

const int kLan = 2;
const int kWifi = 3;
const int kTunnel = 7;

DefaultRoute withoutCarrier(DefaultRoute route) {
    route.linkDown = true;
    return route;
}

struct DefaultRow {
    const char* name;
    std::vector<DefaultRoute> table;
    int tunnel;
    std::optional<HostDefault> chosen;  // its path and metric; the text is the table's
};

std::ostream& operator<<(std::ostream& out, const DefaultRow& row) { return out << row.name; }

class HostDefaultTest : public ::testing::TestWithParam<DefaultRow> {
protected:
    TempDir dir{"hostdefault"};
    HostJournal journal{dir.path()};
    FakeRouteTable table{journal};
};

INSTANTIATE_TEST_SUITE_P(
    Rows, HostDefaultTest,
    ::testing::Values(
        DefaultRow{
            "LowestMetricWins",
            {defaultRoute({kWifi}, 600, "10.62.0.1"), defaultRoute({kLan}, 100, "10.61.0.1")},
            0,
            HostDefault{{"10.61.0.1", kLan}, 100, ""}},
        // The table lists a route of a link without carrier first (its metric is lower).
        DefaultRow{"NotWithoutCarrier",
                   {withoutCarrier(defaultRoute({kLan}, 20, "10.61.0.1")),
                    defaultRoute({kWifi}, 600, "10.62.0.1")},
                   0,
                   HostDefault{{"10.62.0.1", kWifi}, 600, ""}},
        DefaultRow{"NotThroughTheTunnel",
                   {defaultRoute({kTunnel}, 0, "10.8.0.5"), defaultRoute({kLan}, 100, "10.61.0.1")},
                   kTunnel,
                   HostDefault{{"10.61.0.1", kLan}, 100, ""}},
        DefaultRow{"TheTunnelsOwnWhenNoTunnelIsKnown",
                   {defaultRoute({kTunnel}, 0, "10.8.0.5"), defaultRoute({kLan}, 100, "10.61.0.1")},
                   0,
                   HostDefault{{"10.8.0.5", kTunnel}, 0, ""}},
        // A default without a gateway, a split one and one of the other family are none.
        DefaultRow{"OnlyWholeDefaultsThroughAGatewayOfTheFamily",
                   {defaultRoute({kLan}, 1), splitRoute("0.0.0.0", 1, kLan, 0, "10.61.0.1"),
                    defaultRoute6("fe80::1", kLan, 0), defaultRoute({kWifi}, 900, "10.62.0.1")},
                   0,
                   HostDefault{{"10.62.0.1", kWifi}, 900, ""}},
        DefaultRow{
            "FirstListedOfOneMetric",
            {defaultRoute({kWifi}, 100, "10.62.0.1"), defaultRoute({kLan}, 100, "10.61.0.1")},
            0,
            HostDefault{{"10.62.0.1", kWifi}, 100, ""}},
        DefaultRow{"None",
                   {withoutCarrier(defaultRoute({kLan}, 100, "10.61.0.1")),
                    defaultRoute({kTunnel}, 0, "10.8.0.5")},
                   kTunnel,
                   std::nullopt}),
    [](const ::testing::TestParamInfo<DefaultRow>& info) { return info.param.name; });

// The host's default is the one the kill switch takes the way out by: a server without a route of
// its own is pinned through it.
TEST_P(HostDefaultTest, IsTheKillSwitchsWayOut) {
    const DefaultRow& row = GetParam();
    table.table = row.table;
    std::optional<HostDefault> chosen;
    ASSERT_TRUE(table.hostDefault(AF_INET, row.tunnel, chosen));
    ASSERT_EQ(row.chosen.has_value(), chosen.has_value());
    KillSwitch killSwitch(table, journal, [](const std::string&) {});
    killSwitch.setTunnel(row.tunnel);
    RoutePath way;
    const bool found = killSwitch.wayOut("192.0.2.77", AF_INET, way);
    EXPECT_EQ(chosen.has_value(), found);
    if (!chosen) {
        return;
    }
    EXPECT_EQ(row.chosen->path, chosen->path);
    EXPECT_EQ(row.chosen->metric, chosen->metric);
    EXPECT_EQ(chosen->path, way);
}

TEST(HostDefaultUnreadTest, AnUnreadTableIsNotATableWithoutADefault) {
    TempDir dir{"hostdefault"};
    HostJournal journal{dir.path()};
    FakeRouteTable table{journal};
    table.table = {defaultRoute({kLan}, 100, "10.61.0.1")};
    table.readable = false;
    std::optional<HostDefault> chosen = HostDefault{};
    EXPECT_FALSE(table.hostDefault(AF_INET, 0, chosen));
    EXPECT_FALSE(chosen.has_value());
}

GatewayRoute named(const std::string& destination, const std::string& mask,
                   const std::string& gateway) {
    GatewayRoute route;
    route.destination = destination;
    route.mask = mask;
    route.gateway = gateway;
    return route;
}

struct TunnelRoutesRow {
    const char* name;
    std::vector<std::pair<std::string, DefaultRoute>> table;  // the table's routes (no defaults)
    std::vector<GatewayRoute> reported;
    int tunnel;
    std::vector<TunnelRouteEnd> ends;
    std::vector<std::string> left;  // the destinations of the routes left, in order
};

std::ostream& operator<<(std::ostream& out, const TunnelRoutesRow& row) { return out << row.name; }

class TunnelRoutesTest : public ::testing::TestWithParam<TunnelRoutesRow> {};

const std::pair<std::string, DefaultRoute> kPushed = {
    "192.168.77.0", splitRoute("192.168.77.0", 24, kTunnel, 0, "10.8.0.5")};
const std::pair<std::string, DefaultRoute> kPushedOtherMetric = {
    "192.168.77.0", splitRoute("192.168.77.0", 24, kTunnel, 5, "10.8.0.5")};
const std::pair<std::string, DefaultRoute> kLanRoute = {
    "192.168.77.0", splitRoute("192.168.77.0", 24, kLan, 0, "10.61.0.1")};
const std::pair<std::string, DefaultRoute> kOnLink = {"192.168.78.0",
                                                      splitRoute("192.168.78.0", 24, kTunnel, 0)};
const GatewayRoute kReported = named("192.168.77.0", "255.255.255.0", "10.8.0.5");

using End = TunnelRouteEnd;

INSTANTIATE_TEST_SUITE_P(
    Rows, TunnelRoutesTest,
    ::testing::Values(
        TunnelRoutesRow{"OnTheTunnel",
                        {kPushed, kOnLink},
                        {kReported},
                        kTunnel,
                        {End::Removed},
                        {"192.168.78.0"}},
        // Host bits of the report are not the table's: the network is.
        TunnelRoutesRow{"ByItsNetwork",
                        {kPushed},
                        {named("192.168.77.9", "255.255.255.0", "")},
                        kTunnel,
                        {End::Removed},
                        {}},
        TunnelRoutesRow{"EveryMetricOfIt",
                        {kPushed, kPushedOtherMetric},
                        {kReported},
                        kTunnel,
                        {End::Removed},
                        {}},
        // One route of the network outside the tunnel leaves the whole report.
        TunnelRoutesRow{"NotWhenOneIsOutsideTheTunnel",
                        {kPushed, kLanRoute},
                        {named("192.168.77.0", "255.255.255.0", "")},
                        kTunnel,
                        {End::NotOnTheTunnel},
                        {"192.168.77.0", "192.168.77.0"}},
        // A gateway named: the routes through others are not looked at.
        TunnelRoutesRow{"OnlyThroughTheGatewayNamed",
                        {kLanRoute, kPushed},
                        {kReported},
                        kTunnel,
                        {End::Removed},
                        {"192.168.77.0"}},
        TunnelRoutesRow{"NotADefault",
                        {{"0.0.0.0", splitRoute("0.0.0.0", 0, kTunnel, 0, "10.8.0.5")}},
                        {named("0.0.0.0", "0.0.0.0", "10.8.0.5")},
                        kTunnel,
                        {End::NotOnTheTunnel},
                        {"0.0.0.0"}},
        TunnelRoutesRow{
            "NoneThere", {kOnLink}, {kReported}, kTunnel, {End::NotOnTheTunnel}, {"192.168.78.0"}},
        TunnelRoutesRow{
            "NoTunnel", {kPushed}, {kReported}, 0, {End::NotOnTheTunnel}, {"192.168.77.0"}},
        TunnelRoutesRow{"NotAnAddress",
                        {kPushed},
                        {named("192.168.77.0", "255.255.255.0", "10.8.0.5x"),
                         named("192.168.77.0", "mask", "")},
                        kTunnel,
                        {End::NotOnTheTunnel, End::NotOnTheTunnel},
                        {"192.168.77.0"}},
        TunnelRoutesRow{"ReportedTwice",
                        {kPushed},
                        {kReported, kReported},
                        kTunnel,
                        {End::Removed, End::Removed},
                        {}}),
    [](const ::testing::TestParamInfo<TunnelRoutesRow>& info) { return info.param.name; });

TEST_P(TunnelRoutesTest, OnlyRoutesOnTheTunnelsDeviceGo) {
    const TunnelRoutesRow& row = GetParam();
    TempDir dir{"tunnelroutes"};
    HostJournal journal(dir.path());
    FakeRouteTable table(journal);
    table.others = row.table;
    EXPECT_EQ(row.ends, table.removeTunnelRoutes(row.reported, row.tunnel));
    std::vector<std::string> left;
    for (const auto& other : table.others) {
        left.push_back(other.first);
    }
    EXPECT_EQ(row.left, left);
}

TEST(TunnelRoutesUnreadTest, AnUnreadTableRemovesNothing) {
    TempDir dir{"tunnelroutes"};
    HostJournal journal(dir.path());
    FakeRouteTable table(journal);
    table.others = {kPushed};
    table.readable = false;
    EXPECT_EQ(std::vector<End>{End::NotOnTheTunnel},
              table.removeTunnelRoutes({kReported}, kTunnel));
    EXPECT_EQ(1u, table.others.size());
}

// ---- The kernel's table of a namespace of the test's own ----

class KernelRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root";
        }
        ns.emplace("krt");
        // A LAN, a link without carrier and a stand-in tunnel with its peer's address.
        ns->execOrFail(
            "ip link add qlan type veth peer name qlanpeer && ip link set qlanpeer up && "
            "ip link set qlan up && ip addr add 10.203.0.2/24 dev qlan && "
            "ip -6 addr add 2001:db8:5::2/64 dev qlan nodad && "
            "ip link add qdown type veth peer name qdownpeer && ip link set qdown up && "
            "ip addr add 10.204.0.2/24 dev qdown && "
            "ip link add qtun type veth peer name qtunpeer && ip link set qtunpeer up && "
            "ip link set qtun up && ip addr add 10.8.0.6/24 dev qtun");
        inside.emplace(*ns);
        lan = static_cast<int>(::if_nametoindex("qlan"));
        down = static_cast<int>(::if_nametoindex("qdown"));
        tunnel = static_cast<int>(::if_nametoindex("qtun"));
        ASSERT_GT(lan, 0);
        ASSERT_GT(down, 0);
        ASSERT_GT(tunnel, 0);
    }
    void TearDown() override {
        inside.reset();
        ns.reset();
    }

    std::string show(const std::string& what) { return ns->execOrFail("ip " + what); }

    std::optional<NetNamespace> ns;
    std::optional<NetNamespace::Enter> inside;
    RouteTable& table = kernelRouteTable();
    int lan = 0;
    int down = 0;
    int tunnel = 0;
};

GatewayRoute route(const std::string& destination, const std::string& mask,
                   const std::string& gateway, int interfaceIndex, std::uint32_t metric) {
    GatewayRoute made = named(destination, mask, gateway);
    made.interfaceIndex = interfaceIndex;
    made.metric = metric;
    return made;
}

// The routes of the requests: added (its network, where the kernel reaches the gateway unless an
// interface is named, again without harm), listed one for each hop through an IPv4 gateway, and
// removed by network and mask, through the gateway named or any.
TEST_F(KernelRoutesTest, AddsListsAndRemovesRoutesThroughAGateway) {
    EXPECT_EQ(0, table.addGatewayRoute(route("10.50.1.0", "255.255.0.0", "10.8.0.5", 0, 3)));
    EXPECT_EQ(0, table.addGatewayRoute(route("10.50.0.0", "255.255.0.0", "10.8.0.5", 0, 3)));
    EXPECT_EQ(0, table.addGatewayRoute(route("10.51.0.0", "255.255.0.0", "10.203.0.1", lan, 7)));
    EXPECT_NE(0, table.addGatewayRoute(route("10.52.0.0", "255.255.0.0", "10.203.0.1", tunnel, 7)))
        << "a gateway the named interface does not reach";
    EXPECT_EQ(EINVAL, table.addGatewayRoute(route("10.53.0.0", "255.0.255.0", "10.8.0.5", 0, 0)));
    EXPECT_EQ(
        "10.50.0.0/16 via 10.8.0.5 dev qtun proto static metric 3 \n"
        "10.51.0.0/16 via 10.203.0.1 dev qlan proto static metric 7 \n",
        show("-4 route show root 10.48.0.0/12"));

    ns->execOrFail(
        "ip route add 10.60.0.0/16 nexthop via 10.203.0.1 dev qlan nexthop via 10.8.0.5 dev qtun "
        "&& ip -6 route add 2001:db8:77::/48 via 2001:db8:5::1");
    std::vector<GatewayRoute> routes;
    ASSERT_TRUE(table.gatewayRoutes(routes));
    std::vector<std::string> listed;
    for (const GatewayRoute& entry : routes) {
        listed.push_back(entry.destination + "/" + entry.mask + " via " + entry.gateway + " on " +
                         std::to_string(entry.interfaceIndex) + " metric " +
                         std::to_string(entry.metric));
    }
    EXPECT_EQ((std::vector<std::string>{
                  "10.50.0.0/255.255.0.0 via 10.8.0.5 on " + std::to_string(tunnel) + " metric 3",
                  "10.51.0.0/255.255.0.0 via 10.203.0.1 on " + std::to_string(lan) + " metric 7",
                  "10.60.0.0/255.255.0.0 via 10.203.0.1 on " + std::to_string(lan) + " metric 0",
                  "10.60.0.0/255.255.0.0 via 10.8.0.5 on " + std::to_string(tunnel) + " metric 0"}),
              listed);
    EXPECT_EQ(routes[2].text, routes[3].text) << "two hops of one route";

    EXPECT_EQ(1, table.listsRoute("10.50.0.0", "255.255.0.0", "10.8.0.5"));
    EXPECT_EQ(1, table.listsRoute("10.50.0.0", "255.255.0.0", ""));
    EXPECT_EQ(0, table.listsRoute("10.50.0.0", "255.255.0.0", "10.8.0.9"));
    EXPECT_EQ(0, table.listsRoute("10.50.0.0", "255.255.255.0", ""));
    EXPECT_EQ(0, table.listsRoute("10.203.0.0", "255.255.255.0", "")) << "on the link";

    ns->execOrFail(
        "ip route add 10.71.0.0/16 via 10.8.0.5 metric 1 && "
        "ip route add 10.71.0.0/16 via 10.203.0.1 metric 2 && "
        "ip route add 10.72.0.0/16 via 10.8.0.5 && ip route add 10.72.0.0/16 via 10.203.0.1 "
        "metric 4");
    EXPECT_TRUE(table.removeRoutesTo("10.72.0.0", "255.255.0.0", "10.203.0.1"));
    EXPECT_TRUE(table.removeRoutesTo("10.71.9.9", "255.255.0.0", ""));
    EXPECT_TRUE(table.removeRoutesTo("10.71.0.0", "255.255.0.0", "")) << "none left";
    EXPECT_TRUE(table.removeRoutesTo("10.60.0.0", "255.255.0.0", "10.8.0.5"))
        << "the route of both hops";
    EXPECT_EQ("10.72.0.0/16 via 10.8.0.5 dev qtun \n",
              show("-4 route show root 10.56.0.0/13 && ip -4 route show root 10.64.0.0/12"));
    EXPECT_EQ("2001:db8:77::/48 via 2001:db8:5::1 dev qlan metric 1024 pref medium\n",
              show("-6 route show root 2001:db8:77::/48"));
}

// At the end of a connection only what is the tunnel's alone goes; a route of several hops goes
// once, with all its hops on the tunnel.
TEST_F(KernelRoutesTest, RemovesOnlyTheReportedRoutesOnTheTunnel) {
    ns->execOrFail(
        "ip route add 192.168.77.0/24 via 10.8.0.5 && "
        "ip route add 192.168.77.0/24 via 10.8.0.5 metric 5 && "
        "ip route add 192.168.79.0/24 via 10.8.0.5 && "
        "ip route add 192.168.79.0/24 via 10.203.0.1 metric 5 && "
        "ip route add 192.168.80.0/24 nexthop via 10.8.0.5 dev qtun nexthop via 10.8.0.7 dev qtun "
        "&& ip route add 0.0.0.0/0 via 10.8.0.5 metric 9");
    const std::vector<TunnelRouteEnd> ends = table.removeTunnelRoutes(
        {named("192.168.77.0", "255.255.255.0", "10.8.0.5"),
         named("192.168.79.0", "255.255.255.0", ""), named("192.168.80.0", "255.255.255.0", ""),
         named("0.0.0.0", "0.0.0.0", "10.8.0.5"), named("192.168.81.0", "255.255.255.0", "")},
        tunnel);
    EXPECT_EQ((std::vector<TunnelRouteEnd>{End::Removed, End::NotOnTheTunnel, End::Removed,
                                           End::NotOnTheTunnel, End::NotOnTheTunnel}),
              ends);
    EXPECT_EQ(
        "default via 10.8.0.5 dev qtun metric 9 \n"
        "192.168.79.0/24 via 10.8.0.5 dev qtun \n"
        "192.168.79.0/24 via 10.203.0.1 dev qlan metric 5 \n",
        show("-4 route show | grep -e default -e 192.168."));
}

// A journal of an earlier version names a default route by gateway, interface and metric: it
// comes back through that interface; once there, putting it back again is done.
TEST_F(KernelRoutesTest, PutsBackADefaultOfAnEarlierVersionsJournal) {
    EXPECT_TRUE(table.putBackDefault("10.203.0.1", lan, 50));
    EXPECT_TRUE(table.putBackDefault("10.203.0.1", lan, 50));
    EXPECT_FALSE(table.putBackDefault("10.209.0.1", lan, 50)) << "a gateway of no link";
    EXPECT_EQ("default via 10.203.0.1 dev qlan proto static metric 50 \n",
              show("-4 route show default"));
}

// A server's host route of the host's own, either family, through a gateway or on the link, is
// told from a route of a network that covers the server.
TEST_F(KernelRoutesTest, TellsAHostRouteOfEitherFamily) {
    ns->execOrFail(
        "ip route add 198.51.100.7 via 10.203.0.1 && ip route add 198.51.100.8 dev qlan && "
        "ip route add 198.51.100.0/24 via 10.203.0.1 && "
        "ip -6 route add 2001:db8:9::7/128 via 2001:db8:5::1 && "
        "ip -6 route add 2001:db8:9::/64 via 2001:db8:5::1");
    for (const char* address : {"198.51.100.7", "198.51.100.8", "2001:db8:9::7"}) {
        EXPECT_TRUE(table.hasHostRoute(address)) << address;
    }
    for (const char* address : {"198.51.100.9", "2001:db8:9::8", "10.203.0.9", "not-an-address"}) {
        EXPECT_FALSE(table.hasHostRoute(address)) << address;
    }
}

struct KernelDefaultRow {
    const char* name;
    bool tunnelKnown;
    std::string gateway;  // of the host's default chosen
    const char* device;
    std::uint32_t metric;
};

std::ostream& operator<<(std::ostream& out, const KernelDefaultRow& row) { return out << row.name; }

class KernelDefaultTest : public KernelRoutesTest,
                          public ::testing::WithParamInterface<KernelDefaultRow> {};

INSTANTIATE_TEST_SUITE_P(
    Rows, KernelDefaultTest,
    ::testing::Values(KernelDefaultRow{"TunnelKnown", true, "10.203.0.1", "qlan", 100},
                      KernelDefaultRow{"NoTunnelKnown", false, "10.8.0.5", "qtun", 1}),
    [](const ::testing::TestParamInfo<KernelDefaultRow>& info) { return info.param.name; });

// Several defaults: a lower metric on a link without carrier (the table lists it first), a DHCP
// client's, a static one, and one through the tunnel. The default remembered before a connection
// (doPreConnect) is the one the kill switch takes the way out by: a server no route of the table
// reaches is pinned through it.
TEST_P(KernelDefaultTest, IsTheOneTheKillSwitchTakes) {
    const KernelDefaultRow& row = GetParam();
    ns->execOrFail(
        "ip route add default via 10.204.0.1 dev qdown metric 20 && "
        "ip route add default via 10.203.0.254 dev qlan proto dhcp metric 600 && "
        "ip route add default via 10.203.0.1 dev qlan proto static metric 100 && "
        "ip route add default via 10.8.0.5 dev qtun metric 1 && "
        "ip route add unreachable 192.0.2.0/24");
    EXPECT_NE(std::string::npos, show("-4 route show default").find("linkdown"));
    std::optional<HostDefault> chosen;
    const int tunnelIndex = row.tunnelKnown ? tunnel : 0;
    ASSERT_TRUE(table.hostDefault(AF_INET, tunnelIndex, chosen));
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ((RoutePath{row.gateway, static_cast<int>(::if_nametoindex(row.device))}),
              chosen->path);
    EXPECT_EQ(row.metric, chosen->metric);

    TempDir dir{"kerneldefault"};
    HostJournal journal(dir.path());
    KillSwitch killSwitch(table, journal, [](const std::string&) {});
    killSwitch.setTunnel(tunnelIndex);
    RoutePath way;
    ASSERT_TRUE(killSwitch.wayOut("192.0.2.77", AF_INET, way));
    EXPECT_EQ(chosen->path, way);
}

}  // namespace
