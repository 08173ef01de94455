// The kill switch's decisions on a routing table of the test's own, in milliseconds: which
// default routes it takes away (never one whose only way out is the tunnel device), that each is
// recorded before it goes, which host routes keep the VPN servers reachable and how they follow
// the network; how OpenVPN's output names the server in use, how a configuration names its
// servers, and how the tunnel device is read from the kernel's view of a process.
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
#include "HostRoutes.h"
#include "KillSwitch.h"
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

struct SweepRow {
    const char* name;
    std::vector<std::vector<int>> routes;  // the interfaces of each default
    int tunnel;
    std::vector<std::set<int>> left;  // the interfaces of each default left
};

std::ostream& operator<<(std::ostream& out, const SweepRow& row) { return out << row.name; }

class SweepTest : public KillSwitchTest, public ::testing::WithParamInterface<SweepRow> {};

INSTANTIATE_TEST_SUITE_P(
    Rows, SweepTest,
    ::testing::Values(
        SweepRow{"NoTunnelKnownTakesEveryDefault", {{kLan}, {kWifi}}, 0, {}},
        SweepRow{"TheTunnelsOwnDefaultStays", {{kLan}, {kTunnel}, {kWifi}}, kTunnel, {{kTunnel}}},
        SweepRow{"MultipathWithAHopOutsideGoes", {{kTunnel, kLan}}, kTunnel, {}},
        SweepRow{"MultipathOnlyThroughTheTunnelStays", {{kTunnel, kTunnel}}, kTunnel, {{kTunnel}}},
        // The server pushed the LAN's own address: the LAN is still not the tunnel.
        SweepRow{"OnlyTheLearntDeviceCounts", {{kLan}, {kTunnel}}, kTunnel, {{kTunnel}}}),
    [](const ::testing::TestParamInfo<SweepRow>& info) { return info.param.name; });

TEST_P(SweepTest, RemovesEveryDefaultOutsideTheTunnel) {
    unsigned metric = 100;
    for (const std::vector<int>& interfaces : GetParam().routes) {
        table.table.push_back(defaultRoute(interfaces, metric++));
    }
    killSwitch.setTunnel(GetParam().tunnel);
    EXPECT_TRUE(killSwitch.sweep());
    EXPECT_EQ(GetParam().left, table.interfacesLeft());
    EXPECT_EQ(GetParam().routes.size() - GetParam().left.size(), journal.changes().size());
    EXPECT_TRUE(notices.empty()) << ::testing::PrintToString(notices);
}

// A reconnect makes the tunnel device anew with another index: once learnt again, the new
// device's default stays and the old index protects nothing.
TEST_F(KillSwitchTest, FollowsTheTunnelAcrossAReconnect) {
    table.table = {defaultRoute({kLan}, 100), defaultRoute({kTunnel}, 0)};
    killSwitch.setTunnel(kTunnel);
    ASSERT_TRUE(killSwitch.sweep());
    const int renewed = 9;
    table.table.push_back(defaultRoute({renewed}, 0));
    table.table.push_back(defaultRoute({kWifi}, 600));
    killSwitch.setTunnel(renewed);
    ASSERT_TRUE(killSwitch.sweep());
    EXPECT_EQ((std::vector<std::set<int>>{{renewed}}), table.interfacesLeft());
    // Each route recorded once, the second sweep counted after the first.
    ASSERT_EQ(3u, journal.changes().size());
    EXPECT_EQ(0, journal.changes()[0].number);
    EXPECT_EQ(1, journal.changes()[2].number);
}

TEST_F(KillSwitchTest, NothingIsRemovedWhatCannotBeRecordedOrRead) {
    table.table = {defaultRoute({kLan}, 100), defaultRoute({kWifi}, 600)};
    table.readable = false;
    EXPECT_FALSE(killSwitch.sweep());
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ("Kill switch not engaged: the routing table could not be read", notices[0]);

    table.readable = true;
    // A directory where the journal's file goes: no record can be written.
    ASSERT_EQ(0, ::mkdir(dir.file("host-changes").c_str(), 0700));
    writeFile(dir.file("host-changes") + "/in-the-way", "");
    EXPECT_FALSE(killSwitch.sweep());
    EXPECT_EQ(2u, table.table.size());
    EXPECT_TRUE(journal.changes().empty());
    ASSERT_EQ(2u, notices.size());
    EXPECT_NE(std::string::npos,
              notices[1].find("could not be recorded, so they are left in place"))
        << notices[1];
}

// The servers stay reachable: pinned through the way the kernel takes to them before the first
// default goes; through the tunnel is no way (another server's way is taken), on the link no pin
// is needed, and a server that turns up later while the defaults are gone takes a pin's way.
TEST_F(KillSwitchTest, PinsTheServersBeforeTheDefaultsGo) {
    table.table = {defaultRoute({kLan}, 100)};
    table.paths["198.51.100.7"] = {"10.201.0.1", kLan};
    table.paths["198.51.100.8"] = {"10.8.0.5", kTunnel};
    table.paths["10.201.0.9"] = {"", kLan};
    killSwitch.setTunnel(kTunnel);
    killSwitch.keepReachable({"198.51.100.7", "198.51.100.8", "10.201.0.9", "not-an-address"}, {},
                             false);
    EXPECT_TRUE(table.pinned.empty()) << "planned, placed by the sweep";
    ASSERT_TRUE(killSwitch.sweep());
    EXPECT_EQ((std::vector<std::string>{"pin 198.51.100.7 via 10.201.0.1",
                                        "pin 198.51.100.8 via 10.201.0.1", "remove"}),
              table.operations);

    // OpenVPN moves to a server the configuration named only by a name resolved elsewhere.
    killSwitch.keepReachable({"203.0.113.4"}, {}, true);
    EXPECT_EQ(1u, table.pinned.count("203.0.113.4"));
    EXPECT_TRUE(journal.contains(HostChange::pin("203.0.113.4", "10.201.0.1", kLan)));
    // No second pin for a known server.
    killSwitch.keepReachable({"198.51.100.7"}, {}, true);
    EXPECT_EQ(3u, killSwitch.pins().size());
}

// The first pin of a session that starts while the defaults are gone takes the default route
// remembered at connect.
TEST_F(KillSwitchTest, PinsThroughTheRememberedDefaultWhenNoneIsLeft) {
    killSwitch.keepReachable({"198.51.100.7"}, {"10.201.0.1", kLan}, true);
    ASSERT_EQ(1u, table.pinned.count("198.51.100.7"));
    EXPECT_EQ("10.201.0.1", table.pinned["198.51.100.7"].gateway);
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
// link-local gateway of the interface the kernel names): through the tunnel is no way (the way
// of the other IPv6 server is taken, never an IPv4 one), on the link no pin is needed, and one
// server named by different texts is one pin.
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
    ASSERT_TRUE(killSwitch.sweep());
    EXPECT_EQ(
        (std::vector<std::string>{"pin 198.51.100.7 via 10.201.0.1", "pin 2001:db8::7 via fe80::1",
                                  "pin 2001:db8::8 via fe80::1", "remove", "remove"}),
        table.operations);
    EXPECT_TRUE(table.table.empty());
    for (const char* server : {"2001:db8::7", "2001:db8::8"}) {
        EXPECT_TRUE(journal.contains(HostChange::pin(server, "fe80::1", kLan))) << server;
        EXPECT_EQ(kLan, table.pinned[server].interfaceIndex) << server;
    }
    EXPECT_EQ(3u, killSwitch.pins().size());
    EXPECT_TRUE(notices.empty()) << ::testing::PrintToString(notices);
}

// A server of a family no pin has yet, that turns up while the defaults are gone (OpenVPN moves
// to it, the kernel has no way to it), takes the way of that family's newest default route the
// kill switch took away; the IPv4 way the caller remembers is no way for IPv6.
TEST_F(KillSwitchTest, PinsThroughTheRemovedDefaultOfItsFamily) {
    table.table = {defaultRoute({kLan}, 100), defaultRoute6("fe80::1", kLan, 1024)};
    ASSERT_TRUE(killSwitch.sweep());
    table.table = {defaultRoute6("fe80::2", kWifi, 600)};
    ASSERT_TRUE(killSwitch.sweep(true));
    ASSERT_TRUE(table.table.empty());
    killSwitch.keepReachable({"2001:db8::7", "198.51.100.7"}, {"10.201.0.1", kLan}, true);
    EXPECT_EQ("fe80::2", table.pinned["2001:db8::7"].gateway);
    EXPECT_EQ(kWifi, table.pinned["2001:db8::7"].interfaceIndex);
    EXPECT_TRUE(journal.contains(HostChange::pin("2001:db8::7", "fe80::2", kWifi)));
    EXPECT_EQ("10.201.0.1", table.pinned["198.51.100.7"].gateway);
    // None of the family recorded: no way, no pin.
    KillSwitch fresh(table, journal, [](const std::string&) {});
    journal.removeAll(journal.changes());
    table.pinned.clear();
    fresh.keepReachable({"2001:db8::9"}, {"10.201.0.1", kLan}, true);
    EXPECT_TRUE(fresh.pins().empty());
    EXPECT_TRUE(table.pinned.empty());
}

struct FollowRow {
    const char* name;
    std::string server;
    std::string other;
    RoutePath first;
    RoutePath moved;
    RoutePath tunnel;
};

std::ostream& operator<<(std::ostream& out, const FollowRow& row) { return out << row.name; }

class FollowTest : public KillSwitchTest, public ::testing::WithParamInterface<FollowRow> {};

INSTANTIATE_TEST_SUITE_P(Rows, FollowTest,
                         ::testing::Values(FollowRow{"Ipv4",
                                                     "198.51.100.7",
                                                     "198.51.100.8",
                                                     {"10.201.0.1", kLan},
                                                     {"10.202.0.1", kWifi},
                                                     {"10.8.0.5", kTunnel}},
                                           FollowRow{"Ipv6",
                                                     "2001:db8::7",
                                                     "2001:db8::8",
                                                     {"fe80::1", kLan},
                                                     {"fe80::1", kWifi},
                                                     {"fd00:8::1", kTunnel}}),
                         [](const ::testing::TestParamInfo<FollowRow>& info) {
                             return info.param.name;
                         });

// The network changes: a pin whose gateway's network went is made again through the new way,
// its old record forgotten; a pin that someone deleted comes back as it was.
TEST_P(FollowTest, PinsFollowTheNetwork) {
    const FollowRow& row = GetParam();
    table.paths[row.server] = row.first;
    table.paths[row.other] = row.first;
    killSwitch.keepReachable({row.server, row.other}, {}, true);
    ASSERT_EQ(2u, table.pinned.size());
    const HostChange before =
        HostChange::pin(row.server, row.first.gateway, row.first.interfaceIndex);
    ASSERT_TRUE(journal.contains(before));

    table.pinned.clear();
    table.paths[row.server] = row.moved;
    killSwitch.followNetwork();
    EXPECT_EQ(row.moved.gateway, table.pinned[row.server].gateway);
    EXPECT_EQ(row.moved.interfaceIndex, table.pinned[row.server].interfaceIndex);
    EXPECT_TRUE(
        journal.contains(HostChange::pin(row.server, row.moved.gateway, row.moved.interfaceIndex)));
    EXPECT_FALSE(journal.contains(before));
    // Through the tunnel is not a way to move to: the pin is made again as it was.
    table.paths[row.other] = row.tunnel;
    killSwitch.setTunnel(kTunnel);
    killSwitch.followNetwork();
    EXPECT_EQ(row.first.gateway, table.pinned[row.other].gateway);
    EXPECT_EQ(row.first.interfaceIndex, table.pinned[row.other].interfaceIndex);
    EXPECT_EQ(2u, journal.changes().size());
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
    EXPECT_EQ((std::vector<std::string>{"198.51.100.7"}), addressesOf("198.51.100.7"));
    EXPECT_TRUE(addressesOf("").empty());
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
