// The kill switch's decisions on a routing table of the test's own, in milliseconds: which routes
// of its own it adds (the pieces of the tunnel's broad routes, the unreachable pieces), that each
// is recorded before it goes in, which host routes keep the VPN servers reachable and how they
// follow the network; in a namespace's real table, that nothing outside the tunnel is reachable
// while it holds, whatever default appears; how OpenVPN's output names the server it tries and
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
#include "HostRestore.h"
#include "HostRoutes.h"
#include "KillSwitch.h"
#include "NameResolver.h"
#include "NetNamespace.h"
#include "Shell.h"
#include "TunnelDevice.h"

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

// The held routes the kill switch adds in the order added: the tunnel's pieces, then the
// unreachable ones of both families.
std::vector<std::string> heldFor(const std::vector<std::string>& tunnelRoutes) {
    std::vector<std::string> held;
    for (const std::string& route : tunnelRoutes) {
        for (const std::string& piece : hostroutes::piecesOf(route)) {
            held.push_back(piece);
        }
    }
    for (const int family : {AF_INET, AF_INET6}) {
        for (unsigned piece = 0; piece < hostroutes::kPieceCount; ++piece) {
            held.push_back(hostroutes::blockRouteText(family, piece));
        }
    }
    return held;
}

struct HoldRow {
    const char* name;
    std::vector<DefaultRoute> routes;  // the table's broad routes
    int tunnel;
    std::vector<std::size_t> piecesOf;  // the routes (by position) that get the tunnel's pieces
};

std::ostream& operator<<(std::ostream& out, const HoldRow& row) { return out << row.name; }

class HoldTest : public KillSwitchTest, public ::testing::WithParamInterface<HoldRow> {};

INSTANTIATE_TEST_SUITE_P(
    Rows, HoldTest,
    ::testing::Values(
        HoldRow{"NoTunnelKnown", {defaultRoute({kLan}, 100), defaultRoute({kWifi}, 600)}, 0, {}},
        HoldRow{"TheTunnelsWholeDefault",
                {defaultRoute({kLan}, 100), defaultRoute({kTunnel}, 0)},
                kTunnel,
                {1}},
        HoldRow{"Def1Halves",
                {defaultRoute({kLan}, 100), splitRoute("0.0.0.0", 1, kTunnel, 0),
                 splitRoute("128.0.0.0", 1, kTunnel, 0)},
                kTunnel,
                {1, 2}},
        HoldRow{"Ipv6ThroughTheTunnel",
                {defaultRoute6("fe80::1", kLan, 1024), splitRoute("2000::", 3, kTunnel, 1024)},
                kTunnel,
                {1}},
        HoldRow{"MultipathWithAHopOutside", {defaultRoute({kTunnel, kLan}, 0)}, kTunnel, {}},
        HoldRow{
            "MultipathOnlyThroughTheTunnel", {defaultRoute({kTunnel, kTunnel}, 0)}, kTunnel, {0}},
        // The server pushed the LAN's own address: the LAN is still not the tunnel.
        HoldRow{"OnlyTheLearntDeviceCounts",
                {defaultRoute({kLan}, 0), defaultRoute({kTunnel}, 0)},
                kTunnel,
                {1}}),
    [](const ::testing::TestParamInfo<HoldRow>& info) { return info.param.name; });

// The host's routes stay as they are; the kill switch adds its own, each recorded first: the
// pieces of the routes that leave only through the tunnel before the unreachable pieces, so that
// the tunnel carries on at every moment.
TEST_P(HoldTest, AddsItsOwnRoutesAndLeavesTheHosts) {
    const HoldRow& row = GetParam();
    table.table = row.routes;
    killSwitch.setTunnel(row.tunnel);
    EXPECT_TRUE(killSwitch.hold());
    std::vector<std::string> tunnelRoutes;
    for (const std::size_t at : row.piecesOf) {
        tunnelRoutes.push_back(row.routes[at].text);
    }
    const std::vector<std::string> expected = heldFor(tunnelRoutes);
    EXPECT_EQ(expected, table.held);
    EXPECT_EQ(row.routes.size(), table.table.size()) << "the host's routes stay";
    EXPECT_EQ(expected.size(), journal.changes().size());
    EXPECT_TRUE(notices.empty()) << ::testing::PrintToString(notices);
    // Holding again adds nothing new and records nothing twice.
    table.operations.clear();
    EXPECT_TRUE(killSwitch.hold());
    EXPECT_EQ(expected, table.held);
    EXPECT_EQ(expected.size(), journal.changes().size());
}

// A reconnect makes the tunnel device anew with another index: its broad routes get pieces, the
// pieces of the old device are removed and forgotten.
TEST_F(KillSwitchTest, FollowsTheTunnelAcrossAReconnect) {
    table.table = {defaultRoute({kLan}, 100), defaultRoute({kTunnel}, 0)};
    killSwitch.setTunnel(kTunnel);
    ASSERT_TRUE(killSwitch.hold());
    const int renewed = 9;
    table.table = {defaultRoute({kLan}, 100), defaultRoute({renewed}, 0)};
    killSwitch.setTunnel(renewed);
    ASSERT_TRUE(killSwitch.hold());
    const std::vector<std::string> expected = heldFor({table.table[1].text});
    std::vector<std::string> sorted = table.held;
    std::vector<std::string> wanted = expected;
    std::sort(sorted.begin(), sorted.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(wanted, sorted);
    EXPECT_EQ(expected.size(), journal.changes().size());
    for (const std::string& piece : hostroutes::piecesOf(defaultRoute({kTunnel}, 0).text)) {
        EXPECT_FALSE(journal.contains(HostChange::heldRoute(piece)));
    }
}

TEST_F(KillSwitchTest, NothingIsAddedWhatCannotBeRecordedOrRead) {
    table.table = {defaultRoute({kLan}, 100), defaultRoute({kWifi}, 600)};
    table.readable = false;
    EXPECT_FALSE(killSwitch.hold());
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ("Kill switch not engaged: the routing table could not be read", notices[0]);

    table.readable = true;
    // A directory where the journal's file goes: no record can be written.
    ASSERT_EQ(0, ::mkdir(dir.file("host-changes").c_str(), 0700));
    writeFile(dir.file("host-changes") + "/in-the-way", "");
    EXPECT_FALSE(killSwitch.hold());
    EXPECT_TRUE(table.held.empty());
    EXPECT_EQ(2u, table.table.size());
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
    EXPECT_TRUE(table.pinned.empty()) << "planned, placed when it holds";
    ASSERT_TRUE(killSwitch.hold());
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
    ASSERT_TRUE(killSwitch.hold());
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
                      " leaves outside the tunnel: removed, the kill switch holds",
                  notices[0]);
    }
}

// OpenVPN's output reports the routes it added later than its connected state: the table tells
// them (made by a program, since the connection was prepared, outside the tunnel through a
// gateway) from the host's own and the network's.
TEST_F(KillSwitchTest, TheTableTellsWhatTheServerPushedBeforeOpenVpnSaysSo) {
    table.table = {defaultRoute({kLan}, 100, "10.61.1.1")};
    const DefaultRoute hosts = splitRoute("10.50.0.0", 16, kLan, 0, "10.61.1.2");
    table.others = {{"10.50.0.0", hosts}};
    killSwitch.setTunnel(kTunnel);
    table.paths["198.51.100.7"] = {"10.61.1.1", kLan};
    killSwitch.keepReachable({"198.51.100.7"}, {}, true);
    killSwitch.knowTable();
    DefaultRoute networks = splitRoute("10.62.0.0", 16, kLan, 0, "10.61.1.1");
    networks.text.replace(10, 2, "10");  // protocol dhcp: the network's own
    const std::vector<std::pair<std::string, DefaultRoute>> added = {
        {"192.0.0.0", splitRoute("192.0.0.0", 4, kLan, 0, "10.61.1.1")},
        {"10.9.0.0", splitRoute("10.9.0.0", 16, kTunnel, 0, "10.8.0.5")},
        {"10.77.0.0", splitRoute("10.77.0.0", 16, kLan, 0, "10.61.1.1")},
        {"10.62.0.0", networks},
        {"0.0.0.0", splitRoute("0.0.0.0", 1, kLan, 0, "10.61.1.1")}};
    table.others.insert(table.others.end(), added.begin(), added.end());
    killSwitch.dropUnknownOutside({{"10.77.0.0", "255.255.0.0", "net_gateway"}});
    std::vector<std::string> left;
    for (const auto& other : table.others) {
        left.push_back(other.first);
    }
    // The host's own, the tunnel's, the user's line, the network's, and one outranked already.
    EXPECT_EQ(
        (std::vector<std::string>{"10.50.0.0", "10.9.0.0", "10.77.0.0", "10.62.0.0", "0.0.0.0"}),
        left);
    EXPECT_EQ((std::vector<std::string>{"The server's route to 192.0.0.0/4 via 10.61.1.1 leaves "
                                        "outside the tunnel: removed, the kill switch holds"}),
              notices);
}

// A server on the host's own link needs no pin while it is there; once a roam takes the host off
// that link it is pinned through the new network's default, so that OpenVPN still reaches it.
// A default of a link without carrier is no way out, nor one of a higher metric.
TEST_F(KillSwitchTest, AServerOnTheLinkIsPinnedOnceTheHostLeavesTheLink) {
    table.table = {defaultRoute({kLan}, 100, "10.61.1.1")};
    table.paths["10.61.1.1"] = {"", kLan};
    killSwitch.setTunnel(kTunnel);
    killSwitch.keepReachable({"10.61.1.1"}, {}, true);
    ASSERT_TRUE(killSwitch.hold());
    EXPECT_TRUE(table.pinned.empty());

    DefaultRoute wired = defaultRoute({kLan}, 100, "10.61.1.1");
    wired.linkDown = true;
    table.table = {wired, defaultRoute({kWifi}, 700, "10.62.0.1"),
                   defaultRoute({kWifi}, 600, "10.62.0.254")};
    table.paths.erase("10.61.1.1");
    ASSERT_TRUE(killSwitch.hold());
    EXPECT_EQ((RoutePath{"10.62.0.254", kWifi}), table.pinned["10.61.1.1"]);
    EXPECT_TRUE(journal.contains(HostChange::pin("10.61.1.1", "10.62.0.254", kWifi)));
}

struct KernelHoldRow {
    const char* name;
    const char* tunnelRoutes;  // `ip` commands that give the tunnel device "ktun" its routes
    bool ipv4ThroughTunnel;    // an IPv4 address off the link goes into the tunnel
    bool ipv6ThroughTunnel;    // the same of an IPv6 address
};

std::ostream& operator<<(std::ostream& out, const KernelHoldRow& row) { return out << row.name; }

class KernelHoldTest : public ::testing::TestWithParam<KernelHoldRow> {};

INSTANTIATE_TEST_SUITE_P(
    Forms, KernelHoldTest,
    ::testing::Values(
        KernelHoldRow{"Def1",
                      "ip route add 0.0.0.0/1 dev ktun && ip route add 128.0.0.0/1 dev ktun", true,
                      false},
        // Plain redirect-gateway: OpenVPN's whole default replaces the host's.
        KernelHoldRow{"WholeDefault",
                      "ip route del default && ip route add default dev ktun metric 0", true,
                      false},
        KernelHoldRow{"Ipv6Redirect",
                      "ip -6 route add 2000::/3 dev ktun && ip -6 route add fc00::/7 dev ktun",
                      false, true},
        KernelHoldRow{"Ipv6WholeDefault", "ip -6 route add ::/0 dev ktun metric 2048", false, true},
        // Only the server's networks through the tunnel: everything else is unreachable.
        KernelHoldRow{"NoRedirect", "ip route add 10.9.0.0/16 dev ktun", false, false}),
    [](const ::testing::TestParamInfo<KernelHoldRow>& info) { return info.param.name; });

// In a namespace's real table with a laptop's DHCP defaults of both families: while the kill
// switch holds, an address outside the tunnel is reached through the tunnel or not at all, also
// after a new network's default of a lower metric appears (nothing to race: the kill switch's
// routes were there first); the host's own routes are never touched, and putting back leaves the
// table exactly as it was.
TEST_P(KernelHoldTest, NothingOutsideTheTunnelIsReachable) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    const KernelHoldRow& row = GetParam();
    NetNamespace ns("khold");
    ns.execOrFail(
        "ip link add klan type veth peer name klanpeer && ip link set klanpeer up && "
        "ip link set klan up && ip addr add 10.61.1.50/24 dev klan && "
        "ip -6 addr add 2001:db8:61::50/64 dev klan nodad && "
        "ip route add default via 10.61.1.1 dev klan proto dhcp src 10.61.1.50 metric 100 && "
        "ip -6 route add default via 2001:db8:61::1 dev klan proto ra metric 1024 && "
        "ip link add ktun type veth peer name ktunpeer && ip link set ktunpeer up && "
        "ip link set ktun up && "
        "ip addr add 10.8.0.6/24 dev ktun && ip -6 addr add fd8e:8::1000/64 dev ktun nodad");
    ns.execOrFail(row.tunnelRoutes);
    const std::string table = "ip route show table all; ip -6 route show table all";
    const std::string before = ns.execOrFail(table);
    const auto way = [&](const std::string& address) {
        std::string answer;
        ns.exec("ip route get " + address + " 2>&1", &answer);
        if (answer.find("dev ktun") != std::string::npos) return std::string("tunnel");
        if (answer.find("unreachable") != std::string::npos ||
            answer.find("No route to host") != std::string::npos) {
            return std::string("none");
        }
        return "outside: " + answer;
    };
    const std::string ipv4 = row.ipv4ThroughTunnel ? "tunnel" : "none";
    const std::string ipv6 = row.ipv6ThroughTunnel ? "tunnel" : "none";

    TempDir dir{"khold"};
    HostJournal journal(dir.path());
    std::vector<std::string> notices;
    {
        const NetNamespace::Enter inside(ns);
        KillSwitch killSwitch(kernelRouteTable(), journal,
                              [&](const std::string& text) { notices.push_back(text); });
        killSwitch.setTunnel(static_cast<int>(::if_nametoindex("ktun")));
        ASSERT_TRUE(killSwitch.hold());
    }
    EXPECT_TRUE(notices.empty()) << ::testing::PrintToString(notices);
    SCOPED_TRACE(ns.execOrFail(table));
    for (const char* address : {"198.18.77.1", "1.1.1.1", "239.1.1.1", "255.255.255.254"}) {
        EXPECT_EQ(ipv4, way(address)) << address;
    }
    EXPECT_EQ(ipv6, way("2001:db8:77::1"));
    EXPECT_EQ(ipv6, way("fd00:77::1"));
    // The link and the tunnel's own networks stay reachable.
    EXPECT_NE(std::string::npos, ns.execOrFail("ip route get 10.61.1.1").find("dev klan"));
    EXPECT_NE(std::string::npos, ns.execOrFail("ip -6 route get fe80::1 oif klan").find("klan"));
    EXPECT_EQ("tunnel", way("10.8.0.1"));

    // A new network's default, of a lower metric than any: it opens nothing.
    ns.execOrFail(
        "ip route add default via 10.61.1.254 dev klan proto dhcp metric 1 && "
        "ip -6 route add default via 2001:db8:61::254 dev klan proto ra metric 1");
    EXPECT_EQ(ipv4, way("198.18.77.1"));
    EXPECT_EQ(ipv6, way("2001:db8:77::1"));
    ns.execOrFail(
        "ip route del default via 10.61.1.254 dev klan metric 1 && "
        "ip -6 route del default via 2001:db8:61::254 dev klan metric 1");

    {
        // Nothing outside the routing table was changed.
        class NoSettings : public HostSettings {
            bool putBackDefaultRoute(const std::string&, long long, long long) override {
                return false;
            }
            bool setDns(const std::string&, const std::string&) override { return false; }
            bool removeRoute(const std::string&, const std::string&, const std::string&) override {
                return false;
            }
            bool removeMirror(const std::string&) override { return false; }
            bool addRoute(const std::string&, const std::string&, const std::string&, long long,
                          long long) override {
                return false;
            }
        } settings;
        const NetNamespace::Enter inside(ns);
        HostRestore(kernelRouteTable(), settings, journal, [](const std::string&) {
        }).retryPending();
    }
    EXPECT_EQ(before, ns.execOrFail(table));
    EXPECT_TRUE(journal.changes().empty());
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
