// The daemon's test build, whose engine raises whatever the test commands: the daemon's reaction
// to each engine event (what the front end is told, what is logged, what changes on the host)
// and the callback link's behaviour towards a slow, absent or moving front end. The daemon runs
// in a network namespace of the test's own (an uplink with a default route, a tunnel interface)
// with its network stores in a private mount namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Eventually.h"
#include "HostStores.h"
#include "IpJson.h"
#include "NetNamespace.h"
#include "ScriptedDaemon.h"
#include "Shell.h"

using namespace testsupport;

namespace {

const char* const kUplink = "uplink0";
const char* const kTunnel = "tun0";
const char* const kTunnelAddress = "10.8.0.6";
const char* const kDefaultRoute = "0.0.0.0/0 via 10.201.0.1 dev uplink0";
// A pushed route through the uplink's gateway: nothing removes it with the tunnel.
const char* const kOutsideRoute = "192.168.90.0/24 via 10.201.0.1 dev uplink0";
const char* const kOutsideRouteText = "dst=192.168.90.0,gw=10.201.0.1,mask=255.255.255.0";
const std::vector<std::string> kOwnServers = {"10.201.0.10"};

class ScriptedEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_NET_ADMIN();
        ns = std::make_unique<NetNamespace>("qse");
        ns->execOrThrow(std::string("ip link add ") + kUplink + " type veth peer name uplink1" +
                        " && ip addr add 10.201.0.2/24 dev " + kUplink + " && ip link set " +
                        kUplink + " up && ip link set uplink1 up && ip route add default via " +
                        "10.201.0.1 dev " + kUplink + " && ip tuntap add dev " + kTunnel +
                        " mode tun && ip addr add " + kTunnelAddress + "/32 dev " + kTunnel +
                        " && ip link set " + kTunnel + " up");
        stores = std::make_unique<HostStores>(kUplink, HostStores::Dns::Manual, kOwnServers);
        daemon = std::make_unique<ScriptedDaemon>(*ns, stores->mounts());
    }

    PythonFrontEnd& frontEnd() { return daemon->frontEnd(); }
    ScriptedEngineControl& engine() { return daemon->engine(); }
    std::string diagnostics() const { return daemon->diagnostics(); }

    // startOpenVPN with `fields` and connectOpenVPN, as a front end begins a session.
    void beginSession(const std::string& fields) {
        ASSERT_EQ("-> true", frontEnd().startOpenVPN("client\ndev tun\n", fields)) << diagnostics();
        ASSERT_EQ("-> true", frontEnd().request("connectOpenVPN tester pw")) << diagnostics();
    }

    bool hasRoute(const std::string& fragment) const {
        const NetNamespace::Enter inside(*ns);
        for (const std::string& line : ipv4RouteLines(false)) {
            if (line.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<NetNamespace> ns;
    std::unique_ptr<HostStores> stores;
    std::unique_ptr<ScriptedDaemon> daemon;
};

// One engine event and everything it leads to. The daemon has had `start`, and with
// `startFields` set also startOpenVPN with them and connectOpenVPN; the `prelude` commands
// ran before the event.
struct EventRow {
    const char* name;
    int kind;
    std::optional<std::string> detail;   // none: a null detail
    std::vector<std::string> callbacks;  // every callback since `start`, in order
    std::vector<std::string> logLines;   // in "zavo.log" besides the event's own line
    std::optional<std::string> startFields = std::nullopt;
    std::vector<std::string> prelude = {};
    std::vector<std::string> routesPresent = {};
    std::vector<std::string> routesAbsent = {};
    std::optional<std::string> pidFile = std::nullopt;        // "ovpn.pid" afterwards
    std::optional<std::string> manualServers = std::nullopt;  // the uplink's, as JSON
};

std::ostream& operator<<(std::ostream& out, const EventRow& row) { return out << row.name; }

class EventTableTest : public ScriptedEngineTest, public ::testing::WithParamInterface<EventRow> {};

const std::vector<std::string> kTunnelUp = {"onAssignedIP(10.8.0.6)"};

INSTANTIATE_TEST_SUITE_P(
    Events, EventTableTest,
    ::testing::Values(
        EventRow{"ProcessStarted", 0, "812", {"onOvpnStarted()"}, {}, {}, {}, {}, {}, "812"},
        EventRow{"ProcessStartedNoPid", 0, "", {"onOvpnStarted()"}, {}, {}, {}, {}, {}, ""},
        EventRow{"ProcessExited", 1, "", {"onOvpnTerminated()"}, {}},
        EventRow{"MgmtConnected", 2, "", {"onOvpnConnected()"}, {}},
        EventRow{"MgmtConnectionError", 3, "x", {"onOvpnTerminated()"}, {}},
        EventRow{"RouteAddExists",
                 4,
                 kOutsideRouteText,
                 {std::string("onOvpnRouteSet(") + kOutsideRouteText + ")"},
                 {}},
        EventRow{"RouteAddExistsEmpty", 4, "", {"onOvpnRouteSet()"}, {}},
        EventRow{"RouteAddExistsNull", 4, std::nullopt, {}, {}},
        EventRow{"RouteDeleteExists", 5, kOutsideRouteText, {}, {}},
        EventRow{"RouteAdded", 6, kOutsideRouteText, {}, {}},
        EventRow{"TunnelIpAssigned", 7, kTunnelAddress, kTunnelUp, {"adapter name: tun0"}},
        EventRow{"TunnelIpAssignedEmpty", 7, "", {"onAssignedIP()"}, {"adapter name: \n"}},
        EventRow{"TunnelIpAssignedNull", 7, std::nullopt, {}, {}},
        EventRow{"AuthenticationFailed", 8, "", {"onAuthenticationFailed()"}, {}},
        EventRow{"HostResolveFailed", 9, "vpn.example", {"onNoHost()"}, {}},
        EventRow{"DnsServersPushed", 10, "10.8.0.53", {}, {}},
        EventRow{"ConnectionLost", 11, "", {"onOvpnDisconnected()"}, {}},
        EventRow{"Reconnected", 12, "", {}, {}}, EventRow{"ReconnectAuthFailed", 13, "", {}, {}},
        EventRow{"CredentialsRequested", 14, "", {}, {}},
        EventRow{"GatewayPushed", 15, "10.8.0.5", {}, {}}, EventRow{"Reconnecting", 16, "", {}, {}},
        EventRow{"AboveTheKinds", 17, "seventeen", {}, {}},
        EventRow{"FarAboveTheKinds", 1000, "", {}, {}},
        EventRow{"NegativeKind", -1, "minus", {}, {}},
        // Host steps: the kill switch takes the default route when the tunnel comes up, even
        // for an empty address, and the end of OpenVPN puts it back.
        EventRow{"KillSwitchTunnelUp",
                 7,
                 kTunnelAddress,
                 kTunnelUp,
                 {},
                 "isKillSwitch=1",
                 {},
                 {},
                 {kDefaultRoute}},
        EventRow{"KillSwitchTunnelUpEmpty",
                 7,
                 "",
                 {"onAssignedIP()"},
                 {},
                 "isKillSwitch=1",
                 {},
                 {},
                 {kDefaultRoute}},
        EventRow{"KillSwitchTunnelUpNull",
                 7,
                 std::nullopt,
                 {},
                 {},
                 "isKillSwitch=1",
                 {},
                 {kDefaultRoute}},
        EventRow{"KillSwitchProcessExited",
                 1,
                 "",
                 {"onAssignedIP(10.8.0.6)", "onOvpnTerminated()"},
                 {},
                 "isKillSwitch=1",
                 {"event 7 10.8.0.6"},
                 {kDefaultRoute}},
        EventRow{"KillSwitchMgmtConnectionError",
                 3,
                 "",
                 {"onAssignedIP(10.8.0.6)", "onOvpnTerminated()"},
                 {},
                 "isKillSwitch=1",
                 {"event 7 10.8.0.6"},
                 {kDefaultRoute}},
        // The route cache: routes the engine added go at the end, also those the tunnel's end
        // would not take with it.
        EventRow{"CachedRouteRemovedAtExit",
                 1,
                 "",
                 {"onOvpnTerminated()"},
                 {},
                 "",
                 {std::string("event 6 ") + kOutsideRouteText},
                 {kDefaultRoute},
                 {kOutsideRoute}},
        EventRow{"ReportedRouteRemovedAtExit",
                 1,
                 "",
                 {std::string("onOvpnRouteSet(") + kOutsideRouteText + ")", "onOvpnTerminated()"},
                 {},
                 "",
                 {std::string("event 4 ") + kOutsideRouteText},
                 {kDefaultRoute},
                 {kOutsideRoute}},
        // Forced DNS: the pushed servers go onto the uplink once the tunnel is up, and back.
        EventRow{"ForcedDnsTunnelUp",
                 7,
                 kTunnelAddress,
                 kTunnelUp,
                 {"setDNSAddresses: 10.8.0.53"},
                 "isForceDNSSetup=1",
                 {"event 10 10.8.0.53"},
                 {},
                 {},
                 std::nullopt,
                 "[\"10.8.0.53\"]"},
        EventRow{"ForcedDnsPushedLate",
                 10,
                 "10.8.0.54",
                 kTunnelUp,
                 {"setDNSAddresses: 10.8.0.54"},
                 "isForceDNSSetup=1",
                 {"event 7 10.8.0.6"},
                 {},
                 {},
                 std::nullopt,
                 "[\"10.8.0.54\"]"},
        EventRow{"ForcedDnsProcessExited",
                 1,
                 "",
                 {"onAssignedIP(10.8.0.6)", "onOvpnTerminated()"},
                 {},
                 "isForceDNSSetup=1",
                 {"event 10 10.8.0.53", "event 7 10.8.0.6"},
                 {},
                 {},
                 std::nullopt,
                 "[\"10.201.0.10\"]"},
        EventRow{"DnsPushedNotForced",
                 10,
                 "10.8.0.53",
                 kTunnelUp,
                 {},
                 "",
                 {"event 7 10.8.0.6"},
                 {},
                 {},
                 std::nullopt,
                 "[\"10.201.0.10\"]"}),
    [](const ::testing::TestParamInfo<EventRow>& info) { return info.param.name; });

TEST_P(EventTableTest, ReactsAsTheTableSays) {
    const EventRow& row = GetParam();
    ASSERT_EQ("-> true", frontEnd().request("start"));
    if (row.startFields) {
        beginSession(*row.startFields);
    }
    // The routes the engine reports are OpenVPN's own: the test plays OpenVPN.
    ns->execOrThrow(std::string("ip route add ") + kOutsideRoute);
    for (const std::string& command : row.prelude) {
        ASSERT_TRUE(engine().command(command)) << command << "\n" << diagnostics();
    }
    const std::string detail = row.detail.value_or("");
    ASSERT_TRUE(row.detail ? engine().raise(row.kind, detail) : engine().raiseNull(row.kind))
        << diagnostics();

    EXPECT_EQ(row.callbacks, frontEnd().callbacks()) << diagnostics();
    const std::string log = daemon->log();
    EXPECT_NE(std::string::npos,
              log.find("event type: " + std::to_string(row.kind) + " details: " + detail + "\n"))
        << log;
    for (const std::string& line : row.logLines) {
        EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
    }
    EXPECT_EQ(std::string::npos, log.find("not delivered")) << log;
    for (const std::string& route : row.routesPresent) {
        EXPECT_TRUE(hasRoute(route)) << route << "\n" << diagnostics();
    }
    for (const std::string& route : row.routesAbsent) {
        EXPECT_FALSE(hasRoute(route)) << route << "\n" << diagnostics();
    }
    if (row.pidFile) {
        EXPECT_EQ(*row.pidFile, daemon->dir().text("ovpn.pid"));
    }
    if (row.manualServers) {
        EXPECT_EQ(*row.manualServers, stores->manualServersJson());
    }
}

}  // namespace
