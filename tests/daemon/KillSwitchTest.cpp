// The kill switch's decisions on a routing table of the test's own, in milliseconds: which
// default routes it takes away (never one whose only way out is the tunnel device), that each is
// recorded before it goes, which host routes keep the VPN servers reachable and how they follow
// the network; how OpenVPN's output names the server in use, how a configuration names its
// servers, and how the tunnel device is read from the kernel's view of a process.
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
    EXPECT_TRUE(
        journal.contains(HostChange::route("203.0.113.4", "255.255.255.255", "10.201.0.1")));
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

// The network changes: a pin whose gateway's network went is made again through the new way,
// its old record forgotten; a pin that someone deleted comes back as it was.
TEST_F(KillSwitchTest, PinsFollowTheNetwork) {
    table.paths["198.51.100.7"] = {"10.201.0.1", kLan};
    table.paths["198.51.100.8"] = {"10.201.0.1", kLan};
    killSwitch.keepReachable({"198.51.100.7", "198.51.100.8"}, {}, true);
    ASSERT_EQ(2u, table.pinned.size());

    table.pinned.clear();
    table.paths["198.51.100.7"] = {"10.202.0.1", kWifi};
    killSwitch.followNetwork();
    EXPECT_EQ("10.202.0.1", table.pinned["198.51.100.7"].gateway);
    EXPECT_EQ(kWifi, table.pinned["198.51.100.7"].interfaceIndex);
    EXPECT_TRUE(
        journal.contains(HostChange::route("198.51.100.7", "255.255.255.255", "10.202.0.1")));
    EXPECT_FALSE(
        journal.contains(HostChange::route("198.51.100.7", "255.255.255.255", "10.201.0.1")));
    // Through the tunnel is not a way to move to: the pin is made again as it was.
    table.paths["198.51.100.8"] = {"10.8.0.5", kTunnel};
    killSwitch.setTunnel(kTunnel);
    killSwitch.followNetwork();
    EXPECT_EQ("10.201.0.1", table.pinned["198.51.100.8"].gateway);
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
