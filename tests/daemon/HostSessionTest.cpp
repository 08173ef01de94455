// The session's host steps on a host of the test's own, in milliseconds: when the kill switch
// holds and how that hold follows a roam and a reconnect with a new tunnel device, what OpenVPN's
// end leaves blocked or puts back, in which order the stop puts the host back, and a change that
// could not be put back left pending and retried at a network change. The whole-daemon session
// tests prove the same on real routes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "FakeRouteTable.h"
#include "Shell.h"
#include "host/FilterRules.h"
#include "host/HostJournal.h"
#include "host/HostRoutes.h"
#include "host/HostSession.h"
#include "host/PacketFilter.h"
#include "host/SocketMark.h"
#include "host/TunnelDevice.h"

using namespace testsupport;

namespace {

const int kLan = 2;
const int kWifi = 3;
const int kTunnel = 7;
const int kRenewed = 9;
const long long kOpenVpn = 4242;
const char* const kServer = "198.51.100.7";
const char* const kLanGateway = "10.201.0.1";
const char* const kLanDns = "10.201.0.10";

// OpenVPN's redirect-gateway def1 halves through the tunnel's gateway on device `index`.
std::vector<DefaultRoute> tunnelRoutes(int index) {
    return {splitRoute("0.0.0.0", 1, index, 0, "10.8.0.1"),
            splitRoute("128.0.0.0", 1, index, 0, "10.8.0.1")};
}

class HostSessionTest : public ::testing::Test {
protected:
    HostSessionTest()
        : journal(dir.path()),
          table(journal),
          settings(table.operations),
          library(table.operations),
          host(
              table, settings, library, journal,
              [this](const std::string& script) {
                  table.operations.push_back("filter");
                  scripts.push_back(script);
                  return std::string();
              },
              [this](std::vector<filterrules::HostAddress>& found) {
                  found = addresses;
                  return true;
              },
              HostOptions{killSwitch, obfsProxy, forceDns},
              [] { return filterrules::ServerPort{}; },
              [this](long long pid, TunnelDevice& found) {
                  if (pid != kOpenVpn || device.index == 0) {
                      return false;
                  }
                  found = device;
                  return true;
              },
              [](const std::string&) {}) {
        table.table = {defaultRoute({kLan}, 100, kLanGateway)};
        table.paths[kServer] = {kLanGateway, kLan};
        library.adapters[kLan] = {"eth0", false, kLanDns};
        addresses = {{kLan, AF_INET, "10.201.0.50", 24, false}};
    }

    // A session's connection comes up through the tunnel device tun0, with the server given as
    // an address in the configuration.
    void connect(bool withKillSwitch) {
        killSwitch = withKillSwitch;
        host.configure({kServer}, {}, {});
        host.setOpenVpnProcess(kOpenVpn);
        host.prepare({});
        device.name = "tun0";
        device.index = kTunnel;
        for (const DefaultRoute& route : tunnelRoutes(kTunnel)) {
            table.table.push_back(route);
        }
        // The tunnel's gateway, reached through the tunnel device.
        table.links["10.8.0.5"] = kTunnel;
        host.tunnelAssigned("10.8.0.2");
    }

    // The packet filter's script for the tunnel device `tunnel` and the host's addresses now.
    std::string filterFor(int tunnel) const {
        filterrules::FilterInput input;
        input.tunnels = {tunnel};
        input.addresses = addresses;
        input.mark = kKillSwitchMark;
        return filterrules::holdScript(filterrules::rulesFor(input));
    }

    std::size_t count(const std::string& operation) const {
        return static_cast<std::size_t>(
            std::count(table.operations.begin(), table.operations.end(), operation));
    }
    std::size_t position(const std::string& operation) const {
        return static_cast<std::size_t>(
            std::find(table.operations.begin(), table.operations.end(), operation) -
            table.operations.begin());
    }
    bool told(const std::string& line) {
        const std::vector<std::string> lines = host.takeNotices();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    TempDir dir{"hostsession"};
    HostJournal journal;
    FakeRouteTable table;
    FakeSettings settings;
    FakeLibrary library;
    std::atomic<bool> killSwitch{false};
    std::atomic<bool> obfsProxy{false};
    std::atomic<bool> forceDns{false};
    std::vector<filterrules::HostAddress> addresses;
    TunnelDevice device;
    std::vector<std::string> scripts;
    HostSession host;
};

struct KillSwitchRow {
    const char* name;
    bool killSwitch;
};

std::ostream& operator<<(std::ostream& out, const KillSwitchRow& row) { return out << row.name; }

class HostSessionKillSwitchTest : public HostSessionTest,
                                  public ::testing::WithParamInterface<KillSwitchRow> {};

INSTANTIATE_TEST_SUITE_P(Rows, HostSessionKillSwitchTest,
                         ::testing::Values(KillSwitchRow{"KillSwitchOn", true},
                                           KillSwitchRow{"KillSwitchOff", false}),
                         [](const ::testing::TestParamInfo<KillSwitchRow>& info) {
                             return std::string(info.param.name);
                         });

// The host moves to another network while the kill switch holds: the pin to the server moves to
// the new network's way out (the old one removed first) and the packet filter is made again for
// the new link; without the kill switch a network change touches neither.
TEST_P(HostSessionKillSwitchTest, ARoamMovesTheHoldWithTheNetwork) {
    const bool holds = GetParam().killSwitch;
    connect(holds);
    EXPECT_EQ(holds ? 1u : 0u, scripts.size());
    EXPECT_EQ(holds, journal.contains(HostChange::pin(kServer, kLanGateway, kLan)));

    // The laptop leaves the wired network for the café's Wi-Fi.
    table.table = {defaultRoute({kWifi}, 600, "10.62.0.1")};
    for (const DefaultRoute& route : tunnelRoutes(kTunnel)) {
        table.table.push_back(route);
    }
    table.gone = {kLan};
    addresses = {{kWifi, AF_INET, "10.62.0.50", 24, false}};
    table.operations.clear();
    host.networkChanged();

    EXPECT_EQ(holds, journal.contains(HostChange::pin(kServer, "10.62.0.1", kWifi)));
    EXPECT_FALSE(journal.contains(HostChange::pin(kServer, kLanGateway, kLan)));
    EXPECT_EQ(holds ? 2u : 0u, scripts.size());
    if (holds) {
        EXPECT_EQ((RoutePath{"10.62.0.1", kWifi}), table.pinned[kServer]);
        EXPECT_LT(position(std::string("unpin ") + kServer + " via " + kLanGateway),
                  position(std::string("pin ") + kServer + " via 10.62.0.1"))
            << ::testing::PrintToString(table.operations);
        EXPECT_EQ(filterFor(kTunnel), scripts.back());
    } else {
        EXPECT_TRUE(table.pinned.empty());
    }
    // The same tunnel device: its mirror is left as it is.
    EXPECT_EQ(0u, count("remove mirror tun0"));
    EXPECT_EQ(0u, count("mirror tun0"));
}

struct ReconnectRow {
    const char* name;
    bool networkChangeFirst;  // the host's network events come before the engine's
};

std::ostream& operator<<(std::ostream& out, const ReconnectRow& row) { return out << row.name; }

class HostSessionReconnectTest : public HostSessionTest,
                                 public ::testing::WithParamInterface<ReconnectRow> {};

INSTANTIATE_TEST_SUITE_P(Rows, HostSessionReconnectTest,
                         ::testing::Values(ReconnectRow{"EngineEventOnly", false},
                                           ReconnectRow{"NetworkChangeFirst", true}),
                         [](const ::testing::TestParamInfo<ReconnectRow>& info) {
                             return std::string(info.param.name);
                         });

// OpenVPN reconnects through a new tunnel device with another index while the kill switch holds:
// the old device's mirror goes before the new one's is made, and the one tunnel index is the new
// device's everywhere: the kill switch's held routes, the packet filter and the route requests.
TEST_P(HostSessionReconnectTest, ANewTunnelDeviceIsTheTunnelEverywhere) {
    connect(true);
    ASSERT_EQ(1u, count("mirror tun0"));
    ASSERT_FALSE(table.held.empty());

    device.name = "tun1";
    device.index = kRenewed;
    table.table = {defaultRoute({kLan}, 100, kLanGateway)};
    for (const DefaultRoute& route : tunnelRoutes(kRenewed)) {
        table.table.push_back(route);
    }
    table.links["10.8.0.5"] = kRenewed;
    table.operations.clear();
    if (GetParam().networkChangeFirst) {
        host.networkChanged();
    }
    host.tunnelAssigned("10.8.0.6");

    ASSERT_LT(position("remove mirror tun0"), table.operations.size())
        << ::testing::PrintToString(table.operations);
    EXPECT_LT(position("remove mirror tun0"), position("mirror tun1"));
    EXPECT_EQ(1u, count("remove mirror tun0"));
    EXPECT_TRUE(journal.contains(HostChange::mirror("tun1")));
    EXPECT_FALSE(journal.contains(HostChange::mirror("tun0")));
    ASSERT_FALSE(table.held.empty());
    for (const std::string& held : table.held) {
        EXPECT_EQ(std::vector<int>{kRenewed}, hostroutes::routeInterfaces(held)) << held;
    }
    EXPECT_EQ(filterFor(kRenewed), scripts.back());

    fw_request::RouteInfo route;
    route.__set_networkDestAddr("10.9.0.0");
    route.__set_mask("255.255.0.0");
    route.__set_gateway("10.8.0.5");
    EXPECT_TRUE(host.setRoutes({route}));
    EXPECT_EQ(1u, count("route 10.9.0.0/16 via 10.8.0.5"))
        << ::testing::PrintToString(table.operations);
}

// OpenVPN ends on its own, its tunnel device gone: with the kill switch the host stays blocked
// (filter and pin kept, the user told) and only the tunnel's mirror and held routes go; without
// it everything is put back at once.
TEST_P(HostSessionKillSwitchTest, OpenVpnsEndBlocksOrPutsBack) {
    const bool blocked = GetParam().killSwitch;
    connect(blocked);
    host.takeNotices();
    device = TunnelDevice();
    table.table = {defaultRoute({kLan}, 100, kLanGateway)};
    table.operations.clear();
    host.openVpnEnded();

    EXPECT_FALSE(host.isTunnelUp());
    EXPECT_EQ(blocked,
              told("OpenVPN has ended: the kill switch keeps the host blocked until stopOpenVPN"));
    EXPECT_EQ(blocked, journal.contains(PacketFilter::change()));
    EXPECT_EQ(blocked, journal.contains(HostChange::pin(kServer, kLanGateway, kLan)));
    EXPECT_EQ(blocked, table.pinned.count(kServer) == 1);
    EXPECT_EQ(0u, count(std::string("remove packet filter ") + filterrules::kTableName));
    EXPECT_EQ(1u, count("remove mirror tun0")) << ::testing::PrintToString(table.operations);
    EXPECT_FALSE(journal.contains(HostChange::mirror("tun0")));
    EXPECT_TRUE(table.held.empty());
    if (!blocked) {
        EXPECT_TRUE(journal.changes().empty());
        EXPECT_FALSE(host.pending());
    }

    // A network change keeps a blocked host blocked, with no tunnel in its filter.
    const std::size_t made = scripts.size();
    host.networkChanged();
    EXPECT_EQ(blocked ? made + 1 : made, scripts.size());
    if (blocked) {
        filterrules::FilterInput input;
        input.addresses = addresses;
        input.mark = kKillSwitchMark;
        EXPECT_EQ(filterrules::holdScript(filterrules::rulesFor(input)), scripts.back());
    }
}

// The stop puts back what the session changed, in the restore's one order: the tunnel's routes
// OpenVPN reported, the routes the front end added and OpenVPN's host route to its server, the
// default OpenVPN replaced, then the pin and the held routes, the packet filter only once every
// route is back (the host opens last of the routes), then the mirror and the forced DNS servers.
// Nothing is left, and the kill switch no longer holds.
TEST_F(HostSessionTest, TheStopPutsTheHostBackInOrder) {
    forceDns = true;
    connect(true);
    host.dnsServersPushed("10.8.0.1");
    ASSERT_EQ(1u, count("force dns eth0 10.8.0.1"));
    fw_request::RouteInfo route;
    route.__set_networkDestAddr("10.9.0.0");
    route.__set_mask("255.255.0.0");
    route.__set_gateway("10.8.0.5");
    ASSERT_TRUE(host.setRoutes({route}));
    host.cacheRoute("dst=0.0.0.0,gw=10.8.0.1,mask=128.0.0.0");
    // OpenVPN replaced the host's default route.
    const std::string lanDefault = table.table.front().text;
    table.table.erase(table.table.begin());
    const std::size_t pieces = table.held.size();
    ASSERT_LT(0u, pieces);

    table.operations.clear();
    host.doPostDisconnect();

    std::vector<std::string> expected = {
        // The tunnel's route OpenVPN reported, and only that one.
        "remove",
        "remove route 10.9.0.0/255.255.0.0 via 10.8.0.5",
        // OpenVPN's own host route to its server, recorded when the connection was prepared.
        std::string("remove route ") + kServer + "/255.255.255.255 via " + kLanGateway,
        "restore " + lanDefault,
        std::string("unpin ") + kServer + " via " + kLanGateway,
    };
    expected.insert(expected.end(), pieces, "remove");
    expected.push_back(std::string("remove packet filter ") + filterrules::kTableName);
    expected.push_back("remove mirror tun0");
    expected.push_back(std::string("dns eth0 ") + kLanDns);
    EXPECT_EQ(expected, table.operations);
    EXPECT_TRUE(journal.changes().empty()) << HostJournal::format(journal.changes());
    EXPECT_FALSE(host.pending());
    EXPECT_FALSE(host.isTunnelUp());

    // Let go: a network change holds nothing any more.
    const std::size_t made = scripts.size();
    host.networkChanged();
    EXPECT_EQ(made, scripts.size());
    EXPECT_TRUE(table.pinned.empty());
}

// DNS servers that cannot be put back at the stop stay recorded and pending; each network change
// tries them again while no connection changes the host, until they are back.
TEST_F(HostSessionTest, ARestoreLeftPendingIsRetriedAtANetworkChange) {
    forceDns = true;
    connect(false);
    host.dnsServersPushed("10.8.0.1");
    const std::string putBack = std::string("dns eth0 ") + kLanDns;
    settings.refusing = {putBack};
    host.doPostDisconnect();
    EXPECT_TRUE(host.pending());
    EXPECT_TRUE(journal.contains(HostChange::dns("eth0", kLanDns)));
    const std::size_t tried = count(putBack);
    EXPECT_LE(1u, tried);

    host.networkChanged();
    EXPECT_EQ(tried + 1, count(putBack));
    EXPECT_TRUE(host.pending());

    settings.refusing.clear();
    host.networkChanged();
    EXPECT_EQ(tried + 2, count(putBack));
    EXPECT_FALSE(host.pending());
    EXPECT_TRUE(journal.changes().empty()) << HostJournal::format(journal.changes());

    // Nothing pending: a network change changes nothing.
    host.networkChanged();
    EXPECT_EQ(tried + 2, count(putBack));
}

}  // namespace
