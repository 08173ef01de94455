// The kill switch's decisions on a routing table of the test's own, in milliseconds: which host
// routes keep the VPN servers reachable and how they follow the network, which pieces hold the
// tunnel's broad routes and how they follow the tunnel, each recorded before it goes in, and which
// of the server's routes go; how OpenVPN's output names the server it tries and
// the routes it adds, how a configuration names its servers, and how the tunnel device is read
// from the kernel's view of a process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "FakeRouteTable.h"
#include "NetNamespace.h"
#include "Shell.h"
#include "gate/ConfigCheck.h"
#include "host/HostRestore.h"
#include "host/HostRoutes.h"
#include "host/KillSwitch.h"
#include "host/NameResolver.h"
#include "host/TunnelDevice.h"

using namespace testsupport;

namespace {

class KillSwitchTest : public ::testing::Test {
protected:
    KillSwitchTest()
        : journal(dir.path()),
          table(journal),
          killSwitch(table, journal, [this](const std::string& t) { notices.push_back(t); }) {}

    TempDir dir{"killswitch"};
    HostJournal journal;
    FakeRouteTable table;
    std::vector<std::string> notices;
    KillSwitch killSwitch;
};

const int kLan = 2;
const int kWifi = 3;
const int kTunnel = 7;

// The /4 pieces of the address space from `first`, `count` of them, as "destination/prefix".
std::vector<std::string> piecesFrom(int family, unsigned first, unsigned count) {
    std::vector<std::string> texts;
    for (unsigned piece = first; piece < first + count; ++piece) {
        char text[INET6_ADDRSTRLEN] = {};
        unsigned char bytes[16] = {static_cast<unsigned char>(piece << 4)};
        ::inet_ntop(family, bytes, text, sizeof text);
        texts.push_back(std::string(text) + "/4");
    }
    return texts;
}

std::vector<std::string> operator+(std::vector<std::string> one,
                                   const std::vector<std::string>& other) {
    one.insert(one.end(), other.begin(), other.end());
    return one;
}

struct TunnelPiecesRow {
    const char* name;
    std::vector<DefaultRoute> routes;  // the table's broad routes, the host's own first
    int tunnel;
    std::vector<std::string> pieces;  // the pieces held, in the order added
};

std::ostream& operator<<(std::ostream& out, const TunnelPiecesRow& row) { return out << row.name; }

class TunnelPiecesTest : public KillSwitchTest,
                         public ::testing::WithParamInterface<TunnelPiecesRow> {};

INSTANTIATE_TEST_SUITE_P(
    Rows, TunnelPiecesTest,
    ::testing::Values(
        TunnelPiecesRow{"WholeDefault",
                        {defaultRoute({kLan}, 100, "10.201.0.1"), defaultRoute({kTunnel}, 0)},
                        kTunnel,
                        piecesFrom(AF_INET, 0, 16)},
        TunnelPiecesRow{
            "Def1Halves",
            {defaultRoute({kLan}, 100, "10.201.0.1"), splitRoute("0.0.0.0", 1, kTunnel, 0),
             splitRoute("128.0.0.0", 1, kTunnel, 0)},
            kTunnel,
            piecesFrom(AF_INET, 0, 8) + piecesFrom(AF_INET, 8, 8)},
        // A router's advertised default outranks the tunnel's ::/0 by metric: not its pieces.
        TunnelPiecesRow{"Ipv6WholeDefault",
                        {defaultRoute6("fe80::1", kLan, 1024), splitRoute("::", 0, kTunnel, 1024)},
                        kTunnel,
                        piecesFrom(AF_INET6, 0, 16)},
        TunnelPiecesRow{
            "Ipv6GlobalUnicast",
            {defaultRoute6("fe80::1", kLan, 1024), splitRoute("2000::", 3, kTunnel, 1024)},
            kTunnel,
            piecesFrom(AF_INET6, 2, 2)},
        TunnelPiecesRow{
            "BothFamilies",
            {defaultRoute6("fe80::1", kLan, 1024), splitRoute("::", 0, kTunnel, 1024),
             splitRoute("0.0.0.0", 1, kTunnel, 0), splitRoute("128.0.0.0", 1, kTunnel, 0)},
            kTunnel,
            piecesFrom(AF_INET6, 0, 16) + piecesFrom(AF_INET, 0, 16)},
        // A route with a hop on the LAN is not the tunnel's alone; nor is the LAN the tunnel.
        TunnelPiecesRow{"AnotherHop",
                        {defaultRoute({kTunnel, kLan}, 0), defaultRoute({kWifi}, 0)},
                        kTunnel,
                        {}},
        TunnelPiecesRow{"MultipathOnlyThroughTheTunnel",
                        {defaultRoute({kTunnel, kTunnel}, 0)},
                        kTunnel,
                        piecesFrom(AF_INET, 0, 16)},
        // A /4 or longer is outranked by no default: it needs no pieces.
        TunnelPiecesRow{"NarrowRoute", {splitRoute("16.0.0.0", 4, kTunnel, 0)}, kTunnel, {}},
        TunnelPiecesRow{"NoTunnel",
                        {defaultRoute({kLan}, 100, "10.201.0.1"), defaultRoute({kTunnel}, 0)},
                        0,
                        {}}),
    [](const ::testing::TestParamInfo<TunnelPiecesRow>& info) { return info.param.name; });

// The tunnel's broad routes are held as /4 pieces through the tunnel alone, at the pieces' metric,
// each recorded before it goes in; the host's routes stay as they are; holding again changes
// nothing.
TEST_P(TunnelPiecesTest, HoldsTheTunnelsBroadRoutesAsPieces) {
    const TunnelPiecesRow& row = GetParam();
    table.table = row.routes;
    killSwitch.setTunnel(row.tunnel);
    ASSERT_TRUE(killSwitch.holdTunnelRoutes());
    std::vector<std::string> pieces;
    for (const std::string& held : table.held) {
        pieces.push_back(hostroutes::destinationTextOf(held) + "/" +
                         std::to_string(hostroutes::prefixOf(held)));
        // Each hop of the route it is a piece of: the tunnel only.
        const std::set<int> interfaces = [&] {
            const std::vector<int> hops = hostroutes::routeInterfaces(held);
            return std::set<int>(hops.begin(), hops.end());
        }();
        EXPECT_EQ(std::set<int>{kTunnel}, interfaces);
        EXPECT_EQ(4294967279u, hostroutes::metricOf(held));
        EXPECT_TRUE(journal.contains(HostChange::heldRoute(held)));
    }
    EXPECT_EQ(row.pieces, pieces);
    EXPECT_EQ(row.pieces.size(), journal.changes().size());
    EXPECT_EQ(row.routes.size(), table.table.size()) << "the host's routes stay";
    EXPECT_TRUE(notices.empty()) << ::testing::PrintToString(notices);

    const std::vector<std::string> before = table.held;
    ASSERT_TRUE(killSwitch.holdTunnelRoutes());
    EXPECT_EQ(before, table.held);
    EXPECT_EQ(row.pieces.size(), journal.changes().size());
}

// A reconnect makes the tunnel device anew with another index: the old device's pieces are
// removed and forgotten, the new one's added; a piece a program deleted comes back; once the
// tunnel is gone, none is left.
TEST_F(KillSwitchTest, TheTunnelsPiecesFollowTheTunnel) {
    table.table = {defaultRoute6("fe80::1", kLan, 1024), splitRoute("::", 0, kTunnel, 1024)};
    killSwitch.setTunnel(kTunnel);
    ASSERT_TRUE(killSwitch.holdTunnelRoutes());
    const std::vector<std::string> old = table.held;
    ASSERT_EQ(16u, old.size());

    const int renewed = 9;
    table.table = {defaultRoute6("fe80::1", kLan, 1024), splitRoute("::", 0, renewed, 1024)};
    killSwitch.setTunnel(renewed);
    ASSERT_TRUE(killSwitch.holdTunnelRoutes());
    ASSERT_EQ(16u, table.held.size());
    for (const std::string& held : table.held) {
        EXPECT_EQ(std::vector<int>{renewed}, hostroutes::routeInterfaces(held));
    }
    for (const std::string& piece : old) {
        EXPECT_FALSE(journal.contains(HostChange::heldRoute(piece)));
    }
    EXPECT_EQ(16u, journal.changes().size());

    const std::string deleted = table.held.front();
    ASSERT_EQ(0, table.remove(deleted));
    ASSERT_TRUE(killSwitch.holdTunnelRoutes());
    EXPECT_EQ(16u, table.held.size());
    EXPECT_NE(table.held.end(), std::find(table.held.begin(), table.held.end(), deleted));

    killSwitch.setTunnel(0);
    ASSERT_TRUE(killSwitch.holdTunnelRoutes());
    EXPECT_TRUE(table.held.empty());
    EXPECT_TRUE(journal.changes().empty());
    EXPECT_EQ(2u, table.table.size());
}

TEST_F(KillSwitchTest, NoPieceIsAddedThatCannotBeRecordedOrRead) {
    table.table = {defaultRoute({kLan}, 100, "10.201.0.1"), defaultRoute({kTunnel}, 0)};
    killSwitch.setTunnel(kTunnel);
    table.readable = false;
    EXPECT_FALSE(killSwitch.holdTunnelRoutes());
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ("The tunnel's routes are not held: the routing table could not be read", notices[0]);

    table.readable = true;
    // A directory where the journal's file goes: no record can be written.
    ASSERT_EQ(0, ::mkdir(dir.file("host-changes").c_str(), 0700));
    writeFile(dir.file("host-changes") + "/in-the-way", "");
    EXPECT_FALSE(killSwitch.holdTunnelRoutes());
    EXPECT_TRUE(table.held.empty());
    EXPECT_TRUE(journal.changes().empty());
    ASSERT_EQ(2u, notices.size());
    EXPECT_NE(std::string::npos, notices[1].find("could not be recorded, so none is added"))
        << notices[1];
}

// The servers stay reachable: pinned before the kill switch's routes go in, through the way out
// of the network the host is on (through the tunnel is no way: the best default is taken), on
// the link no pin is needed; a server that turns up later gets its pin at once.
TEST_F(KillSwitchTest, PinsTheServersBeforeItHolds) {
    table.table = {defaultRoute({kLan}, 100, "10.201.0.1")};
    table.paths["198.51.100.7"] = {"10.201.0.1", kLan};
    table.paths["198.51.100.8"] = {"10.8.0.5", kTunnel};
    table.paths["10.201.0.9"] = {"", kLan};
    table.paths["10.201.0.1"] = {"", kLan};
    killSwitch.setTunnel(kTunnel);
    killSwitch.keepReachable({"198.51.100.7", "198.51.100.8", "10.201.0.9", "not-an-address"}, {},
                             false);
    EXPECT_TRUE(table.pinned.empty()) << "planned, placed when it follows the network";
    killSwitch.followNetwork();
    ASSERT_LE(2u, table.operations.size());
    EXPECT_EQ((std::vector<std::string>{"pin 198.51.100.7 via 10.201.0.1",
                                        "pin 198.51.100.8 via 10.201.0.1"}),
              std::vector<std::string>(table.operations.begin(), table.operations.begin() + 2));
    EXPECT_EQ(0u, table.pinned.count("10.201.0.9"));

    // OpenVPN moves to a server the configuration named only by a name resolved elsewhere.
    killSwitch.keepReachable({"203.0.113.4"}, {}, true);
    EXPECT_EQ(1u, table.pinned.count("203.0.113.4"));
    EXPECT_TRUE(journal.contains(HostChange::pin("203.0.113.4", "10.201.0.1", kLan)));
    // No second pin for a known server; one OpenVPN no longer tries goes, with its record.
    killSwitch.keepReachable({"198.51.100.7"}, {}, true);
    EXPECT_EQ(4u, killSwitch.pins().size());
    killSwitch.release("203.0.113.4");
    EXPECT_EQ(0u, table.pinned.count("203.0.113.4"));
    EXPECT_FALSE(journal.contains(HostChange::pin("203.0.113.4", "10.201.0.1", kLan)));
    EXPECT_EQ(3u, killSwitch.pins().size());
}

// With no network at all, an IPv4 server takes the way the caller remembers; an IPv6 one none.
TEST_F(KillSwitchTest, PinsThroughTheRememberedDefaultWhenThereIsNoNetwork) {
    killSwitch.keepReachable({"198.51.100.7", "2001:db8::9"}, {"10.201.0.1", kLan}, true);
    ASSERT_EQ(1u, table.pinned.count("198.51.100.7"));
    EXPECT_EQ("10.201.0.1", table.pinned["198.51.100.7"].gateway);
    EXPECT_EQ(1u, killSwitch.pins().size());
}

// Without the kill switch nothing is added: the host route OpenVPN may add to an off-link server
// is only recorded, so that the end removes it.
TEST_F(KillSwitchTest, RecordsTheServersHostRoutesWithoutAddingThem) {
    table.paths["198.51.100.7"] = {"10.201.0.1", kLan};
    table.paths["10.201.0.9"] = {"", kLan};
    killSwitch.recordServerRoutes({"198.51.100.7", "10.201.0.9", "fd5b::7"});
    EXPECT_TRUE(table.operations.empty());
    EXPECT_EQ((std::vector<HostChange>{
                  HostChange::route("198.51.100.7", "255.255.255.255", "10.201.0.1")}),
              journal.changes());
}

// IPv6 servers are pinned as IPv4 ones, each recorded before it is made (/128 through the
// link-local gateway of the interface the kernel names): through the tunnel is no way (the best
// IPv6 default is taken, never an IPv4 one), on the link no pin is needed, and one server named by
// different texts is one pin.
TEST_F(KillSwitchTest, PinsIpv6ServersAsIpv4Ones) {
    table.table = {defaultRoute({kLan}, 100), defaultRoute6("fe80::1", kLan, 1024)};
    table.paths["198.51.100.7"] = {"10.201.0.1", kLan};
    table.paths["2001:db8::7"] = {"fe80::1", kLan};
    table.paths["2001:db8::8"] = {"fd00:8::1", kTunnel};
    table.paths["fd00:201::9"] = {"", kLan};
    killSwitch.setTunnel(kTunnel);
    killSwitch.keepReachable({"198.51.100.7", "2001:DB8:0::7", "2001:db8::8", "fd00:201::9",
                              "::ffff:198.51.100.7", "2001:db8::7"},
                             {}, false);
    killSwitch.followNetwork();
    EXPECT_EQ(
        (std::vector<std::string>{"pin 198.51.100.7 via 10.201.0.1", "pin 2001:db8::7 via fe80::1",
                                  "pin 2001:db8::8 via fe80::1"}),
        std::vector<std::string>(table.operations.begin(), table.operations.begin() + 3));
    for (const char* server : {"2001:db8::7", "2001:db8::8"}) {
        EXPECT_TRUE(journal.contains(HostChange::pin(server, "fe80::1", kLan))) << server;
        EXPECT_EQ(kLan, table.pinned[server].interfaceIndex) << server;
    }
    EXPECT_EQ(4u, killSwitch.pins().size());
    EXPECT_TRUE(notices.empty()) << ::testing::PrintToString(notices);
}

struct FollowRow {
    const char* name;
    std::string server;
    std::string other;
    DefaultRoute first;  // the network the session began on
    RoutePath firstWay;
    DefaultRoute moved;  // the network the host is on after the change
    RoutePath movedWay;
    RoutePath tunnel;
};

std::ostream& operator<<(std::ostream& out, const FollowRow& row) { return out << row.name; }

class FollowTest : public KillSwitchTest, public ::testing::WithParamInterface<FollowRow> {};

INSTANTIATE_TEST_SUITE_P(
    Rows, FollowTest,
    ::testing::Values(FollowRow{"Ipv4",
                                "198.51.100.7",
                                "198.51.100.8",
                                defaultRoute({kLan}, 100, "10.201.0.1"),
                                {"10.201.0.1", kLan},
                                defaultRoute({kWifi}, 600, "10.202.0.1"),
                                {"10.202.0.1", kWifi},
                                {"10.8.0.5", kTunnel}},
                      // The same subnet with another router: the old one stays on the link.
                      FollowRow{"Ipv4NewRouterSameLink",
                                "198.51.100.7",
                                "198.51.100.8",
                                defaultRoute({kLan}, 100, "10.61.1.1"),
                                {"10.61.1.1", kLan},
                                defaultRoute({kLan}, 100, "10.61.1.254"),
                                {"10.61.1.254", kLan},
                                {"10.8.0.5", kTunnel}},
                      FollowRow{"Ipv6",
                                "2001:db8::7",
                                "2001:db8::8",
                                defaultRoute6("fe80::1", kLan, 1024),
                                {"fe80::1", kLan},
                                defaultRoute6("fe80::1", kWifi, 1024),
                                {"fe80::1", kWifi},
                                {"fd00:8::1", kTunnel}}),
    [](const ::testing::TestParamInfo<FollowRow>& info) { return info.param.name; });

// The network changes while the tunnel's routes exist (the kernel's own answer for a server is
// then the pin itself, or the tunnel): each pin moves to the default route the new network
// brought, its old record forgotten; a pin that someone deleted comes back as it was.
TEST_P(FollowTest, PinsFollowTheNetwork) {
    const FollowRow& row = GetParam();
    table.table = {row.first};
    table.paths[row.server] = row.firstWay;
    table.paths[row.other] = row.firstWay;
    killSwitch.setTunnel(kTunnel);
    killSwitch.keepReachable({row.server, row.other}, {}, true);
    ASSERT_EQ(2u, table.pinned.size());
    const HostChange before =
        HostChange::pin(row.server, row.firstWay.gateway, row.firstWay.interfaceIndex);
    ASSERT_TRUE(journal.contains(before));

    // The roam: the old default goes, the new network's comes; the kernel sends the servers into
    // the tunnel now (or its answer is the pin in place).
    table.table = {row.moved};
    table.paths[row.server] = row.tunnel;
    table.paths[row.other] = row.tunnel;
    table.pinned.erase(row.other);
    killSwitch.followNetwork();
    for (const std::string& server : {row.server, row.other}) {
        EXPECT_EQ(row.movedWay, table.pinned[server]) << server;
        EXPECT_TRUE(journal.contains(
            HostChange::pin(server, row.movedWay.gateway, row.movedWay.interfaceIndex)))
            << server;
    }
    EXPECT_FALSE(journal.contains(before));
    EXPECT_EQ(2u, journal.changes().size());
    // The old pin went before the new one came: the kernel holds one host route of a metric.
    const auto unpinned = std::find(table.operations.begin(), table.operations.end(),
                                    "unpin " + row.server + " via " + row.firstWay.gateway);
    ASSERT_NE(table.operations.end(), unpinned) << ::testing::PrintToString(table.operations);
    EXPECT_NE(table.operations.end(),
              std::find(unpinned, table.operations.end(),
                        "pin " + row.server + " via " + row.movedWay.gateway))
        << ::testing::PrintToString(table.operations);

    // Deleted by someone: made again as it was.
    table.pinned.erase(row.server);
    killSwitch.followNetwork();
    EXPECT_EQ(row.movedWay, table.pinned[row.server]);
}

// A name's other addresses are reachable only while OpenVPN tries them: the address it names now
// is pinned, the one it tried before goes unless the configuration gave it as an address.
TEST_F(KillSwitchTest, AnAddressOfANameIsKeptOnlyWhileOpenVpnTriesIt) {
    table.table = {defaultRoute({kLan}, 100, "10.61.1.1")};
    killSwitch.setTunnel(kTunnel);
    const std::vector<std::string> literal = {"198.51.100.7", "vpn.example.test"};
    killSwitch.keepReachable({"198.51.100.7", "203.0.113.1"}, {}, true);
    killSwitch.tries("203.0.113.2", literal, {}, true);
    EXPECT_EQ(0u, table.pinned.count("203.0.113.1"));
    EXPECT_FALSE(journal.contains(HostChange::pin("203.0.113.1", "10.61.1.1", kLan)));
    EXPECT_EQ(1u, table.pinned.count("203.0.113.2"));
    EXPECT_EQ(1u, table.pinned.count("198.51.100.7")) << "an address of the configuration stays";
    killSwitch.tries("198.51.100.7", literal, {}, true);
    EXPECT_EQ(0u, table.pinned.count("203.0.113.2"));
    EXPECT_EQ(1u, table.pinned.count("198.51.100.7"));
    EXPECT_EQ(1u, killSwitch.pins().size());
}

struct OutsideRow {
    const char* name;
    std::vector<KillSwitch::ReportedRoute> own;  // the configuration's route lines
    std::string destination;
    unsigned prefix;
    int interface;
    std::string gateway;
    bool removed;
};

std::ostream& operator<<(std::ostream& out, const OutsideRow& row) { return out << row.name; }

class OutsideRouteTest : public KillSwitchTest, public ::testing::WithParamInterface<OutsideRow> {};

INSTANTIATE_TEST_SUITE_P(
    Rows, OutsideRouteTest,
    ::testing::Values(
        OutsideRow{"NetGateway", {}, "16.0.0.0", 4, kLan, "10.61.1.1", true},
        OutsideRow{"AnyPrefix", {}, "10.9.8.0", 24, kLan, "10.61.1.1", true},
        OutsideRow{"ThroughTheTunnel", {}, "10.9.8.0", 24, kTunnel, "10.8.0.5", false},
        OutsideRow{"TheUsersOwnLine",
                   {{"10.9.8.7", "255.255.255.0", "net_gateway"}},
                   "10.9.8.0",
                   24,
                   kLan,
                   "10.61.1.1",
                   false},
        OutsideRow{"AnotherMaskOfTheUsers",
                   {{"10.9.8.0", "255.255.0.0", ""}},
                   "10.9.8.0",
                   24,
                   kLan,
                   "10.61.1.1",
                   true},
        // OpenVPN's own way to its server.
        OutsideRow{
            "TheHostRouteToAPinnedServer", {}, "198.51.100.7", 32, kLan, "10.61.1.1", false}),
    [](const ::testing::TestParamInfo<OutsideRow>& info) { return info.param.name; });

// While it holds, a route the server pushed that leaves outside the tunnel goes, and the front
// end is told; the tunnel's own routes, the user's own route lines and the way to a server stay.
TEST_P(OutsideRouteTest, OnlyTheTunnelCarriesWhatTheServerRoutes) {
    const OutsideRow& row = GetParam();
    table.table = {defaultRoute({kLan}, 100, "10.61.1.1")};
    table.paths["198.51.100.7"] = {"10.61.1.1", kLan};
    killSwitch.setTunnel(kTunnel);
    killSwitch.keepReachable({"198.51.100.7"}, {}, true);
    const DefaultRoute route =
        splitRoute(row.destination, row.prefix, row.interface, 0, row.gateway);
    table.others = {{row.destination, route}};
    const std::string mask = row.prefix == 32   ? "255.255.255.255"
                             : row.prefix == 24 ? "255.255.255.0"
                                                : "240.0.0.0";
    killSwitch.dropOutside({{row.destination, mask, row.gateway}}, row.own);
    EXPECT_EQ(row.removed ? 0u : 1u, table.others.size());
    EXPECT_EQ(row.removed ? 1u : 0u, notices.size()) << ::testing::PrintToString(notices);
    if (row.removed) {
        EXPECT_EQ("The server's route to " + row.destination + "/" + std::to_string(row.prefix) +
                      " via " + row.gateway +
                      " (pushed by the server, added by OpenVPN) leaves outside the tunnel: "
                      "removed",
                  notices[0]);
    }
}

// A server on the host's own link needs no pin while it is there; once a roam takes the host off
// that link it is pinned through the new network's default, so that OpenVPN still reaches it.
// A default of a link without carrier is no way out, nor one of a higher metric.
TEST_F(KillSwitchTest, AServerOnTheLinkIsPinnedOnceTheHostLeavesTheLink) {
    table.table = {defaultRoute({kLan}, 100, "10.61.1.1")};
    table.paths["10.61.1.1"] = {"", kLan};
    killSwitch.setTunnel(kTunnel);
    killSwitch.keepReachable({"10.61.1.1"}, {}, true);
    killSwitch.followNetwork();
    EXPECT_TRUE(table.pinned.empty());

    DefaultRoute wired = defaultRoute({kLan}, 100, "10.61.1.1");
    wired.linkDown = true;
    table.table = {wired, defaultRoute({kWifi}, 700, "10.62.0.1"),
                   defaultRoute({kWifi}, 600, "10.62.0.254")};
    table.paths.erase("10.61.1.1");
    killSwitch.followNetwork();
    EXPECT_EQ((RoutePath{"10.62.0.254", kWifi}), table.pinned["10.61.1.1"]);
    EXPECT_TRUE(journal.contains(HostChange::pin("10.61.1.1", "10.62.0.254", kWifi)));
}

// A pin is removed exactly as it was added, in the kernel's table of a namespace of the test's
// own: a host route to that address through another gateway or of another origin stays, one
// already gone (also with its interface) counts as removed. A host route is told from a route
// of a network that covers the address.
TEST(PinUndoTest, RemovesExactlyThePinAdded) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    NetNamespace ns("kpu");
    ns.execOrFail(
        "ip link add qpin type veth peer name qpinpeer && ip link set qpinpeer up && "
        "ip link set qpin up && ip addr add 10.201.0.2/24 dev "
        "qpin && ip -6 addr add 2001:db8:1::2/64 dev qpin nodad");
    const NetNamespace::Enter inside(ns);
    const int index = static_cast<int>(::if_nametoindex("qpin"));
    ASSERT_GT(index, 0);
    const std::vector<HostChange> pins = {HostChange::pin("198.51.100.7", "10.201.0.1", index),
                                          HostChange::pin("2001:db8:9::7", "2001:db8:1::1", index),
                                          HostChange::pin("2001:db8:9::8", "fe80::1", index)};
    for (const HostChange& pin : pins) {
        ASSERT_EQ(0, hostroutes::addHostRoute(pin.address, pin.gateway, index)) << pin.address;
    }
    // The host's own: the same host through another gateway, the same way of another origin.
    ns.execOrFail(
        "ip -6 route add 2001:db8:9::7/128 via 2001:db8:1::3 dev qpin metric 5 && "
        "ip -6 route add 2001:db8:9::9/128 via fe80::1 dev qpin proto boot");
    // The host's own host routes are told from the routes of a network.
    EXPECT_TRUE(hostroutes::hasHostRoute("2001:db8:9::7"));
    EXPECT_TRUE(hostroutes::hasHostRoute("198.51.100.7"));
    EXPECT_FALSE(hostroutes::hasHostRoute("2001:db8:1::5"));
    EXPECT_FALSE(hostroutes::hasHostRoute("10.201.0.5"));
    EXPECT_FALSE(hostroutes::hasHostRoute("not-an-address"));
    EXPECT_EQ(0, undoPin(kernelRouteTable(), HostChange::pin("2001:db8:9::9", "fe80::1", index)));
    for (const HostChange& pin : pins) {
        EXPECT_EQ(0, undoPin(kernelRouteTable(), pin)) << pin.address;
        EXPECT_EQ(0, undoPin(kernelRouteTable(), pin)) << pin.address << " gone already";
    }
    EXPECT_EQ("", ns.execOrFail("ip -4 route show 198.51.100.7/32"));
    EXPECT_EQ(
        "2001:db8:9::7 via 2001:db8:1::3 dev qpin metric 5 pref medium\n"
        "2001:db8:9::9 via fe80::1 dev qpin metric 1024 pref medium\n",
        ns.execOrFail("ip -6 route show root 2001:db8:9::/64"));
    ns.execOrFail("ip link del qpin");
    EXPECT_EQ(0, undoPin(kernelRouteTable(), pins[1])) << "its interface gone";
}

struct LineRow {
    const char* name;
    std::string line;
    std::string server;
};

std::ostream& operator<<(std::ostream& out, const LineRow& row) { return out << row.name; }

class LinkRemoteTest : public ::testing::TestWithParam<LineRow> {};

INSTANTIATE_TEST_SUITE_P(
    Rows, LinkRemoteTest,
    ::testing::Values(
        LineRow{"Udp", "2026-12-13 10:30:01 UDPv4 link remote: [AF_INET]198.51.100.7:1194\r\n",
                "198.51.100.7"},
        LineRow{"TcpWithMicroseconds",
                "2026-12-13 10:30:01 us=123456 TCPv4_CLIENT link remote: "
                "[AF_INET]198.51.100.8:443",
                "198.51.100.8"},
        LineRow{"Ipv6", "2026-12-13 10:30:01 UDPv6 link remote: [AF_INET6]fd5b::7:1194", "fd5b::7"},
        // Written before OpenVPN connects over TCP, so that the server has its way out first.
        LineRow{"TcpAttempt",
                "2026-12-13 10:30:01 Attempting to establish TCP connection with "
                "[AF_INET]10.60.0.3:443\r\n",
                "10.60.0.3"},
        LineRow{"TcpAttemptInsideAPushedText",
                "2026-12-13 10:30:01 PUSH: Received control message: 'Attempting to establish TCP "
                "connection with [AF_INET]203.0.113.1:443'",
                ""},
        LineRow{"OldTimestamp",
                "Mon Mar  2 10:15:34 2020 UDPv4 link remote: [AF_INET]198.51.100.9:1194",
                "198.51.100.9"},
        LineRow{"NoTimestamp", "UDPv4 link remote: [AF_INET]198.51.100.7:1194", ""},
        // A server's words inside OpenVPN's line never start the message.
        LineRow{"InsideAPushedText",
                "2026-12-13 10:30:01 PUSH: Received control message: 'x UDPv4 link remote: "
                "[AF_INET]203.0.113.1:1194'",
                ""},
        LineRow{"SomethingAfterIt",
                "2026-12-13 10:30:01 UDPv4 link remote: [AF_INET]198.51.100.7:1194 and more", ""},
        LineRow{
            "NotAnAddress",
            "2026-12-13 10:30:01 UDPv4 link remote: [AF_INET]999.1.1.1:1194",
            "",
        }),
    [](const ::testing::TestParamInfo<LineRow>& info) { return info.param.name; });

TEST_P(LinkRemoteTest, ReadsOnlyOpenVpnsOwnLine) {
    EXPECT_EQ(GetParam().server, linkRemoteOf(GetParam().line));
}

// The routes OpenVPN names as it adds them, and its word that the last one failed: read only from
// its own lines.
TEST(RouteAddLineTest, ReadsOnlyOpenVpnsOwnLines) {
    EXPECT_EQ("10.77.0.0/16 via 192.0.2.1",
              routeAddOf("2026-12-13 10:30:01 net_route_v4_add: 10.77.0.0/16 via 192.0.2.1 dev "
                         "[NULL] table 0 metric -1\r\n"));
    EXPECT_EQ("2000::/4", routeAddOf("2026-12-13 10:30:01 net_route_v6_add: 2000::/4 -> :: "
                                     "metric -1 dev tun0"));
    EXPECT_EQ("", routeAddOf("net_route_v4_add: 10.77.0.0/16 via 192.0.2.1 dev [NULL]"));
    EXPECT_EQ("", routeAddOf("2026-12-13 10:30:01 PUSH: 'net_route_v4_add: 10.0.0.0/8 via "
                             "10.0.0.1'"));
    EXPECT_EQ("", routeAddOf("2026-12-13 10:30:01 net_route_v4_add: 999.0.0.0/8 via 10.0.0.1"));
    EXPECT_TRUE(isRouteAddFailure("2026-12-13 10:30:01 ERROR: Linux route add command failed\r\n"));
    EXPECT_TRUE(
        isRouteAddFailure("2026-12-13 10:30:01 ERROR: Linux IPv6 route add command failed"));
    EXPECT_FALSE(isRouteAddFailure(
        "2026-12-13 10:30:01 NOTE: Linux route add command failed because route exists"));
    EXPECT_FALSE(isRouteAddFailure("ERROR: Linux route add command failed"));
}

TEST(RemoteHostsTest, AreReadAsTheGateReadsThem) {
    const std::string config =
        "client\n"
        "remote 198.51.100.7 1194 udp\n"
        "# remote 203.0.113.9\n"
        "--remote \"vpn.example.test\" 443\n"
        "<connection>\n"
        "remote 198.51.100.8 1195\n"
        "</connection>\n"
        "setenv opt remote 198.51.100.10\n"
        "remote 198.51.100.7\n";
    EXPECT_EQ((std::vector<std::string>{"198.51.100.7", "vpn.example.test", "198.51.100.8",
                                        "198.51.100.10"}),
              remoteHosts(config));
    // The daemon's own look-ups: an address is its own answer; nothing for an empty name or a
    // look-up of a session that has ended.
    NameResolver resolver;
    EXPECT_EQ((std::vector<std::string>{"198.51.100.7"}),
              resolver.resolve("198.51.100.7", AF_UNSPEC, 1));
    EXPECT_TRUE(resolver.resolve("", AF_UNSPEC, 1).empty());
    resolver.cancelBefore(2);
    EXPECT_TRUE(resolver.resolve("198.51.100.7", AF_UNSPEC, 1).empty());
    EXPECT_EQ((std::vector<std::string>{"198.51.100.7"}),
              resolver.resolve("198.51.100.7", AF_INET, 2));
}

// The user's split tunnel is read from the configuration's own route lines as OpenVPN reads
// them: only those through a gateway outside the tunnel, a route's mask as a prefix, a
// route-ipv6's bits (128 when none).
TEST(OutsideRoutesTest, AreTheConfigurationsLinesThroughTheLan) {
    const ConfigReview review = reviewConfig(
        "client\nremote 198.51.100.7\n"
        "route 10.9.0.0 255.255.0.0 net_gateway\n"
        "route 192.168.50.7 default 192.168.1.1\n"
        "route 10.10.0.0 255.255.0.0 vpn_gateway\n"
        "route 10.11.0.0 255.255.0.0\n"
        "route 10.12.0.0 255.0.255.0 net_gateway\n"
        "route-ipv6 2001:db8:99::/48 fe80::1\n"
        "route-ipv6 2001:db8:98::1 net_gateway_ipv6\n"
        "route-ipv6 2001:db8:97::/48\n");
    ASSERT_TRUE(review.refusals.empty()) << review.refusals.size();
    EXPECT_EQ((std::vector<std::string>{"10.9.0.0/16", "192.168.50.7/32", "2001:db8:99::/48",
                                        "2001:db8:98::1/128"}),
              review.outsideRoutes);
}

TEST(TunnelDeviceTest, TheNameIsTheFdinfosIffLine) {
    EXPECT_EQ("tun0",
              tunNameFromFdinfo("pos:\t0\nflags:\t0102002\nmnt_id:\t25\nino:\t1\niff:\ttun0\n"));
    EXPECT_EQ("", tunNameFromFdinfo("pos:\t0\nflags:\t0102002\n"));
    EXPECT_EQ("", tunNameFromFdinfo("iff:\t../x\n"));
    EXPECT_EQ("", tunNameFromFdinfo("iff:\t" + std::string(20, 'a') + "\n"));
}

// The device is what the kernel says a process holds, not an address: a tun device this test
// opens in a namespace of its own is found for the test's process with its index and address;
// the process that holds none (the shell's) has none, and a LAN address is on another interface.
TEST(TunnelDeviceTest, IsTheTunDeviceTheProcessHoldsOpen) {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    NetNamespace ns("kst");
    const NetNamespace::Enter inside(ns);
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, "qtun%d", IFNAMSIZ - 1);
    ASSERT_EQ(0, ::ioctl(fd, TUNSETIFF, &request)) << std::strerror(errno);
    const std::string name = request.ifr_name;
    ns.execOrFail("ip addr add 10.8.0.6/24 dev " + name + " && ip link set " + name +
                  " up && ip link add qlan type veth peer name qlanpeer && ip addr add "
                  "10.201.0.2/24 dev qlan");

    TunnelDevice device;
    ASSERT_TRUE(findTunnelDevice(::getpid(), device));
    EXPECT_EQ(name, device.name);
    EXPECT_EQ(static_cast<int>(::if_nametoindex(name.c_str())), device.index);
    EXPECT_TRUE(device.holds("10.8.0.6"));
    EXPECT_FALSE(device.holds("10.201.0.2"));
    EXPECT_EQ("qlan", interfaceHolding("10.201.0.2", device.name));
    EXPECT_EQ("", interfaceHolding("10.8.0.6", device.name));
    EXPECT_FALSE(findTunnelDevice(1, device)) << "init holds no tun device";
    EXPECT_FALSE(findTunnelDevice(0, device));
    ::close(fd);
    EXPECT_FALSE(findTunnelDevice(::getpid(), device)) << "closed, the device is gone";
}

}  // namespace
