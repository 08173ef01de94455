// The daemon's test build, whose engine raises whatever the test commands: the daemon's reaction
// to each engine event (what the front end is told, what is logged, what changes on the host)
// and the callback link's behaviour towards a slow, absent or moving front end. The daemon runs
// in a network namespace of the test's own (an uplink with a default route, a tunnel interface)
// with its network stores in a private mount namespace.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Eventually.h"
#include "HeldAnswer.h"
#include "HostStores.h"
#include "IpJson.h"
#include "Loopback.h"
#include "NetNamespace.h"
#include "PacketFilterState.h"
#include "ProcessThreads.h"
#include "Recording.h"
#include "ScriptedDaemon.h"
#include "ScriptedEngine.h"
#include "Shell.h"
#include "TunHolder.h"

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;
using namespace testsupport;

namespace {

const char* const kUplink = "uplink0";
const char* const kTunnel = "tun0";
const char* const kTunnelAddress = "10.8.0.6";
const char* const kDefaultRoute = "0.0.0.0/0 via 10.201.0.1 dev uplink0";
// The kill switch holds: its packet filter's table is there (hasRoute looks for it, not a route).
const char* const kHeldPiece = "the kill switch's packet filter";
// A pushed route through the uplink's gateway: nothing removes it with the tunnel.
const char* const kOutsideRoute = "192.168.90.0/24 via 10.201.0.1 dev uplink0";
const char* const kOutsideRouteText = "dst=192.168.90.0,gw=10.201.0.1,mask=255.255.255.0";
// A pushed route through the tunnel's gateway, on the tunnel's device.
const char* const kTunnelRoute = "192.168.91.0/24 via 10.8.0.5 dev tun0";
const char* const kTunnelRouteText = "dst=192.168.91.0,gw=10.8.0.5,mask=255.255.255.0";
const char* const kRouteLeft = "Left reported route 1: not a route on the tunnel's device";
const std::vector<std::string> kOwnServers = {"10.201.0.10"};

class ScriptedEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_NET_ADMIN();
        ns = std::make_unique<NetNamespace>("qse");
        ns->execOrThrow(std::string("ip link add ") + kUplink + " type veth peer name uplink1" +
                        " && ip addr add 10.201.0.2/24 dev " + kUplink + " && ip link set " +
                        kUplink + " up && ip link set uplink1 up && ip route add default via " +
                        "10.201.0.1 dev " + kUplink);
        // The test plays OpenVPN: a process of its own holds the tunnel device open, and the
        // engine names it as its OpenVPN.
        ASSERT_NO_FATAL_FAILURE(holdTunDevice(tunHolder, holderLog.file("holder"), *ns));
        ns->execOrThrow(std::string("ip addr add ") + kTunnelAddress + "/32 dev " + kTunnel +
                        " && ip link set " + kTunnel + " up");
        stores = std::make_unique<HostStores>(kUplink, HostStores::Dns::Manual, kOwnServers);
        daemon = std::make_unique<ScriptedDaemon>(*ns, stores->mounts());
        writeFile(daemon->dir().file(ScriptedEngine::pidName()), std::to_string(tunHolder.pid()));
    }

    PythonFrontEnd& frontEnd() { return daemon->frontEnd(); }
    ScriptedEngineControl& engine() { return daemon->engine(); }
    std::string diagnostics() const { return daemon->diagnostics(); }

    // startOpenVPN with `fields` and connectOpenVPN, as a front end begins a session, until the
    // engine's connect has been called.
    void beginSession(const std::string& fields) {
        ASSERT_EQ("-> true", frontEnd().startOpenVPN("client\ndev tun\n", fields)) << diagnostics();
        ASSERT_NO_FATAL_FAILURE(connectAs("tester", "pw"));
    }

    // connectOpenVPN, until the engine's connect has been called: the daemon calls it on a
    // thread of its own after answering.
    void connectAs(const std::string& userName, const std::string& password) {
        const std::size_t before = engine().calls().size();
        ASSERT_EQ("-> true", frontEnd().request("connectOpenVPN " + userName + " " + password))
            << diagnostics();
        ASSERT_TRUE(eventually([&] {
            const std::vector<std::string> calls = engine().calls();
            return std::find(calls.begin() + std::min(before, calls.size()), calls.end(),
                             "connect " + userName) != calls.end();
        })) << diagnostics();
    }

    bool hasRoute(const std::string& fragment) const {
        if (fragment == kHeldPiece) {
            return packetFilterHolds(*ns);
        }
        return hasIpv4Route(*ns, fragment);
    }

    std::unique_ptr<NetNamespace> ns;
    TempDir holderLog{"holder"};
    ChildProcess tunHolder;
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
const std::vector<std::string> kTunnelUpThenLost = {"event 7 10.8.0.6", "event 11"};
const std::vector<std::string> kTunnelUpAgain = {"onAssignedIP(10.8.0.6)", "onOvpnDisconnected()",
                                                 "onAssignedIP(10.8.0.6)"};
const char* const kHeld =
    "onOvpnLogs(OpenVPN has ended: the kill switch keeps the host blocked until "
    "stopOpenVPN\\r\\n)";
// The route through the uplink's gateway that the test, playing OpenVPN, added: the kill switch
// takes it away once OpenVPN reports it (one it does not report may be the network's: it stays).
const char* const kOutsideTold =
    "onOvpnLogs(The server's route to 192.168.90.0/24 via 10.201.0.1 (pushed by the server, added "
    "by OpenVPN) leaves outside the tunnel: removed\\r\\n)";

const char* const kEncryptedKeyTold =
    "onOvpnLogs(The private key is encrypted: give the configuration a key without a "
    "passphrase\\r\\n)";
const char* const kChallengeHow =
    "onOvpnLogs(The server asks for a response besides the password: call connectOpenVPN with the "
    "password as SCRV1:<base64 of the password>:<base64 of the response>\\r\\n)";
// OpenVPN's lines as it tries its servers.
const char* const kLinkRemote1 = "2026-12-14 00:07:32 UDPv4 link remote: [AF_INET]198.18.1.1:1194";
const char* const kLinkRemote2 = "2026-12-14 00:07:37 UDPv4 link remote: [AF_INET]198.18.1.2:1194";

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
        // The host steps of the tunnel's address belong to a session: one that has begun.
        EventRow{"TunnelIpAssigned", 7, kTunnelAddress, kTunnelUp, {"adapter name: tun0"}, ""},
        // An empty address (an IPv6-only tunnel) still has its device: the one OpenVPN holds.
        EventRow{"TunnelIpAssignedEmpty", 7, "", {"onAssignedIP()"}, {"adapter name: tun0"}, ""},
        EventRow{"TunnelIpAssignedWithoutSession",
                 7,
                 kTunnelAddress,
                 kTunnelUp,
                 {"The event is of a session that has ended"}},
        EventRow{"TunnelIpAssignedNull", 7, std::nullopt, {}, {}},
        EventRow{"AuthenticationFailed", 8, "", {"onAuthenticationFailed()"}, {}},
        EventRow{"HostResolveFailed", 9, "vpn.example", {"onNoHost()"}, {}},
        EventRow{"DnsServersPushed", 10, "10.8.0.53", {}, {}},
        EventRow{"ConnectionLost", 11, "", {"onOvpnDisconnected()"}, {}},
        // The tunnel up again after a loss: the host steps and onAssignedIP of its first
        // coming up, with the address it had when the event names none.
        EventRow{"Reconnected", 12, kTunnelAddress, kTunnelUpAgain, {}, "", kTunnelUpThenLost},
        EventRow{"ReconnectedWithoutAddress", 12, "", kTunnelUpAgain, {}, "", kTunnelUpThenLost},
        EventRow{"ReconnectedNull", 12, std::nullopt, kTunnelUpAgain, {}, "", kTunnelUpThenLost},
        EventRow{"ReconnectedWithoutSession",
                 12,
                 kTunnelAddress,
                 kTunnelUp,
                 {"The event is of a session that has ended"}},
        EventRow{"ReconnectAuthFailed", 13, "", {"onAuthenticationFailed()"}, {}},
        // No session, so no credentials to give (see CredentialsAreGivenAgainWithinTheirSession).
        EventRow{"CredentialsRequested", 14, "", {}, {}},
        // OpenVPN asks, during the login, for what the session has not got: the passphrase of
        // an encrypted key ends the session with the reason; a static challenge's question is
        // told, with how to answer it, and the login has failed.
        EventRow{"EncryptedPrivateKey",
                 14,
                 "Private Key",
                 {kEncryptedKeyTold, "onOvpnTerminated()"},
                 {},
                 ""},
        EventRow{"OtherSecretAsked",
                 14,
                 "HTTP Proxy",
                 {"onOvpnLogs(OpenVPN asks for the 'HTTP Proxy' password, which the daemon cannot "
                  "give: give the configuration what it needs without one\\r\\n)",
                  "onOvpnTerminated()"},
                 {},
                 ""},
        EventRow{"StaticChallenge",
                 14,
                 "SC:1,Enter MFA code",
                 {"onOvpnLogs(Static challenge (echo 1): Enter MFA code\\r\\n)", kChallengeHow,
                  "onAuthenticationFailed()"},
                 {},
                 ""},
        EventRow{"StaticChallengeNotEchoed",
                 14,
                 "SC:0,PIN, then the code",
                 {"onOvpnLogs(Static challenge (echo 0): PIN, then the code\\r\\n)", kChallengeHow,
                  "onAuthenticationFailed()"},
                 {},
                 ""},
        // OpenVPN ended before any server answered: the front end hears which it tried, before
        // the end; once the tunnel was up, not.
        EventRow{"ServersTriedThenEnded",
                 3,
                 "End of file",
                 {std::string("onOvpnLogs(") + kLinkRemote1 + "\\r\\n)",
                  std::string("onOvpnLogs(") + kLinkRemote2 + "\\r\\n)",
                  std::string("onOvpnLogs(") + kLinkRemote1 + "\\r\\n)",
                  "onOvpnLogs(OpenVPN ended before the tunnel came up; the servers it tried: "
                  "198.18.1.1, 198.18.1.2\\r\\n)",
                  "onOvpnTerminated()"},
                 {},
                 "",
                 {std::string("log ") + kLinkRemote1, std::string("log ") + kLinkRemote2,
                  std::string("log ") + kLinkRemote1}},
        EventRow{"ServerTriedThenConnectedThenEnded",
                 1,
                 "",
                 {std::string("onOvpnLogs(") + kLinkRemote2 + "\\r\\n)", "onAssignedIP(10.8.0.6)",
                  "onOvpnTerminated()"},
                 {},
                 "",
                 {std::string("log ") + kLinkRemote2, "event 7 10.8.0.6"}},
        EventRow{"GatewayPushed", 15, "10.8.0.5", {}, {}},
        // OpenVPN restarts before it is connected and goes on to its next server: nothing to
        // tell yet.
        EventRow{"Reconnecting", 16, "server_poll", {}, {}, ""},
        EventRow{"AboveTheKinds", 17, "seventeen", {}, {}},
        EventRow{"FarAboveTheKinds", 1000, "", {}, {}},
        EventRow{"NegativeKind", -1, "minus", {}, {}},
        // Host steps: the kill switch holds when the tunnel comes up, even for an empty address
        // (its packet filter in place, the default staying), and keeps holding after OpenVPN's
        // own end, until stopOpenVPN; a route outside the tunnel that OpenVPN did not report stays.
        EventRow{"KillSwitchTunnelUp",
                 7,
                 kTunnelAddress,
                 {"onAssignedIP(10.8.0.6)"},
                 {},
                 "isKillSwitch=1",
                 {},
                 {kDefaultRoute, kHeldPiece, kOutsideRoute},
                 {}},
        EventRow{"KillSwitchTunnelUpEmpty",
                 7,
                 "",
                 {"onAssignedIP()"},
                 {},
                 "isKillSwitch=1",
                 {},
                 {kDefaultRoute, kHeldPiece},
                 {}},
        EventRow{"KillSwitchTunnelUpNull",
                 7,
                 std::nullopt,
                 {},
                 {},
                 "isKillSwitch=1",
                 {},
                 {kDefaultRoute},
                 {kHeldPiece}},
        EventRow{"KillSwitchProcessExited",
                 1,
                 "",
                 {"onAssignedIP(10.8.0.6)", "onOvpnTerminated()", kHeld},
                 {},
                 "isKillSwitch=1",
                 {"event 7 10.8.0.6"},
                 {kDefaultRoute, kHeldPiece},
                 {}},
        EventRow{"KillSwitchMgmtConnectionError",
                 3,
                 "",
                 {"onAssignedIP(10.8.0.6)", "onOvpnTerminated()", kHeld},
                 {},
                 "isKillSwitch=1",
                 {"event 7 10.8.0.6"},
                 {kDefaultRoute, kHeldPiece},
                 {}},
        // The route cache: at the end only the reported routes on the tunnel's device go; any
        // other (through the uplink's gateway, the default route) is left to OpenVPN, whatever
        // the engine reported.
        EventRow{"TunnelRouteRemovedAtExit",
                 1,
                 "",
                 {"onAssignedIP(10.8.0.6)", "onOvpnTerminated()"},
                 {},
                 "",
                 {"event 7 10.8.0.6", std::string("event 6 ") + kTunnelRouteText},
                 {kDefaultRoute, kOutsideRoute},
                 {kTunnelRoute}},
        EventRow{"ReportedTunnelRouteRemovedAtExit",
                 1,
                 "",
                 {"onAssignedIP(10.8.0.6)", std::string("onOvpnRouteSet(") + kTunnelRouteText + ")",
                  "onOvpnTerminated()"},
                 {},
                 "",
                 {"event 7 10.8.0.6", std::string("event 4 ") + kTunnelRouteText},
                 {kDefaultRoute},
                 {kTunnelRoute}},
        EventRow{"OutsideRouteLeftAtExit",
                 1,
                 "",
                 {"onAssignedIP(10.8.0.6)", "onOvpnTerminated()"},
                 {kRouteLeft},
                 "",
                 {"event 7 10.8.0.6", std::string("event 6 ") + kOutsideRouteText},
                 {kDefaultRoute, kOutsideRoute, kTunnelRoute}},
        EventRow{"DefaultRouteLeftAtExit",
                 1,
                 "",
                 {"onAssignedIP(10.8.0.6)",
                  "onOvpnRouteSet(dst=0.0.0.0,gw=10.201.0.1,mask=0.0.0.0)", "onOvpnTerminated()"},
                 {kRouteLeft},
                 "",
                 {"event 7 10.8.0.6", "event 4 dst=0.0.0.0,gw=10.201.0.1,mask=0.0.0.0"},
                 {kDefaultRoute}},
        EventRow{"DefaultRouteWithoutGatewayLeftAtExit",
                 1,
                 "",
                 {"onAssignedIP(10.8.0.6)", "onOvpnTerminated()"},
                 {kRouteLeft},
                 "",
                 {"event 7 10.8.0.6", "event 6 dst=0.0.0.0,gw=,mask=0.0.0.0"},
                 {kDefaultRoute}},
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
    ns->execOrThrow(std::string("ip route add ") + kTunnelRoute + " onlink");
    for (const std::string& command : row.prelude) {
        ASSERT_TRUE(engine().command(command)) << command << "\n" << diagnostics();
    }
    const std::string detail = row.detail.value_or("");
    ASSERT_TRUE(row.detail ? engine().raise(row.kind, detail) : engine().raiseNull(row.kind))
        << diagnostics();

    // The daemon's notices about the host go to the front end from whichever thread sends the
    // notices gathered first (the event's or the network watcher's): counted, not placed.
    const std::vector<std::string> notices = {kOutsideTold, kHeld};
    const auto withoutNotices = [&](std::vector<std::string> callbacks) {
        for (const std::string& notice : notices) {
            callbacks.erase(std::remove(callbacks.begin(), callbacks.end(), notice),
                            callbacks.end());
        }
        return callbacks;
    };
    const std::vector<std::string> callbacks = frontEnd().callbacks();
    EXPECT_EQ(withoutNotices(row.callbacks), withoutNotices(callbacks)) << diagnostics();
    for (const std::string& notice : notices) {
        EXPECT_EQ(std::count(row.callbacks.begin(), row.callbacks.end(), notice),
                  std::count(callbacks.begin(), callbacks.end(), notice))
            << notice << "\n"
            << diagnostics();
    }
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

// The engine's calls after the daemon's first `start`, each engine start shown as "start".
std::vector<std::string> callsAfterStart(const std::vector<std::string>& calls) {
    std::vector<std::string> shown;
    for (const std::string& call : calls) {
        shown.push_back(call.rfind("start ", 0) == 0 ? "start" : call);
    }
    return shown;
}

// OpenVPN asks for the credentials again while it reconnects (event 14): within a session the
// engine gets those of its connectOpenVPN, as often as OpenVPN asks, until the server refused them
// at a reconnect (event 13, onAuthenticationFailed); then the front end is told that there are
// none to give. Outside a session nothing is given, and a new session gives its own.
TEST_F(ScriptedEngineTest, CredentialsAreGivenAgainWithinTheirSession) {
    const std::string password = "pw-of-the-first-session";
    ASSERT_EQ("-> true", frontEnd().request("start"));
    ASSERT_TRUE(engine().raise(14, "")) << diagnostics();
    ASSERT_EQ("-> true", frontEnd().startOpenVPN("client\ndev tun\n")) << diagnostics();
    ASSERT_NO_FATAL_FAILURE(connectAs("tester", password));
    ASSERT_TRUE(engine().raise(14, "")) << diagnostics();
    ASSERT_TRUE(engine().raise(14, "")) << diagnostics();
    ASSERT_TRUE(engine().raise(13, "")) << diagnostics();
    ASSERT_TRUE(engine().raise(14, "")) << diagnostics();
    ASSERT_EQ("-> true", frontEnd().request("stopOpenVPN"));
    ASSERT_TRUE(engine().raise(14, "")) << diagnostics();

    // The next session gives its own; a refused connectOpenVPN replaces none.
    ASSERT_EQ("-> true", frontEnd().startOpenVPN("client\ndev tun\n")) << diagnostics();
    ASSERT_NO_FATAL_FAILURE(connectAs("other", "pw2"));
    ASSERT_EQ("-> false", frontEnd().request("connectOpenVPN long " + std::string(256, 'p')));
    ASSERT_TRUE(engine().raise(14, "")) << diagnostics();
    // OpenVPN's end ends the session: nothing is given after it.
    ASSERT_TRUE(engine().raise(1, "")) << diagnostics();
    ASSERT_TRUE(engine().raise(14, "")) << diagnostics();

    const std::vector<std::string> expectedCalls = {
        "start", "connect tester", "reAuthorize tester", "reAuthorize tester",
        "stop",  "start",          "connect other",      "reAuthorize other"};
    EXPECT_EQ(expectedCalls, callsAfterStart(engine().calls())) << diagnostics();
    const std::vector<std::string> callbacks = frontEnd().callbacks();
    const std::string none =
        "onOvpnLogs(OpenVPN asks for the user name and password again, and the session has none "
        "to give (none was taken, or the server refused them): call stopOpenVPN\\r\\n)";
    const std::vector<std::string> expected = {
        "onAuthenticationFailed()", none,
        "onOvpnLogs(The user name or the password is longer than 255 bytes, more than OpenVPN "
        "takes; nothing was sent\\r\\n)",
        "onOvpnTerminated()"};
    EXPECT_EQ(expected, callbacks) << diagnostics();
    EXPECT_EQ(std::string::npos, daemon->log().find(password)) << daemon->log();
}

// A second startOpenVPN while the session's OpenVPN runs answers false, says why and changes
// nothing: the engine starts nothing more, and the first start's kill switch and forced DNS
// are what the tunnel gets. Once the session has ended (stopOpenVPN, OpenVPN's end) a start
// is taken again.
TEST_F(ScriptedEngineTest, ASecondStartDuringTheSessionChangesNothing) {
    ASSERT_EQ("-> true", frontEnd().request("start"));
    beginSession("isKillSwitch=1 isForceDNSSetup=1");
    EXPECT_EQ("-> false", frontEnd().startOpenVPN("client\ndev tun\n")) << diagnostics();
    ASSERT_TRUE(engine().command("event 10 10.8.0.53")) << diagnostics();
    ASSERT_TRUE(engine().raise(7, kTunnelAddress)) << diagnostics();
    EXPECT_TRUE(hasRoute(kHeldPiece)) << diagnostics();
    EXPECT_EQ("[\"10.8.0.53\"]", stores->manualServersJson());
    const std::vector<std::string> expected = {
        "onOvpnLogs(A session is running: its OpenVPN was started by an earlier startOpenVPN. "
        "Nothing was changed; call stopOpenVPN before starting another\\r\\n)",
        "onAssignedIP(10.8.0.6)"};
    EXPECT_EQ(expected, frontEnd().callbacks()) << diagnostics();
    ASSERT_EQ("-> true", frontEnd().request("stopOpenVPN"));
    EXPECT_FALSE(hasRoute(kHeldPiece)) << diagnostics();
    EXPECT_TRUE(hasRoute(kDefaultRoute)) << diagnostics();

    EXPECT_EQ("-> true", frontEnd().startOpenVPN("client\ndev tun\n")) << diagnostics();
    ASSERT_TRUE(engine().raise(1, "")) << diagnostics();
    EXPECT_EQ("-> true", frontEnd().startOpenVPN("client\ndev tun\n")) << diagnostics();
    const std::vector<std::string> expectedCalls = {"start", "connect tester", "stop", "start",
                                                    "start"};
    EXPECT_EQ(expectedCalls, callsAfterStart(engine().calls())) << diagnostics();
}

// A server that pushes thousands of routes: the stop removes every one of them from the
// tunnel's device and leaves every route outside the tunnel alone, those reported with them
// included (one through the uplink, one whose destination is on both devices).
TEST_F(ScriptedEngineTest, StopRemovesThousandsOfTunnelRoutesAndNothingElse) {
    const int kRoutes = 4000;
    ASSERT_EQ("-> true", frontEnd().request("start"));
    beginSession("");
    const TempDir dir("manyroutes");
    std::string batch =
        "route add 10.99.0.0/16 via 10.201.0.1 dev uplink0\n"
        "route add 192.168.93.0/24 via 10.8.0.5 dev tun0 onlink\n"
        "route add 192.168.93.0/24 via 10.201.0.1 dev uplink0 metric 5\n";
    batch += std::string("route add ") + kOutsideRoute + "\n";
    std::vector<std::string> reported;
    for (int i = 0; i < kRoutes; ++i) {
        const std::string network =
            "10." + std::to_string(64 + i / 256) + "." + std::to_string(i % 256) + ".0";
        batch += "route add " + network + "/24 via 10.8.0.5 dev tun0 onlink\n";
        reported.push_back("dst=" + network + ",gw=10.8.0.5,mask=255.255.255.0");
    }
    reported.push_back(kOutsideRouteText);
    reported.push_back("dst=192.168.93.0,gw=,mask=255.255.255.0");
    writeFile(dir.file("routes"), batch);
    ns->execOrThrow("ip -batch " + shellQuote(dir.file("routes")));

    ASSERT_TRUE(engine().raise(7, kTunnelAddress)) << diagnostics();
    int last = 0;
    for (const std::string& route : reported) {
        last = engine().send("event 6 " + route);
    }
    ASSERT_TRUE(engine().waitDone(last, 120000)) << diagnostics();
    EXPECT_EQ("-> true", frontEnd().request("stopOpenVPN", 120000)) << diagnostics();

    std::vector<std::string> lines;
    {
        const NetNamespace::Enter inside(*ns);
        lines = ipv4RouteLines(false);
    }
    std::size_t onTunnel = 0;
    for (const std::string& line : lines) {
        onTunnel += line.find(" dev tun0") != std::string::npos;
    }
    EXPECT_EQ(1u, onTunnel) << "only the route that shares its destination with the uplink";
    for (const std::string& route : {std::string(kDefaultRoute), std::string(kOutsideRoute),
                                     std::string("10.99.0.0/16 via 10.201.0.1 dev uplink0"),
                                     std::string("192.168.93.0/24 via 10.201.0.1 dev uplink0"),
                                     std::string("192.168.93.0/24 via 10.8.0.5 dev tun0")}) {
        EXPECT_TRUE(hasRoute(route)) << route << "\n" << diagnostics();
    }
    const std::string log = daemon->log();
    for (std::size_t n : {reported.size() - 1, reported.size()}) {
        EXPECT_NE(std::string::npos, log.find("Left reported route " + std::to_string(n) +
                                              ": not a route on the tunnel's device\n"))
            << n;
    }
    EXPECT_EQ(2u, countOf(log, "Left reported route ")) << log;
}

// What each request answers before the first `start`: nothing touches the engine, which does
// not exist yet, the route and DNS requests belong to a session's connection, and a `start`
// afterwards works as ever.
TEST_F(ScriptedEngineTest, RequestsBeforeStart) {
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"stop", "-> void"},
        {"connectOpenVPN tester pw", "-> false"},
        {"disconnectOpenVPN", "-> false"},
        {"stopOpenVPN", "-> false"},
        {"setRoutes", "-> false"},
        {"removeRoutes", "-> false"},
        {"setDNSAddresses 10.8.0.53", "-> false"},
        {"removeDNSAddresses", "-> false"},
    };
    EXPECT_EQ("-> false", frontEnd().startOpenVPN("client\ndev tun\n"));
    for (const auto& request : requests) {
        EXPECT_EQ(request.second, frontEnd().request(request.first)) << request.first;
    }
    EXPECT_TRUE(frontEnd().callbacks().empty());
    EXPECT_TRUE(engine().calls().empty()) << diagnostics();
    ASSERT_EQ("-> true", frontEnd().request("start"));
    ASSERT_TRUE(engine().raise(2, "")) << diagnostics();
    EXPECT_EQ(std::vector<std::string>{"onOvpnConnected()"}, frontEnd().callbacks());
}

// startOpenVPN's own failures: false, their log line, no engine start.
struct StartFailureRow {
    const char* name;
    const char* logLine;  // followed by the path
    const char* path;     // below the run directory
    std::string prepare;  // shell command in the run directory
};

std::ostream& operator<<(std::ostream& out, const StartFailureRow& row) { return out << row.name; }

class StartFailureTest : public ScriptedEngineTest,
                         public ::testing::WithParamInterface<StartFailureRow> {};

INSTANTIATE_TEST_SUITE_P(
    Failures, StartFailureTest,
    ::testing::Values(StartFailureRow{"NoBinary", "No binary file: ", "/veskbinary",
                                      "rm veskbinary"},
                      // A link to where no directory can be made: "out" cannot be created.
                      StartFailureRow{"NoEngineDirectory", "Cannot create directory: ", "/out",
                                      "rm -rf out && ln -s /proc/none/out out"}),
    [](const ::testing::TestParamInfo<StartFailureRow>& info) { return info.param.name; });

TEST_P(StartFailureTest, AnswersFalseAndStartsNothing) {
    const StartFailureRow& row = GetParam();
    ASSERT_EQ("-> true", frontEnd().request("start"));
    runOrFail("cd " + shellQuote(daemon->dir().path()) + " && " + row.prepare);
    EXPECT_EQ("-> false", frontEnd().startOpenVPN("client\ndev tun\n"));
    const std::string line = row.logLine + daemon->dir().path() + row.path + "\n";
    EXPECT_NE(std::string::npos, daemon->log().find(line)) << line << diagnostics();
    EXPECT_TRUE(engine().calls().empty()) << diagnostics();
}

// A front end that answers one callback later than the time-out loses that one only: it is
// named in "zavo.log", and the later callbacks and requests reach it as usual.
TEST_F(ScriptedEngineTest, AHeldCallbackCostsOnlyItself) {
    ASSERT_EQ("-> true", frontEnd().request("start"));
    ASSERT_EQ("-> void", frontEnd().request("hold onAuthenticationFailed 12"));
    ASSERT_TRUE(engine().raise(8, "")) << diagnostics();
    EXPECT_NE(std::string::npos,
              daemon->log().find("Callback onAuthenticationFailed not delivered: "))
        << diagnostics();
    ASSERT_TRUE(engine().raise(2, ""));
    ASSERT_TRUE(engine().raise(7, kTunnelAddress));
    ASSERT_TRUE(engine().command("traffic 5 6"));
    ASSERT_TRUE(engine().command("log Initialization Sequence Completed"));
    EXPECT_EQ("-> true", frontEnd().request("disconnectOpenVPN"));
    const std::vector<std::string> expected = {
        "onAuthenticationFailed()",
        "onOvpnConnected()",
        "onAssignedIP(10.8.0.6)",
        "onTrafficStats(5, 6)",
        "onOvpnLogs(Initialization Sequence Completed\\r\\n)",
        "onOvpnDisconnectedOk()"};
    EXPECT_EQ(expected, frontEnd().callbacks()) << diagnostics();
    EXPECT_EQ(1u, countOf(daemon->log(), "not delivered")) << daemon->log();
}

// While the front end holds a callback's answer, the requests that change the host or the
// session answer: each while the daemon still waits for that answer. The answer is held until
// the test lets it go, so a request that waited for the callback would be answered only after
// the daemon gave the callback up (its 10 s receive time-out, logged as "not delivered"). The
// requests run well within that time, also on a loaded machine: each of them is a local call.
TEST_F(ScriptedEngineTest, RequestsDoNotWaitForAHeldCallback) {
    ASSERT_EQ("-> true", frontEnd().request("start"));
    HeldAnswer held;
    ASSERT_EQ("-> void", frontEnd().request(held.holdCommand("onOvpnConnected")));
    const int raised = engine().send("spawn event 2");
    ASSERT_TRUE(held.waitUntilHeld()) << diagnostics();
    const auto callbackPending = [&] {
        return daemon->log().find("Callback onOvpnConnected not delivered") == std::string::npos;
    };
    const std::vector<std::string> requests = {
        "connectOpenVPN tester pw", "stopOpenVPN", "setRoutes", "start", "stop", "start"};
    for (const std::string& request : requests) {
        EXPECT_NE("", frontEnd().request(request)) << request << "\n" << diagnostics();
        ASSERT_TRUE(callbackPending()) << request << " answered once the callback was given up\n"
                                       << diagnostics();
    }
    EXPECT_EQ("-> true", frontEnd().startOpenVPN("client\ndev tun\n"));
    EXPECT_TRUE(callbackPending()) << "startOpenVPN answered once the callback was given up\n"
                                   << diagnostics();
    // Let go, the held callback completes: its answer reaches the daemon.
    ASSERT_TRUE(held.release()) << diagnostics();
    EXPECT_TRUE(engine().waitDone(raised)) << diagnostics();
    EXPECT_EQ(std::string::npos, daemon->log().find("not delivered")) << diagnostics();
}

// However many starts, one watchdog: the daemon's threads come back to their number. Every
// thread the later starts make ends: the daemon is left with threads it had before them.
TEST_F(ScriptedEngineTest, ManyStartsLeaveTheThreadCount) {
    ASSERT_EQ("-> true", frontEnd().request("start"));
    const int pid = daemon->daemon().process().pid();
    // The first start's passing thread may still be among them; it ends on its own.
    const std::set<int> before = threadIds(pid);
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ("-> true", frontEnd().request("start")) << i;
    }
    std::set<int> added;
    EXPECT_TRUE(eventually(
        [&] {
            added.clear();
            for (int id : threadIds(pid)) {
                if (before.count(id) == 0) added.insert(id);
            }
            return added.empty();
        },
        std::chrono::seconds(10)))
        << before.size() << " threads before, " << added.size() << " of the "
        << threadIds(pid).size() << " after are new";
    ASSERT_TRUE(engine().raise(9, ""));
    EXPECT_EQ(std::vector<std::string>{"onNoHost()"}, frontEnd().callbacks());
}

// `stop` ends the callbacks until the next `start`; nothing is lost that was not meant to be.
TEST_F(ScriptedEngineTest, StopEndsTheCallbacksUntilTheNextStart) {
    ASSERT_EQ("-> true", frontEnd().request("start"));
    ASSERT_TRUE(engine().raise(2, ""));
    ASSERT_EQ("-> void", frontEnd().request("stop"));
    ASSERT_TRUE(engine().raise(11, ""));
    ASSERT_TRUE(engine().command("traffic 1 2"));
    EXPECT_EQ("-> true", frontEnd().request("disconnectOpenVPN"));
    EXPECT_EQ(std::vector<std::string>{"onOvpnConnected()"}, frontEnd().callbacks());
    ASSERT_EQ("-> true", frontEnd().request("start"));
    ASSERT_TRUE(engine().raise(9, ""));
    EXPECT_EQ((std::vector<std::string>{"onOvpnConnected()", "onNoHost()"}),
              frontEnd().callbacks());
    EXPECT_EQ(std::string::npos, daemon->log().find("not delivered")) << daemon->log();
}

// A second `start` from another front end moves the callbacks and the watchdog to it.
TEST_F(ScriptedEngineTest, ASecondStartMovesTheCallbacksAndTheWatchdog) {
    ASSERT_EQ("-> true", frontEnd().request("start"));
    ASSERT_TRUE(engine().raise(2, ""));
    PythonFrontEnd second(ScriptedDaemon::kPort, ns.get());
    ASSERT_EQ("-> true", second.request("start"));
    ASSERT_TRUE(engine().raise(11, ""));
    EXPECT_EQ(std::vector<std::string>{"onOvpnConnected()"}, frontEnd().callbacks());
    EXPECT_EQ(std::vector<std::string>{"onOvpnDisconnected()"}, second.callbacks());

    frontEnd().kill();
    // A quiet window: a daemon still following the first front end would end within it.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(daemon->daemon().process().running()) << "the first front end is no longer watched";
    second.kill();
    EXPECT_TRUE(
        eventually([&] { return !daemon->daemon().process().running(); }, std::chrono::seconds(5)));
}

// Two request connections at once: while one waits in disconnectOpenVPN for its held callback,
// the other's requests are served. The callback is held until the test releases it.
TEST_F(ScriptedEngineTest, OverlappingRequestsOnTwoConnections) {
    ASSERT_EQ("-> true", frontEnd().request("start"));
    beginSession("");
    const TempDir holdDir("hold");
    const std::string release = holdDir.file("release");
    ASSERT_EQ(0, ::mkfifo(release.c_str(), 0600));
    ASSERT_EQ("-> void", frontEnd().request("hold onOvpnDisconnectedOk " + release));
    // A quiet window: the request must not answer while its callback is unanswered.
    EXPECT_EQ("", frontEnd().request("disconnectOpenVPN", 500)) << "answered before its callback";
    ASSERT_TRUE(frontEnd().waitForCallback("onOvpnDisconnectedOk()", 5000)) << diagnostics();
    PythonFrontEnd other(ScriptedDaemon::kPort, ns.get());
    EXPECT_EQ("-> true", other.request("stopOpenVPN"));
    // Answered: no connection is up any more.
    EXPECT_EQ("-> false", other.request("setRoutes"));
    EXPECT_EQ(std::string::npos, frontEnd().output().find("result disconnectOpenVPN"))
        << "the requests did not overlap";
    {
        // Opening blocks until the front end waits on the pipe: it does once the callback came.
        std::ofstream releasing(release);
        releasing << "go" << std::endl;
    }
    EXPECT_TRUE(eventually(
        [&] {
            return frontEnd().output().find("result disconnectOpenVPN -> true\n") !=
                   std::string::npos;
        },
        std::chrono::seconds(10)))
        << diagnostics();
    const std::vector<std::string> calls = engine().calls();  // after "start ..."
    ASSERT_FALSE(calls.empty()) << diagnostics();
    EXPECT_EQ((std::vector<std::string>{"connect tester", "disconnect", "stop"}),
              std::vector<std::string>(calls.begin() + 1, calls.end()))
        << diagnostics();
}

// stopOpenVPN ends its session's callbacks: the one on the wire was written before the answer
// (the front end still holds it), those queued behind it are dropped and logged, and none of
// them comes after the answer, also once the held one is answered.
TEST_F(ScriptedEngineTest, StopOpenVpnEndsItsSessionsQueuedCallbacks) {
    ASSERT_EQ("-> true", frontEnd().request("start"));
    beginSession("");
    const TempDir holdDir("hold");
    const std::string release = holdDir.file("release");
    ASSERT_EQ(0, ::mkfifo(release.c_str(), 0600));
    ASSERT_EQ("-> void", frontEnd().request("hold onOvpnConnected " + release));
    std::vector<int> raised = {engine().send("spawn event 2")};
    ASSERT_TRUE(frontEnd().waitForCallback("onOvpnConnected()", 5000)) << diagnostics();
    for (const char* command : {"spawn event 9", "spawn event 11"}) {
        raised.push_back(engine().send(command));
    }
    ASSERT_TRUE(eventually([&] {
        const std::string log = daemon->log();
        return log.find("event type: 9 ") != std::string::npos &&
               log.find("event type: 11 ") != std::string::npos;
    })) << diagnostics();
    EXPECT_EQ("-> true", frontEnd().request("stopOpenVPN", 30000)) << diagnostics();
    {
        std::ofstream releasing(release);
        releasing << "go" << std::endl;
    }
    for (int number : raised) {
        EXPECT_TRUE(engine().waitDone(number)) << diagnostics();
    }
    EXPECT_EQ(std::vector<std::string>{"onOvpnConnected()"}, frontEnd().callbacks())
        << diagnostics();
    const std::string log = daemon->log();
    EXPECT_NE(std::string::npos, log.find("Callback onNoHost dropped: its session has ended"))
        << log;
    EXPECT_NE(std::string::npos,
              log.find("Callback onOvpnDisconnected dropped: its session has ended"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("not delivered")) << log;
}

// stopOpenVPN answers once the front end has answered the stopped session's callback on the
// wire, so a front end that answers at once has handled it before the answer comes: the test,
// the front end here, holds its answer to onOvpnStarted, and the stop does not answer meanwhile
// (a quiet window); once the callback is answered, it does. (A callback held for longer than
// the daemon waits does not hold the stop: see StopOpenVpnAnswersWhileACallbackIsHeld.)
TEST_F(ScriptedEngineTest, StopOpenVpnAnswersOnceTheCallbackOnTheWireIsAnswered) {
    const NetNamespace::Enter inside(*ns);
    TestListener listener("127.0.0.1");
    ASSERT_EQ("-> true", frontEnd().request("startAt " + std::to_string(listener.port()) + " " +
                                            std::to_string(::getpid())))
        << diagnostics();
    auto socket = std::make_shared<TSocket>(listener.accept());
    ASSERT_EQ("-> true", frontEnd().startOpenVPN("client\ndev tun\n")) << diagnostics();
    const int raised = engine().send("event 0 812");
    pollfd call{socket->getSocketFD(), POLLIN, 0};
    ASSERT_EQ(1, ::poll(&call, 1, 30000)) << diagnostics();

    const std::size_t stop = frontEnd().send("stopOpenVPN");
    EXPECT_EQ("", frontEnd().result(stop, 300)) << "answered before onOvpnStarted was";
    auto handler = std::make_shared<RecordingResponseHandler>();
    auto protocol = std::make_shared<TBinaryProtocol>(std::make_shared<TBufferedTransport>(socket));
    fw_response::BackendResponseProcessor(handler).process(protocol, protocol, nullptr);
    EXPECT_EQ(std::vector<std::string>{"onOvpnStarted()"}, handler->lines());
    EXPECT_EQ("-> true", frontEnd().result(stop)) << diagnostics();
    EXPECT_TRUE(engine().waitDone(raised)) << diagnostics();
}

// The front end's listener is gone (the test, the front end here, closes it) while OpenVPN goes on
// printing lines: each line's callback finds nobody at the port, and the daemon says so once, as
// what it is (nothing listens there), not once per line.
TEST_F(ScriptedEngineTest, AFrontEndThatLeftItsPortIsLoggedOnce) {
    const NetNamespace::Enter inside(*ns);
    auto listener = std::make_unique<TestListener>("127.0.0.1");
    const std::string port = std::to_string(listener->port());
    ASSERT_EQ("-> true", frontEnd().request("startAt " + port + " " + std::to_string(::getpid())))
        << diagnostics();
    ASSERT_EQ("-> true", frontEnd().startOpenVPN("client\ndev tun\n")) << diagnostics();
    listener.reset();
    for (int line = 0; line < 12; ++line) {
        ASSERT_TRUE(engine().command("log line " + std::to_string(line))) << diagnostics();
    }
    const std::string log = daemon->log();
    const std::string refused = "The callback connection to 127.0.0.1:" + port + " is not opened";
    EXPECT_EQ(1u, countOf(log, refused)) << log;
    EXPECT_EQ(1u, countOf(log, refused + ": nothing listens there")) << log;
    EXPECT_EQ(0u, countOf(log, "another process's")) << log;
}

// disconnectOpenVPN's own callback goes before the engine's callbacks queued behind a held one,
// so the request waits for the call on the wire only: once that one is answered, the request
// answers while the queued ones are still held (a request that waited for them would be
// answered only after the daemon gave them up, at their 10 s receive time-outs).
TEST_F(ScriptedEngineTest, DisconnectGoesBeforeQueuedCallbacks) {
    ASSERT_EQ("-> true", frontEnd().request("start"));
    HeldAnswer onWire;
    ASSERT_EQ("-> void", frontEnd().request(onWire.holdCommand("onOvpnConnected")));
    std::vector<std::unique_ptr<HeldAnswer>> queued;
    for (const char* callback : {"onNoHost", "onOvpnDisconnected", "onAuthenticationFailed"}) {
        queued.push_back(std::make_unique<HeldAnswer>());
        ASSERT_EQ("-> void", frontEnd().request(queued.back()->holdCommand(callback)));
    }
    std::vector<int> raised = {engine().send("spawn event 2")};
    ASSERT_TRUE(onWire.waitUntilHeld()) << diagnostics();
    for (const char* command : {"spawn event 9", "spawn event 11", "spawn event 8"}) {
        raised.push_back(engine().send(command));
    }
    // They queue up: each has reached the daemon (its line in "zavo.log") before its turn.
    ASSERT_TRUE(eventually([&] {
        const std::string log = daemon->log();
        return log.find("event type: 9 ") != std::string::npos &&
               log.find("event type: 11 ") != std::string::npos &&
               log.find("event type: 8 ") != std::string::npos;
    })) << diagnostics();
    const std::size_t disconnect = frontEnd().send("disconnectOpenVPN");
    // The held callback is let go only once the request's own callback waits for its turn: the
    // engine has been told to disconnect, and then nothing but that wait stops the request's
    // thread, so every thread of the daemon waiting in a system call means it waits there
    // (and the queued ones in theirs).
    const int pid = daemon->daemon().process().pid();
    ASSERT_TRUE(eventually(
        [&] {
            const std::vector<std::string> calls = engine().calls();
            return std::find(calls.begin(), calls.end(), "disconnect") != calls.end() &&
                   allThreadsWaitInSystemCalls(pid);
        },
        std::chrono::seconds(30)))
        << diagnostics();
    ASSERT_TRUE(onWire.release()) << diagnostics();
    EXPECT_EQ("-> true", frontEnd().result(disconnect)) << diagnostics();
    EXPECT_EQ(std::string::npos, daemon->log().find("not delivered"))
        << "disconnectOpenVPN answered once a queued callback was given up\n"
        << diagnostics();
    // The queued ones come one at a time, in the order they took their turns: each is let go
    // once it is held.
    for (std::size_t left = queued.size(); left > 0; --left) {
        HeldAnswer* next = nullptr;
        ASSERT_TRUE(eventually(
            [&] {
                for (const auto& answer : queued) {
                    if (answer->waitUntilHeld(std::chrono::milliseconds(0))) {
                        next = answer.get();
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(30)))
            << diagnostics();
        ASSERT_TRUE(next->release()) << diagnostics();
    }
    for (int number : raised) {
        EXPECT_TRUE(engine().waitDone(number)) << diagnostics();
    }
    const std::vector<std::string> callbacks = frontEnd().callbacks();
    ASSERT_EQ(5u, callbacks.size()) << diagnostics();
    EXPECT_EQ("onOvpnDisconnectedOk()", callbacks[1]) << diagnostics();
    EXPECT_EQ(std::string::npos, daemon->log().find("not delivered")) << diagnostics();
}

}  // namespace

struct PushedRouteRow {
    const char* name;
    std::string configText;
    bool killSwitch;
    bool kept;  // the outside route is still in the table once reported
};

std::ostream& operator<<(std::ostream& out, const PushedRouteRow& row) { return out << row.name; }

class PushedRouteTest : public ScriptedEngineTest,
                        public ::testing::WithParamInterface<PushedRouteRow> {};

INSTANTIATE_TEST_SUITE_P(
    Rows, PushedRouteTest,
    ::testing::Values(PushedRouteRow{"OutsideTheTunnelWhileHeld", "client\ndev tun\n", true, false},
                      // The user's own route line outside the tunnel is the user's choice.
                      PushedRouteRow{
                          "TheUsersOwnLine",
                          "client\ndev tun\nroute 192.168.90.0 255.255.255.0 net_gateway\n", true,
                          true},
                      PushedRouteRow{"WithoutTheKillSwitch", "client\ndev tun\n", false, true}),
    [](const ::testing::TestParamInfo<PushedRouteRow>& info) { return info.param.name; });

// While the kill switch holds, a route OpenVPN reports added that leaves outside the tunnel (the
// server pushed it through net_gateway or a gateway of the LAN) is removed and the front end told,
// before the tunnel comes up and after; a route through the tunnel stays.
TEST_P(PushedRouteTest, OnlyTheTunnelCarriesWhatTheServerRoutes) {
    const PushedRouteRow& row = GetParam();
    ASSERT_EQ("-> true", frontEnd().request("start"));
    ASSERT_EQ("-> true",
              frontEnd().startOpenVPN(row.configText, row.killSwitch ? "isKillSwitch=1" : ""))
        << diagnostics();
    ASSERT_NO_FATAL_FAILURE(connectAs("tester", "pw"));
    // OpenVPN adds the routes before it says the tunnel is up, and again at a reconnect.
    ns->execOrThrow(std::string("ip route add ") + kOutsideRoute);
    ns->execOrThrow(std::string("ip route add ") + kTunnelRoute + " onlink");
    ASSERT_TRUE(engine().raise(6, kOutsideRouteText)) << diagnostics();
    ASSERT_TRUE(engine().raise(6, kTunnelRouteText)) << diagnostics();
    ASSERT_TRUE(engine().raise(7, kTunnelAddress)) << diagnostics();
    EXPECT_EQ(row.kept, hasRoute(kOutsideRoute)) << diagnostics();
    EXPECT_TRUE(hasRoute(kTunnelRoute)) << diagnostics();
    const std::string told = kOutsideTold;
    const std::vector<std::string> callbacks = frontEnd().callbacks();
    EXPECT_EQ(row.kept ? 0 : 1, std::count(callbacks.begin(), callbacks.end(), told))
        << diagnostics();
    // A reconnect adds it again.
    ns->exec(std::string("ip route add ") + kOutsideRoute);
    ASSERT_TRUE(engine().raise(6, kOutsideRouteText)) << diagnostics();
    EXPECT_EQ(row.kept, hasRoute(kOutsideRoute)) << diagnostics();
    ASSERT_EQ("-> true", frontEnd().request("stopOpenVPN"));
}

// A route OpenVPN could not add is told to the front end with what OpenVPN named, once it says it
// failed; only OpenVPN's own lines count.
TEST_F(ScriptedEngineTest, ARouteOpenVpnCouldNotAddIsTold) {
    ASSERT_EQ("-> true", frontEnd().request("start"));
    beginSession("isKillSwitch=1");
    for (const std::string& line :
         {std::string("2026-12-13 10:30:01 PUSH: 'net_route_v4_add: 10.66.0.0/16 via 192.0.2.9'"),
          std::string("2026-12-13 10:30:01 net_route_v4_add: 10.77.0.0/16 via 192.0.2.1 dev "
                      "[NULL] table 0 metric -1"),
          std::string("2026-12-13 10:30:01 sitnl_send: rtnl: generic error (-101): Network is "
                      "unreachable"),
          std::string("2026-12-13 10:30:01 ERROR: Linux route add command failed")}) {
        ASSERT_TRUE(engine().command("log " + line)) << diagnostics();
    }
    ASSERT_TRUE(engine().raise(7, kTunnelAddress)) << diagnostics();
    const std::vector<std::string> callbacks = frontEnd().callbacks();
    EXPECT_EQ(1, std::count(callbacks.begin(), callbacks.end(),
                            "onOvpnLogs(OpenVPN could not add the route 10.77.0.0/16 via "
                            "192.0.2.1: the tunnel runs without it\\r\\n)"))
        << diagnostics();
    EXPECT_TRUE(hasRoute(kHeldPiece)) << "the kill switch holds: " << diagnostics();
    ASSERT_EQ("-> true", frontEnd().request("stopOpenVPN"));
}

// Events the engine delivers after stopOpenVPN belong to the session that ended: they are dropped
// and logged, the front end hears nothing of them and the host does not change. The same events
// within the session change it.
TEST_F(ScriptedEngineTest, EventsOfAnEndedSessionLeaveTheHostAlone) {
    const auto hostState = [&] {
        const NetNamespace::Enter inside(*ns);
        return std::make_tuple(ipv4RouteLines(true), stores->preferencesJson(),
                               stores->dynamicStoreJson());
    };
    const std::vector<std::string> tunnelEvents = {"event 10 10.8.0.53", "event 15 10.8.0.5",
                                                   std::string("event 7 ") + kTunnelAddress};
    ASSERT_EQ("-> true", frontEnd().request("start"));
    beginSession("isKillSwitch=1 isForceDNSSetup=1");
    const auto before = hostState();
    for (const std::string& command : tunnelEvents) {
        ASSERT_TRUE(engine().command(command)) << command << "\n" << diagnostics();
    }
    EXPECT_TRUE(hasRoute(kHeldPiece)) << diagnostics();
    EXPECT_EQ("[\"10.8.0.53\"]", stores->manualServersJson());
    EXPECT_NE("", daemon->dir().text("host-changes"));
    ASSERT_EQ("-> true", frontEnd().request("stopOpenVPN"));
    EXPECT_EQ(before, hostState()) << diagnostics();

    for (const std::string& command : tunnelEvents) {
        ASSERT_TRUE(engine().command(command)) << command << "\n" << diagnostics();
    }
    EXPECT_EQ(std::vector<std::string>({"onAssignedIP(10.8.0.6)"}), frontEnd().callbacks())
        << diagnostics();
    EXPECT_EQ(before, hostState()) << diagnostics();
    EXPECT_TRUE(hasRoute(kDefaultRoute));
    EXPECT_FALSE(hasRoute(kHeldPiece));
    EXPECT_EQ("", daemon->dir().text("host-changes"));
    EXPECT_EQ(3u, countOf(daemon->log(), "Dropped event: its session has ended")) << daemon->log();

    // The next session's events reach the front end again.
    beginSession("");
    ASSERT_TRUE(engine().command("event 9 vpn.example")) << diagnostics();
    EXPECT_EQ(std::vector<std::string>({"onAssignedIP(10.8.0.6)", "onNoHost()"}),
              frontEnd().callbacks())
        << diagnostics();
}
