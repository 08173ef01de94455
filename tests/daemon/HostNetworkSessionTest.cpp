// What the daemon changes on the host and how it puts it back, one whole session at a time: the
// laid-out daemon in the test network's client namespace (which has a default route through the
// server's link address) with its network stores and resolver file in a private mount namespace,
// the Python front end, the real OpenVPN server. Every session ends with the routing table and
// the stored network settings as they were before it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DaemonSession.h"
#include "Eventually.h"
#include "FileSystemConditions.h"
#include "HostStores.h"
#include "IpJson.h"
#include "LocalLink.h"
#include "ObfsProxyStandIn.h"
#include "OutsideAddress.h"
#include "PacketFilterState.h"
#include "SessionNetwork.h"
#include "StepWatch.h"
#include "processes/ProcessManager.h"

using namespace testsupport;

namespace {

// The engine's management directories ("mgmt-...") in `directory`.
size_t engineDirectoriesIn(const std::string& directory) {
    size_t found = 0;
    if (DIR* listing = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            found += std::string(entry->d_name).rfind("mgmt-", 0) == 0 ? 1 : 0;
        }
        ::closedir(listing);
    }
    return found;
}

const int kPort = 9090;  // the client namespace is the test's own
const int kLongWaitMs = 30000;
// The default adapter's own DNS servers.
const std::vector<std::string> kOwnServers = {"10.201.0.10", "10.201.0.11"};
// The servers the test network pushes.
const std::vector<std::string> kPushedServers = {"10.8.0.53", "10.8.0.54"};

// `texts` as Python's json.dumps writes a list of texts.
std::string jsonList(const std::vector<std::string>& texts) {
    std::string json = "[";
    for (const std::string& text : texts) {
        json += (json.size() > 1 ? ", \"" : "\"") + text + "\"";
    }
    return json + "]";
}

// What a session must leave as it found it.
struct HostState {
    std::vector<std::string> routes;
    std::string preferences;
    std::string dynamicStore;
};

class HostNetworkTest : public SessionNetworkTest {
protected:
    OpenVpnTestNetwork::Options networkOptions() const override {
        OpenVpnTestNetwork::Options options;
        options.clientDefaultRoute = true;
        options.pushDns = serverPushesDns();
        if (throughObfs4()) {
            options.transport = OpenVpnTestNetwork::Transport::Obfs4;
        }
        return options;
    }
    virtual bool serverPushesDns() const { return true; }
    // Whether the session goes through the obfs4 proxy (the real one, our stand-in in front of
    // obfs4proxy) to an obfs4 server in front of OpenVPN.
    virtual bool throughObfs4() const { return false; }

    // Seeds the stores and starts the daemon and the front end; the host state before.
    // `prepare` sees the daemon's directory before the daemon first starts.
    HostState begin(HostStores::Dns dns,
                    const std::function<void(const DaemonDir&)>& prepare = nullptr) {
        stores = std::make_unique<HostStores>(network->clientLinkName(), dns, kOwnServers);
        const HostState before = hostState();
        std::vector<BindMount> mounts = stores->mounts();
        mounts.insert(mounts.end(), extraMounts.begin(), extraMounts.end());
        session = std::make_unique<DaemonSession>(
            *network, kPort, mounts, [this, prepare](const DaemonDir& runDir) {
                if (throughObfs4()) {
                    standIn =
                        std::make_unique<ObfsProxyStandIn>(runDir, ObfsProxyStandIn::Mode::Forward);
                }
                if (prepare) {
                    prepare(runDir);
                }
            });
        return before;
    }

    // The start fields that send the session through the network's obfs4 server.
    std::string obfs4Fields() const {
        return "isObfsProxy=1 obfsProxyHost=" + network->serverAddress() +
               " obfsProxyPort=" + std::to_string(network->obfs4Port()) +
               " obfsProxyCert=" + network->obfs4Cert();
    }

    // Connects and waits for the tunnel address.
    int connect(const std::string& fields = "") {
        const std::size_t from = frontEnd().callbacks().size();
        const int pid = session->connect(network->password(), fields);
        EXPECT_TRUE(frontEnd().waitForCallback("onAssignedIP(" + network->firstClientAddress(),
                                               kLongWaitMs, from))
            << session->diagnostics();
        return pid;
    }

    // Connects with the kill switch and forced DNS and waits until both have changed the host.
    void connectChangingTheHost() {
        connect("isKillSwitch=1 isForceDNSSetup=1");
        ASSERT_TRUE(eventually([&] { return isHeld(); })) << session->diagnostics();
        ASSERT_TRUE(eventually([&] {
            return stores->manualServersJson() == jsonList(kPushedServers);
        })) << stores->manualServersJson();
    }

    PythonFrontEnd& frontEnd() { return session->frontEnd(); }

    std::string request(const std::string& line) { return frontEnd().request(line); }

    HostState hostState() {
        return {routeLines(), stores->preferencesJson(), stores->dynamicStoreJson()};
    }

    void expectRestored(const HostState& before) {
        const HostState after = hostState();
        EXPECT_EQ(before.routes, after.routes) << session->diagnostics();
        EXPECT_EQ(before.preferences, after.preferences);
        EXPECT_EQ(before.dynamicStore, after.dynamicStore);
    }

    // Whether the host is as `before` was, waiting up to `timeout` for it.
    bool eventuallyRestored(const HostState& before,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return eventually(
            [&] {
                const HostState now = hostState();
                return now.routes == before.routes && now.preferences == before.preferences &&
                       now.dynamicStore == before.dynamicStore;
            },
            timeout);
    }

    // Both families, every table, and the stores.
    std::string snapshot() const {
        return network->clientNamespace().execOrFail(
                   "ip -j route show table all && ip -j -6 route show table all") +
               stores->preferencesJson() + stores->dynamicStoreJson();
    }

    bool eventuallySnapshot(const std::string& expected,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return eventually([&] { return snapshot() == expected; }, timeout);
    }

    // The client namespace's IPv4 main table, the kernel's own routes included.
    std::vector<std::string> routeLines() const {
        const NetNamespace::Enter inside(network->clientNamespace());
        return ipv4RouteLines(true);
    }

    // Whether a line of the table contains `fragment`.
    bool hasRoute(const std::string& fragment) const {
        for (const std::string& line : routeLines()) {
            if (line.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Whether a real packet from the client namespace reaches `address`: a TCP connection
    // attempt to a port nobody listens on is answered (refused) only when it arrived.
    bool reaches(const std::string& address) const {
        return network->clientNamespace().exec(
                   "python3 -c 'import socket, sys\n"
                   "s = socket.socket(socket.AF_INET6 if \":\" in sys.argv[1] else "
                   "socket.AF_INET)\n"
                   "s.settimeout(2)\n"
                   "try:\n    s.connect((sys.argv[1], 9))\n"
                   "except ConnectionRefusedError:\n    sys.exit(0)\n"
                   "except OSError:\n    sys.exit(1)\n' " +
                   address) == 0;
    }

    // Kills the daemon (SIGKILL) and waits until it has ended.
    void killDaemon() {
        ChildProcess& daemon = session->daemon().process();
        daemon.signal(SIGKILL);
        ASSERT_TRUE(eventually([&] { return !daemon.running(); }));
    }

    bool hasDefaultRoute() const {
        return hasRoute("0.0.0.0/0 via " + network->serverAddress() + " dev " +
                        network->clientLinkName());
    }
    // Whether the kill switch holds the host: its packet filter is in place.
    bool isHeld() const { return packetFilterHolds(network->clientNamespace()); }

    std::unique_ptr<HostStores> stores;
    std::unique_ptr<ObfsProxyStandIn> standIn;
    std::unique_ptr<DaemonSession> session;
    // Mounted for the daemon besides the stores (its /etc/hosts).
    std::vector<BindMount> extraMounts;
};

enum class End { StopRequest, OpenVpnKilled };

// One whole session: how it starts, what holds while it is connected, how it ends.
struct SessionRow {
    const char* name;
    std::string startFields;  // OvpnStartArgs fields of startOpenVPN
    HostStores::Dns dns;
    bool serverPushesDns;
    End end;
    // While connected:
    bool held;                            // the kill switch holds (the host's default stays)
    std::vector<std::string> dnsServers;  // set by hand on the default adapter
    std::vector<std::string> routes;      // fragments of table lines
    bool obfs4 = false;                   // through the obfs4 proxy (its fields added)
};

std::ostream& operator<<(std::ostream& out, const SessionRow& row) { return out << row.name; }

class SessionTableTest : public HostNetworkTest, public ::testing::WithParamInterface<SessionRow> {
protected:
    bool serverPushesDns() const override { return GetParam().serverPushesDns; }
    bool throughObfs4() const override { return GetParam().obfs4; }

    void SetUp() override {
        if (GetParam().obfs4) {
            REQUIRE_OBFS4PROXY();
        }
        HostNetworkTest::SetUp();
    }
};

const char* const kPushedRoute = "192.168.77.0/24 via 10.8.0.5 dev tun0";

INSTANTIATE_TEST_SUITE_P(
    Sessions, SessionTableTest,
    ::testing::Values(SessionRow{"Plain",
                                 "",
                                 HostStores::Dns::Manual,
                                 true,
                                 End::StopRequest,
                                 false,
                                 kOwnServers,
                                 {kPushedRoute}},
                      SessionRow{"KillSwitch",
                                 "isKillSwitch=1",
                                 HostStores::Dns::Manual,
                                 true,
                                 End::StopRequest,
                                 true,
                                 kOwnServers,
                                 {kPushedRoute}},
                      SessionRow{"KillSwitchOpenVpnKilled",
                                 "isKillSwitch=5",
                                 HostStores::Dns::Manual,
                                 true,
                                 End::OpenVpnKilled,
                                 true,
                                 kOwnServers,
                                 {kPushedRoute}},
                      SessionRow{"ForcedDns",
                                 "isForceDNSSetup=1",
                                 HostStores::Dns::Manual,
                                 true,
                                 End::StopRequest,
                                 false,
                                 kPushedServers,
                                 {}},
                      SessionRow{"ForcedDnsOverAutomaticDns",
                                 "isForceDNSSetup=1",
                                 HostStores::Dns::Automatic,
                                 true,
                                 End::StopRequest,
                                 false,
                                 kPushedServers,
                                 {}},
                      // Nothing pushed: forcing must not wipe the adapter's own servers.
                      SessionRow{"ForcedDnsNothingPushed",
                                 "isForceDNSSetup=1",
                                 HostStores::Dns::Manual,
                                 false,
                                 End::StopRequest,
                                 false,
                                 kOwnServers,
                                 {}},
                      SessionRow{"KillSwitchAndForcedDnsOpenVpnKilled",
                                 "isKillSwitch=1 isForceDNSSetup=1",
                                 HostStores::Dns::Manual,
                                 true,
                                 End::OpenVpnKilled,
                                 true,
                                 kPushedServers,
                                 {}},
                      // The proxy server's host route through the old gateway, the two halves
                      // of the address space through the tunnel's gateway at the old metric + 1.
                      SessionRow{"Obfs4",
                                 "",
                                 HostStores::Dns::Manual,
                                 true,
                                 End::StopRequest,
                                 false,
                                 kOwnServers,
                                 {"unicast 10.201.0.1/32 via 10.201.0.1 dev ",
                                  "unicast 0.0.0.0/1 via 10.8.0.5 dev tun0 metric 1 ",
                                  "unicast 128.0.0.0/1 via 10.8.0.5 dev tun0 metric 1 "},
                                 true}),
    [](const ::testing::TestParamInfo<SessionRow>& info) { return info.param.name; });

TEST_P(SessionTableTest, LeavesTheHostAsItFoundIt) {
    const SessionRow& row = GetParam();
    const HostState before = begin(row.dns);
    ASSERT_TRUE(hasDefaultRoute());
    const int pid = connect(row.obfs4 ? obfs4Fields() : row.startFields);

    EXPECT_TRUE(eventually([&] { return isHeld() == row.held; })) << session->diagnostics();
    EXPECT_TRUE(hasDefaultRoute()) << "the host's own default stays";
    EXPECT_TRUE(eventually([&] { return stores->manualServersJson() == jsonList(row.dnsServers); }))
        << stores->manualServersJson() << session->diagnostics();
    for (const std::string& route : row.routes) {
        EXPECT_TRUE(eventually([&] { return hasRoute(route); })) << route << session->diagnostics();
    }
    // The tunnel's state is mirrored into its service entries while connected.
    EXPECT_TRUE(stores->dynamicStoreHas("State:/Network/Service/tun0/IPv4"))
        << stores->dynamicStoreJson();

    if (row.end == End::StopRequest) {
        EXPECT_EQ("-> true", request("stopOpenVPN"));
    } else {
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGKILL);
        EXPECT_TRUE(frontEnd().waitForCallback("onOvpnTerminated()", 10000))
            << session->diagnostics();
        // With the kill switch the host stays blocked until the user stops.
        if (row.held) {
            EXPECT_TRUE(isHeld()) << session->diagnostics();
            EXPECT_EQ("-> true", request("stopOpenVPN"));
        }
    }
    expectRestored(before);
}

TEST_F(HostNetworkTest, StalledServerIsReportedAndStopRestoresTheHost) {
    const HostState before = begin(HostStores::Dns::Manual);
    ASSERT_NO_FATAL_FAILURE(connectChangingTheHost());
    network->pauseServer();
    EXPECT_TRUE(frontEnd().waitForCallback("onOvpnDisconnected()", 15000))
        << session->diagnostics();
    EXPECT_TRUE(isHeld()) << "the kill switch holds while the tunnel is down";
    EXPECT_EQ("-> true", request("stopOpenVPN"));
    network->resumeServer();
    expectRestored(before);
}

// How a session with the kill switch and forced DNS ends.
enum class Ending {
    StopRequest,
    OpenVpnKilled,
    FrontEndGone,
    DaemonTerminated,          // SIGTERM
    DaemonInterrupted,         // SIGINT
    DaemonKilledAndRestarted,  // SIGKILL, then a new daemon in the same directory
};

struct EndingRow {
    const char* name;
    Ending ending;
};

std::ostream& operator<<(std::ostream& out, const EndingRow& row) { return out << row.name; }

class SessionEndingTest : public HostNetworkTest,
                          public ::testing::WithParamInterface<EndingRow> {};

INSTANTIATE_TEST_SUITE_P(
    Endings, SessionEndingTest,
    ::testing::Values(EndingRow{"StopOpenVpn", Ending::StopRequest},
                      EndingRow{"OpenVpnKilled", Ending::OpenVpnKilled},
                      EndingRow{"FrontEndGone", Ending::FrontEndGone},
                      EndingRow{"DaemonSigterm", Ending::DaemonTerminated},
                      EndingRow{"DaemonSigint", Ending::DaemonInterrupted},
                      EndingRow{"DaemonSigkillThenRestart", Ending::DaemonKilledAndRestarted}),
    [](const ::testing::TestParamInfo<EndingRow>& info) { return info.param.name; });

// Every way a session ends leaves the routing table, the preferences and the dynamic store as
// they were, no OpenVPN, no journal of host changes and no temporary configuration.
TEST_P(SessionEndingTest, PutsTheHostBack) {
    const Ending ending = GetParam().ending;
    const HostState before = begin(HostStores::Dns::Manual);
    ASSERT_NO_FATAL_FAILURE(connectChangingTheHost());
    ASSERT_TRUE(eventually([&] {
        return stores->dynamicStoreHas("State:/Network/Service/tun0/IPv4");
    })) << stores->dynamicStoreJson();
    const std::string pidText = session->readPidFile();
    ASSERT_FALSE(pidText.empty());
    const int pid = std::stoi(pidText);
    EXPECT_NE("", session->logText("host-changes")) << "the changes are recorded while connected";

    ChildProcess& daemon = session->daemon().process();
    bool daemonEnds = true;
    switch (ending) {
        case Ending::StopRequest:
            EXPECT_EQ("-> true", request("stopOpenVPN"));
            daemonEnds = false;
            break;
        case Ending::OpenVpnKilled:
            ::kill(pid, SIGKILL);
            EXPECT_TRUE(frontEnd().waitForCallback("onOvpnTerminated()", 10000))
                << session->diagnostics();
            // The kill switch holds until the user stops.
            EXPECT_TRUE(isHeld()) << session->diagnostics();
            EXPECT_EQ("-> true", request("stopOpenVPN"));
            daemonEnds = false;
            break;
        case Ending::FrontEndGone:
            frontEnd().kill();
            break;
        case Ending::DaemonTerminated:
            daemon.signal(SIGTERM);
            break;
        case Ending::DaemonInterrupted:
            daemon.signal(SIGINT);
            break;
        case Ending::DaemonKilledAndRestarted:
            ASSERT_NO_FATAL_FAILURE(killDaemon());
            // Nothing puts the host back while no daemon runs.
            EXPECT_TRUE(isHeld());
            session->startDaemon();
            daemonEnds = false;
            break;
    }
    if (daemonEnds) {
        ASSERT_TRUE(eventually([&] { return !daemon.running(); }, std::chrono::seconds(15)))
            << session->diagnostics();
        EXPECT_EQ(std::optional<int>(0), daemon.exitStatus()) << session->diagnostics();
    }
    // After a restart, before any request.
    EXPECT_TRUE(eventuallyRestored(before)) << session->diagnostics();
    expectRestored(before);
    EXPECT_TRUE(eventually([&] { return ProcessManager::isProcessExited(pid); }));
    EXPECT_EQ("", session->logText("host-changes"));
    if (ending == Ending::DaemonKilledAndRestarted) {
        EXPECT_NE(std::string::npos,
                  session->logText("zavo.log").find("Put back the default route"))
            << session->logText("zavo.log");
        EXPECT_TRUE(session->daemon().process().running());
    }
    // The daemon that ended, or the one that started after it, left no private key behind.
    if (daemonEnds || ending == Ending::DaemonKilledAndRestarted) {
        EXPECT_EQ("", session->logText("out/vpn-temp.ovpn"));
        EXPECT_EQ(engineDirectoriesIn(session->dir().file("out")), 0u);
    }
}

// Route churn from another process while connecting never costs the host its default route:
// each of fifteen kill-switch sessions ends with the table as it was (the churned routes aside).
TEST_F(HostNetworkTest, RouteChurnNeverLosesTheDefaultRoute) {
    const std::string churned = "10.250.";
    const auto withoutChurn = [&](std::vector<std::string> lines) {
        std::vector<std::string> kept;
        for (const std::string& line : lines) {
            if (line.find(churned) == std::string::npos) {
                kept.push_back(line);
            }
        }
        return kept;
    };
    const HostState before = begin(HostStores::Dns::Manual);
    ChildProcess churn;
    const std::string link = network->clientLinkName();
    churn.start({"/bin/sh", "-c",
                 "i=0; while :; do i=$(( (i + 1) % 200 )); "
                 "ip route add " +
                     churned + "$i.0/24 dev " + link +
                     " 2>/dev/null; "
                     "ip route del " +
                     churned + "$i.0/24 dev " + link + " 2>/dev/null; done"},
                "/dev/null", &network->clientNamespace());
    for (int round = 1; round <= 15; ++round) {
        SCOPED_TRACE("session " + std::to_string(round));
        const std::size_t logged = session->logText("zavo.log").size();
        connect("isKillSwitch=1");
        // The kill switch holds, or the daemon said why it does not.
        EXPECT_TRUE(eventually([&] {
            return isHeld() ||
                   session->logText("zavo.log").find("Kill switch not engaged", logged) !=
                       std::string::npos;
        })) << session->diagnostics();
        // The engine keeps its management connection until told to leave it.
        EXPECT_EQ("-> true", request("disconnectOpenVPN"));
        EXPECT_EQ("-> true", request("stopOpenVPN"));
        EXPECT_TRUE(eventually([&] { return hasDefaultRoute() && !isHeld(); }))
            << session->diagnostics();
        EXPECT_EQ(withoutChurn(before.routes), withoutChurn(routeLines()))
            << session->diagnostics();
        if (HasFailure()) {
            break;
        }
    }
    EXPECT_TRUE(churn.running()) << "the churn went on all along";
    churn.stop();
    // The churn may have been stopped between its add and its delete.
    network->clientNamespace().execOrFail("ip route flush root " + churned + "0.0/16");
    expectRestored(before);
}

// A start through the obfs4 proxy, then one without it during the session, which is refused:
// the routes the first added are removed at the stop.
class ObfsThenPlainTest : public HostNetworkTest {
protected:
    bool throughObfs4() const override { return true; }
    void SetUp() override {
        REQUIRE_OBFS4PROXY();
        HostNetworkTest::SetUp();
    }
};

TEST_F(ObfsThenPlainTest, RoutesOfTheProxyAreRemovedAfterAStartWithoutIt) {
    const HostState before = begin(HostStores::Dns::Manual);
    connect(obfs4Fields());
    const std::vector<std::string> proxyRoutes = {
        "unicast " + network->serverAddress() + "/32 via " + network->serverAddress() + " dev ",
        "unicast 0.0.0.0/1 via 10.8.0.5 dev tun0 ", "unicast 128.0.0.0/1 via 10.8.0.5 dev tun0 "};
    for (const std::string& route : proxyRoutes) {
        EXPECT_TRUE(eventually([&] { return hasRoute(route); })) << route << session->diagnostics();
    }
    EXPECT_EQ("-> false", frontEnd().startOpenVPN(network->clientConfig()));
    for (const std::string& route : proxyRoutes) {
        EXPECT_TRUE(hasRoute(route)) << route << session->diagnostics();
    }
    EXPECT_EQ("-> true", request("stopOpenVPN"));
    for (const std::string& route : proxyRoutes) {
        EXPECT_FALSE(hasRoute(route)) << route << session->diagnostics();
    }
    expectRestored(before);
}

// A journal of host changes left at start that cannot be trusted is set aside with a log line
// and changes nothing; a sound one is replayed and removed. The engine's temporary
// configuration left beside it is removed either way.
struct JournalRow {
    const char* name;
    // The journal's text from the route it names and the adapter's name.
    std::function<std::string(const std::string& gateway, const std::string& link)> text;
    int mode;
    bool replayed;
};

std::ostream& operator<<(std::ostream& out, const JournalRow& row) { return out << row.name; }

// A sound journal: a route to remove and DNS servers to write.
std::string soundJournal(const std::string& gateway, const std::string& link) {
    return "quillon host changes 1\nroute 10.77.0.0 255.255.0.0 " + gateway + "\ndns " + link +
           " 10.9.9.9\nend 2\n";
}

class LeftoverJournalTest : public HostNetworkTest,
                            public ::testing::WithParamInterface<JournalRow> {};

INSTANTIATE_TEST_SUITE_P(
    Journals, LeftoverJournalTest,
    ::testing::Values(JournalRow{"Sound", soundJournal, 0600, true},
                      JournalRow{"Truncated",
                                 [](const std::string& gateway, const std::string& link) {
                                     const std::string text = soundJournal(gateway, link);
                                     return text.substr(0, text.find("end"));
                                 },
                                 0600, false},
                      JournalRow{"CutInALine",
                                 [](const std::string& gateway, const std::string& link) {
                                     const std::string text = soundJournal(gateway, link);
                                     return text.substr(0, text.find("10.9.9.9") + 4);
                                 },
                                 0600, false},
                      JournalRow{"Garbage",
                                 [](const std::string&, const std::string&) {
                                     static const char bytes[] =
                                         "\x7f"
                                         "ELF\x02\x01\x01\x00garbage\xff\xfe\n";
                                     return std::string(bytes, sizeof bytes - 1);
                                 },
                                 0600, false},
                      JournalRow{"ExtraWord",
                                 [](const std::string& gateway, const std::string& link) {
                                     return "quillon host changes 1\nroute 10.77.0.0 255.255.0.0 " +
                                            gateway + " metric\ndns " + link + " 10.9.9.9\nend 2\n";
                                 },
                                 0600, false},
                      JournalRow{"BadServer",
                                 [](const std::string& gateway, const std::string& link) {
                                     return "quillon host changes 1\nroute 10.77.0.0 255.255.0.0 " +
                                            gateway + "\ndns " + link + " 10.9.9.9;x\nend 2\n";
                                 },
                                 0600, false},
                      JournalRow{"WritableByOthers", soundJournal, 0666, false}),
    [](const ::testing::TestParamInfo<JournalRow>& info) { return info.param.name; });

TEST_P(LeftoverJournalTest, IsReplayedOnlyWhenSound) {
    const JournalRow& row = GetParam();
    const std::string gateway = network->serverAddress();
    network->clientNamespace().execOrFail("ip route add 10.77.0.0/16 via " + gateway);
    const std::string text = row.text(gateway, network->clientLinkName());
    const HostState before = begin(HostStores::Dns::Manual, [&](const DaemonDir& runDir) {
        writeFile(runDir.file("host-changes"), text, row.mode);
        ::chmod(runDir.file("host-changes").c_str(), row.mode);
        // The earlier run also left the engine's temporary configuration and password.
        ::mkdir(runDir.file("out").c_str(), 0755);
        writeFile(runDir.file("out/vpn-temp.ovpn"), "<key>\nleft behind\n</key>\n", 0600);
        ::mkdir(runDir.file("out/mgmt-left").c_str(), 0700);
        writeFile(runDir.file("out/mgmt-left/mgmt.pw"), "0123456789abcdef\n", 0600);
    });
    EXPECT_EQ("", session->logText("out/vpn-temp.ovpn"));
    EXPECT_EQ(engineDirectoriesIn(session->dir().file("out")), 0u);
    const std::string log = session->logText("zavo.log");
    EXPECT_EQ("", session->logText("host-changes"));
    if (row.replayed) {
        EXPECT_FALSE(hasRoute("10.77.0.0/16")) << log;
        EXPECT_EQ(jsonList({"10.9.9.9"}), stores->manualServersJson()) << log;
        EXPECT_NE(std::string::npos, log.find("Put back the route to 10.77.0.0")) << log;
        EXPECT_EQ("", session->logText("host-changes.unreadable"));
    } else {
        expectRestored(before);
        EXPECT_TRUE(hasRoute("10.77.0.0/16 via " + gateway));
        EXPECT_EQ(text, session->logText("host-changes.unreadable"));
        EXPECT_NE(std::string::npos, log.find("Host journal of an earlier run not read")) << log;
        EXPECT_EQ(std::string::npos, log.find("Put back")) << log;
    }
}

// A second startOpenVPN while connected, with the kill switch and forced DNS off, is refused with
// its reason and changes nothing: the same OpenVPN runs, and the session keeps its options, also
// when the server goes away and comes back (the tunnel's host steps run again). The stop puts
// the host back.
TEST_F(HostNetworkTest, ASecondStartWhileConnectedChangesNothing) {
    const HostState before = begin(HostStores::Dns::Manual);
    ASSERT_NO_FATAL_FAILURE(connectChangingTheHost());
    const std::string pid = session->readPidFile();
    const std::size_t from = frontEnd().callbacks().size();
    EXPECT_EQ("-> false", frontEnd().startOpenVPN(network->clientConfig()));
    EXPECT_TRUE(frontEnd().waitForCallback("onOvpnLogs(A session is running: ", 5000, from))
        << session->diagnostics();
    network->stopServer();
    ASSERT_TRUE(frontEnd().waitForCallback("onOvpnDisconnected()", kLongWaitMs, from))
        << session->diagnostics();
    network->startServer();
    ASSERT_TRUE(frontEnd().waitForCallback("onAssignedIP(" + network->firstClientAddress(),
                                           kLongWaitMs, from))
        << session->diagnostics();
    EXPECT_TRUE(isHeld()) << session->diagnostics();
    EXPECT_EQ(jsonList(kPushedServers), stores->manualServersJson());
    EXPECT_EQ(pid, session->readPidFile());
    const std::vector<std::string> callbacks = frontEnd().callbacks();
    EXPECT_EQ(1, std::count(callbacks.begin(), callbacks.end(), "onOvpnStarted()"));
    EXPECT_EQ("-> true", request("stopOpenVPN"));
    expectRestored(before);
}

// Connect pressed again while connected, and a connect after disconnectOpenVPN: the tunnel
// stays up with the host changed, and what the front end and the stop put back is still what
// the host had before the connection, not the forced servers in place now.
TEST_F(HostNetworkTest, ConnectWhileTheTunnelIsUpKeepsWhatIsPutBack) {
    const HostState before = begin(HostStores::Dns::Manual);
    ASSERT_NO_FATAL_FAILURE(connectChangingTheHost());
    const std::string login = "connectOpenVPN " + network->userName() + " " + network->password();
    EXPECT_EQ("-> true", request(login));
    EXPECT_EQ("-> true", request("disconnectOpenVPN"));
    const std::size_t from = frontEnd().callbacks().size();
    const std::size_t logged = session->logText("zavo.log").size();
    EXPECT_EQ("-> true", request(login));
    ASSERT_TRUE(frontEnd().waitForCallback("onOvpnConnected()", kLongWaitMs, from))
        << session->diagnostics();
    // The tunnel is reported again, and its pushed servers applied again right after.
    ASSERT_TRUE(eventually([&] {
        return session->logText("zavo.log").find("setDNSAddresses: ", logged) != std::string::npos;
    })) << session->diagnostics();
    EXPECT_EQ(jsonList(kPushedServers), stores->manualServersJson());
    EXPECT_EQ("-> true", request("removeDNSAddresses"));
    EXPECT_EQ(jsonList(kOwnServers), stores->manualServersJson());
    EXPECT_EQ("-> true", request("stopOpenVPN"));
    expectRestored(before);
}

// The kill switch never took the route away: stopping leaves the host's own route as it is.
TEST_F(HostNetworkTest, KillSwitchWithRefusedLoginChangesNothing) {
    const HostState before = begin(HostStores::Dns::Manual);
    session->connect("wrong-password", "isKillSwitch=1 isForceDNSSetup=1");
    ASSERT_TRUE(frontEnd().waitForCallback("onAuthenticationFailed()", kLongWaitMs))
        << session->diagnostics();
    EXPECT_EQ("-> true", request("stopOpenVPN"));
    expectRestored(before);
}

// The default route of an earlier connection is not brought back into a host that had none
// when this connection began.
TEST_F(HostNetworkTest, KillSwitchWithoutADefaultRouteAddsNone) {
    begin(HostStores::Dns::Manual);
    connect("isKillSwitch=1 isForceDNSSetup=1");
    // The engine keeps its management connection until told to leave it.
    EXPECT_EQ("-> true", request("disconnectOpenVPN"));
    EXPECT_EQ("-> true", request("stopOpenVPN"));
    ASSERT_TRUE(hasDefaultRoute()) << session->diagnostics();

    network->clientNamespace().execOrFail("ip route del default");
    const HostState before = hostState();
    connect("isKillSwitch=1 isForceDNSSetup=1");
    EXPECT_EQ("-> true", request("stopOpenVPN"));
    expectRestored(before);
    EXPECT_NE(std::string::npos, session->logText("zavo.log").find("No default route to restore\n"))
        << session->logText("zavo.log");
}

// The route and DNS requests of a front end, one after the other in one connected session.
TEST_F(HostNetworkTest, RouteAndDnsRequests) {
    struct Row {
        const char* request;
        const char* result;
        std::vector<std::string> present;  // fragments of table lines
        std::vector<std::string> absent;
        std::vector<std::string> dnsServers;  // set by hand on the default adapter afterwards
    };
    const std::string viaTunnel = " via 10.8.0.5 dev tun0 metric ";
    const std::vector<Row> rows = {
        {"setRoutes 10.50.0.0,255.255.0.0,10.8.0.5,3 10.51.0.0,255.255.0.0,10.8.0.5,4",
         "-> true",
         {"10.50.0.0/16" + viaTunnel + "3", "10.51.0.0/16" + viaTunnel + "4"},
         {},
         kOwnServers},
        {"removeRoutes 10.50.0.0,255.255.0.0,10.8.0.5,3 10.51.0.0,255.255.0.0,,",
         "-> true",
         {},
         {"10.50.0.0/16", "10.51.0.0/16"},
         kOwnServers},
        // Each bad text fails its own route only.
        {"setRoutes 10.52.0.0,255.255.0.0,10.8.0.5,3 010.53.0.0,255.255.0.0,10.8.0.5,3 "
         "10.54.0.0,255.255.0.256,10.8.0.5,3 10.55.0.0,255.255.0.0,10.8.0.5x,3 "
         "10.56.0.0,255.255.0.0,10.8.0.5,3x 10.57.0.0,255.255.0.0,10.8.0.5,3",
         "-> false",
         {"10.52.0.0/16" + viaTunnel + "3", "10.57.0.0/16" + viaTunnel + "3"},
         {"10.53.0.0", "8.53.0.0", "10.54.0.0", "10.55.0.0", "10.56.0.0"},
         kOwnServers},
        // The kernel refuses a gateway the tunnel cannot reach; the other routes are added.
        {"setRoutes 10.58.0.0,255.255.0.0,10.8.0.5,3 10.59.0.0,255.255.0.0,203.0.113.9,3 "
         "10.60.0.0,255.255.0.0,10.8.0.5,3",
         "-> false",
         {"10.58.0.0/16" + viaTunnel + "3", "10.60.0.0/16" + viaTunnel + "3"},
         {"10.59.0.0"},
         kOwnServers},
        {"removeRoutes 10.52.0.0,255.255.0.0,10.8.0.5, 10.57.0.0,255.255.0.0,not-an-address, "
         "10.99.0.0,255.255.0.0,,",
         "-> false",
         {"10.57.0.0/16"},
         {"10.52.0.0/16"},
         kOwnServers},
        {"setRoutes", "-> true", {}, {}, kOwnServers},
        {"removeRoutes", "-> true", {}, {}, kOwnServers},
        {"setDNSAddresses 10.9.9.1,10.9.9.2", "-> true", {}, {}, {"10.9.9.1", "10.9.9.2"}},
        {"setDNSAddresses 10.9.9.3,not-an-address", "-> false", {}, {}, {"10.9.9.1", "10.9.9.2"}},
        {"removeDNSAddresses 10.9.9.1", "-> true", {}, {}, kOwnServers},
        {"setDNSAddresses", "-> true", {}, {}, {}},
        {"removeDNSAddresses", "-> true", {}, {}, kOwnServers},
    };
    const HostState before = begin(HostStores::Dns::Manual);
    connect();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        EXPECT_EQ(row.result, request(row.request));
        for (const std::string& route : row.present) {
            EXPECT_TRUE(hasRoute(route)) << route;
        }
        for (const std::string& route : row.absent) {
            EXPECT_FALSE(hasRoute(route)) << route;
        }
        EXPECT_EQ(jsonList(row.dnsServers), stores->manualServersJson());
    }
    EXPECT_EQ("-> true", request("stopOpenVPN"));
    expectRestored(before);
}

// The route requests change the host for the session only: a route of the host the front end
// removed comes back, one it set goes, however the session ends (after a SIGKILL at the next
// start); and the daemon says the host is put back only when it is. The host route taken away
// (a static one: it comes back as one) leaves through an interface of its own, which the last
// case deletes before the end.
enum class SessionEnd { Stop, Terminated, KilledAndRestarted, TerminatedWithoutTheInterface };

class RouteRequestsTest : public HostNetworkTest,
                          public ::testing::WithParamInterface<SessionEnd> {};

std::string endName(const ::testing::TestParamInfo<SessionEnd>& info) {
    switch (info.param) {
        case SessionEnd::Stop:
            return "Stop";
        case SessionEnd::Terminated:
            return "Terminated";
        case SessionEnd::KilledAndRestarted:
            return "KilledAndRestarted";
        case SessionEnd::TerminatedWithoutTheInterface:
            return "TerminatedWithoutTheInterface";
    }
    return "";
}

INSTANTIATE_TEST_SUITE_P(Ends, RouteRequestsTest,
                         ::testing::Values(SessionEnd::Stop, SessionEnd::Terminated,
                                           SessionEnd::KilledAndRestarted,
                                           SessionEnd::TerminatedWithoutTheInterface),
                         endName);

TEST_P(RouteRequestsTest, WhatTheyChangeIsUndone) {
    const std::string hostRoute = "10.67.0.0/16 via 10.69.0.254 dev qside0";
    const std::string setRoute = "10.68.0.0/16 via 10.8.0.5 dev tun0 metric 3";
    const NetNamespace& client = network->clientNamespace();
    client.execOrFail(
        "ip link add qside0 type veth peer name qside1 && ip link set qside1 up && "
        "ip addr add 10.69.0.1/24 dev qside0 && "
        "ip link set qside0 up && ip route add 10.67.0.0/16 via 10.69.0.254 proto static");
    const HostState before = begin(HostStores::Dns::Manual);
    // The session has begun (`start`); its connection is not up yet.
    EXPECT_EQ("-> false", request("removeRoutes 10.67.0.0,255.255.0.0,,"));
    EXPECT_TRUE(hasRoute(hostRoute));
    connect();
    EXPECT_EQ("-> true", request("removeRoutes 10.67.0.0,255.255.0.0,,"));
    EXPECT_EQ("-> true", request("setRoutes 10.68.0.0,255.255.0.0,10.8.0.5,3"));
    EXPECT_FALSE(hasRoute(hostRoute));
    EXPECT_TRUE(hasRoute(setRoute));
    ChildProcess& daemon = session->daemon().process();
    switch (GetParam()) {
        case SessionEnd::Stop:
            EXPECT_EQ("-> true", request("stopOpenVPN"));
            break;
        case SessionEnd::KilledAndRestarted:
            ASSERT_NO_FATAL_FAILURE(killDaemon());
            EXPECT_FALSE(hasRoute(hostRoute));
            // The journal is replayed before the new daemon serves.
            session->startDaemon();
            break;
        case SessionEnd::TerminatedWithoutTheInterface:
            client.execOrFail("ip link del qside0");
            [[fallthrough]];
        case SessionEnd::Terminated:
            daemon.signal(SIGTERM);
            ASSERT_TRUE(eventually([&] { return !daemon.running(); })) << session->diagnostics();
            break;
    }
    EXPECT_TRUE(eventually([&] { return !hasRoute(setRoute); })) << session->diagnostics();
    const std::string log = session->logText("zavo.log");
    const std::string putBack = "Ended: the host's network is put back\n";
    if (GetParam() == SessionEnd::TerminatedWithoutTheInterface) {
        EXPECT_FALSE(hasRoute("10.67.0.0/16"));
        EXPECT_NE(std::string::npos, log.find("Ended: the host's network is not all put back"))
            << log;
        EXPECT_EQ(std::string::npos, log.find(putBack)) << log;
        return;
    }
    EXPECT_TRUE(eventuallyRestored(before)) << session->diagnostics();
    if (GetParam() == SessionEnd::Terminated) {
        EXPECT_NE(std::string::npos, log.find(putBack)) << log;
    }
}

}  // namespace

namespace {

// The kill switch and forced DNS against what a laptop's network does while connected and
// against endings that leave changes pending: each row ends with the host, both families and
// every table, and its stores as they were (or, where the network changed, as the network left
// it). The client's default route is a DHCP one (protocol, source and metric of its own), which
// must come back with every attribute.
enum class Scenario {
    JournalUnwritable,              // the journal cannot be written; SIGKILL; restart once it can
    KilledLinkDownAtRestart,        // SIGKILL; the link down at the restart; then up
    StopWithLinkDown,               // stopOpenVPN with the link down; then up, no restart
    NewDefaultDuringSession,        // a DHCP renewal brings a new default through a new gateway
    TwoDefaults,                    // two defaults, metrics 100 and 200
    Ecmp,                           // one default with two next hops
    Ipv6Default,                    // an IPv6 default beside the IPv4 one
    KilledAfterRemoval,             // SIGKILL once the route is removed; restart
    KilledBetweenRecordAndRemoval,  // the journal holds the route, the table still has it
    KilledAtEachStepOfTheRemoval,   // SIGKILL right after each journal write and route change
                                    // of connectOpenVPN's changes in turn; restart each time
    KilledAtEachStepOfTheRestore,   // the same through stopOpenVPN's putting back
    DirectoryFullThenKilled,  // no room for a new default's record; SIGKILL; restart with room
};

struct ScenarioRow {
    const char* name;
    Scenario scenario;
};

std::ostream& operator<<(std::ostream& out, const ScenarioRow& row) { return out << row.name; }

class KillSwitchTest : public HostNetworkTest {
protected:
    // A second subnet on the link and, behind the server's side, addresses that only the
    // client's default routes reach (the tunnel carries only its pushed route).
    void prepareNetwork() {
        std::string serverLink =
            network->serverNamespace().execOrFail("ip -o -4 addr show to 10.201.0.1/32");
        serverLink = serverLink.substr(serverLink.find(": ") + 2);
        serverLink = serverLink.substr(0, serverLink.find_first_of(" @"));
        const NetNamespace& server = network->serverNamespace();
        const NetNamespace& client = network->clientNamespace();
        server.execOrFail(
            "ip addr add 10.202.0.1/24 dev " + serverLink +
            " && ip addr add 198.18.77.1/32 dev lo && ip -6 addr add fd5a::1/64 dev " + serverLink +
            " nodad && ip -6 addr add fd5b::1/128 dev lo");
        client.execOrFail("sysctl -qw net.ipv6.conf." + link() +
                          ".keep_addr_on_down=1 && ip addr add 10.202.0.2/24 dev " + link() +
                          " && ip -6 addr add fd5a::2/64 dev " + link() +
                          " nodad && ip route del default && " + dhcpDefault("add"));
        // The link's own IPv6 address (and its local route) is there once its duplicate
        // address detection is over: the snapshots before and after must both hold it.
        ASSERT_TRUE(eventually(
            [&] { return client.execOrFail("ip -6 addr show dev " + link() + " tentative") == ""; },
            std::chrono::seconds(10)))
            << client.execOrFail("ip -6 addr show dev " + link());
    }

    std::string link() const { return network->clientLinkName(); }

    std::string dhcpDefault(const std::string& verb) const {
        return "ip route " + verb + " default via 10.201.0.1 dev " + link() +
               " proto dhcp src 10.201.0.2 metric 100";
    }

    // Whether the kill switch holds both families: its packet filter (of the inet family) is in
    // place.
    bool bothFamiliesHeld() const { return packetFilterHolds(network->clientNamespace()); }

    // The kill switch holds: its packet filter refuses both families outside the tunnel, the
    // host's defaults stay; nothing reaches the addresses outside the tunnel; the pushed DNS
    // servers are in place.
    void expectHeld() {
        EXPECT_TRUE(eventually([&] { return bothFamiliesHeld(); })) << session->diagnostics();
        EXPECT_FALSE(reaches("198.18.77.1"));
        EXPECT_FALSE(reaches("fd5b::1"));
        EXPECT_TRUE(eventually([&] {
            return stores->manualServersJson() == jsonList(kPushedServers);
        })) << stores->manualServersJson();
    }

    void setLink(bool up) {
        network->clientNamespace().execOrFail("ip link set " + link() + (up ? " up" : " down"));
    }

    // Every change of the connection is made: the kill switch holds both families, the pushed
    // DNS servers are in place (the last change, after its record).
    bool changesMade() const {
        return bothFamiliesHeld() && stores->manualServersJson() == jsonList(kPushedServers);
    }

    // The journal's files in the daemon's directory: the journal, new files of it, one set aside.
    std::set<std::string> journalFiles() const {
        std::set<std::string> found;
        for (const std::string& name : namesIn(session->dir().path())) {
            // The space kept for the journal is not a journal.
            if (name.find("host-changes") != std::string::npos && name != "host-changes.reserve") {
                found.insert(name);
            }
        }
        return found;
    }

    // After a SIGKILL: a new daemon in the same directory, started by the same front end.
    void restartKilledDaemon() {
        ChildProcess& daemon = session->daemon().process();
        ASSERT_TRUE(eventually([&] { return !daemon.running(); })) << session->diagnostics();
        session->startDaemon();
        // A request on the front end's connection to the killed daemon fails; the front end
        // then connects anew.
        std::string answer = request("start");
        if (answer == "!> TTransportException") {
            answer = request("start");
        }
        ASSERT_EQ("-> true", answer) << session->diagnostics();
    }

    // The host as `before`, nothing left in the journal, packets leave outside the tunnel.
    void expectPutBack(const std::string& before) {
        EXPECT_TRUE(eventuallySnapshot(before)) << session->diagnostics();
        EXPECT_EQ(before, snapshot());
        EXPECT_TRUE(eventually([&] { return journalFiles().empty(); }))
            << ::testing::PrintToString(journalFiles());
        EXPECT_TRUE(reaches("198.18.77.1"));
    }

    // Kills the daemon right after one step after another of the connection's changes (or, with
    // `duringRestore`, of stopOpenVPN's putting back) as the daemon takes them: a journal write
    // (its new file created, renamed into place, or the journal removed) or a change of a
    // default route. Each time a new daemon started in the same directory must put the host
    // back exactly. The sweep ends with the first run that takes fewer steps than the kill waits
    // for, which ends as a session does.
    void killAtEachStep(bool duringRestore, const std::string& before) {
        const std::string fields = "isKillSwitch=1 isForceDNSSetup=1";
        std::string killedAt;
        for (std::size_t step = 1; step <= 32; ++step) {
            SCOPED_TRACE("SIGKILL after step " + std::to_string(step) +
                         (duringRestore ? " of the restore" : " of the removal"));
            if (duringRestore) {
                session->connect(network->password(), fields);
                ASSERT_TRUE(eventually([&] { return changesMade(); },
                                       std::chrono::milliseconds(kLongWaitMs)))
                    << session->diagnostics();
            }
            const pid_t daemon = session->daemon().process().pid();
            auto watch = std::make_unique<StepWatch>(session->dir().path(), "host-changes",
                                                     &network->clientNamespace(), step,
                                                     [daemon] { ::kill(daemon, SIGKILL); });
            std::string stopAnswer;
            if (duringRestore) {
                stopAnswer = request("stopOpenVPN");
            } else {
                // The host's defaults are recorded while connectOpenVPN runs: a kill then ends
                // the request too.
                EXPECT_EQ("-> true", frontEnd().startOpenVPN(network->clientConfig(), fields));
                const std::string answer =
                    request("connectOpenVPN " + network->userName() + " " + network->password());
                EXPECT_TRUE(answer == "-> true" || watch->acted()) << answer;
                EXPECT_TRUE(eventually([&] { return watch->acted() || changesMade(); },
                                       std::chrono::milliseconds(kLongWaitMs)))
                    << watch->describe() << session->diagnostics();
            }
            // Every step the daemon has taken is queued for the watch by now.
            watch->catchUp();
            const std::vector<std::string> steps = watch->steps();
            if (watch->acted()) {
                killedAt += "step " + std::to_string(step) + ": " + steps[step - 1] + "\n";
                SCOPED_TRACE("killed after: " + steps[step - 1]);
                ASSERT_NO_FATAL_FAILURE(restartKilledDaemon());
                expectPutBack(before);
                if (HasFailure()) {
                    return;
                }
                continue;
            }
            // Past the last step: this run goes through unkilled.
            watch.reset();
            if (!duringRestore) {
                stopAnswer = request("stopOpenVPN");
            }
            EXPECT_EQ("-> true", stopAnswer) << session->diagnostics();
            expectPutBack(before);
            std::string all;
            for (std::size_t i = 0; i < steps.size(); ++i) {
                all += "step " + std::to_string(i + 1) + ": " + steps[i] + "\n";
            }
            // Every step of a whole run was a point of the sweep (a file's step and a route's read
            // at once may be numbered in either order, so the points are counted), the journal's
            // records among them; the host's default routes were never touched.
            EXPECT_EQ(step - 1, steps.size()) << "killed after:\n"
                                              << killedAt << "whole run:\n"
                                              << all;
            EXPECT_EQ(0, std::count_if(steps.begin(), steps.end(),
                                       [](const std::string& taken) {
                                           return taken.find(" default route ") !=
                                                  std::string::npos;
                                       }))
                << all;
            EXPECT_LE(
                3, std::count(steps.begin(), steps.end(), "renamed a new file over host-changes") +
                       std::count(steps.begin(), steps.end(), "removed host-changes"))
                << all;
            return;
        }
        ADD_FAILURE() << "the daemon took more steps than a session has:\n" << killedAt;
    }
};

class KillSwitchScenarioTest : public KillSwitchTest,
                               public ::testing::WithParamInterface<ScenarioRow> {};

INSTANTIATE_TEST_SUITE_P(
    Scenarios, KillSwitchScenarioTest,
    ::testing::Values(
        ScenarioRow{"JournalUnwritable", Scenario::JournalUnwritable},
        ScenarioRow{"KilledLinkDownAtRestart", Scenario::KilledLinkDownAtRestart},
        ScenarioRow{"StopWithLinkDown", Scenario::StopWithLinkDown},
        ScenarioRow{"NewDefaultDuringSession", Scenario::NewDefaultDuringSession},
        ScenarioRow{"TwoDefaults", Scenario::TwoDefaults}, ScenarioRow{"Ecmp", Scenario::Ecmp},
        ScenarioRow{"Ipv6Default", Scenario::Ipv6Default},
        ScenarioRow{"KilledAfterRemoval", Scenario::KilledAfterRemoval},
        ScenarioRow{"KilledBetweenRecordAndRemoval", Scenario::KilledBetweenRecordAndRemoval},
        ScenarioRow{"KilledAtEachStepOfTheRemoval", Scenario::KilledAtEachStepOfTheRemoval},
        ScenarioRow{"KilledAtEachStepOfTheRestore", Scenario::KilledAtEachStepOfTheRestore},
        ScenarioRow{"DirectoryFullThenKilled", Scenario::DirectoryFullThenKilled}),
    [](const ::testing::TestParamInfo<ScenarioRow>& info) { return info.param.name; });

TEST_P(KillSwitchScenarioTest, HoldsAndPutsTheHostBack) {
    const Scenario scenario = GetParam().scenario;
    const NetNamespace& client = network->clientNamespace();
    ASSERT_NO_FATAL_FAILURE(prepareNetwork());
    switch (scenario) {
        case Scenario::TwoDefaults:
            client.execOrFail("ip route add default via 10.202.0.1 dev " + link() + " metric 200");
            break;
        case Scenario::Ecmp:
            client.execOrFail(dhcpDefault("del") +
                              " && ip route add default proto dhcp metric 100 "
                              "nexthop via 10.201.0.1 dev " +
                              link() + " nexthop via 10.202.0.1 dev " + link());
            break;
        case Scenario::Ipv6Default:
            client.execOrFail("ip -6 route add default via fd5a::1 dev " + link() + " metric 512");
            ASSERT_TRUE(eventually([&] { return reaches("fd5b::1"); }));
            break;
        default:
            break;
    }
    // The daemon's directory on a file system of its own, with room for its logs until full.
    std::unique_ptr<TmpfsOver> ownFileSystem;
    begin(HostStores::Dns::Manual, [&](const DaemonDir& runDir) {
        if (scenario == Scenario::DirectoryFullThenKilled) {
            ownFileSystem = std::make_unique<TmpfsOver>(runDir.path(), 8 << 20);
        }
    });
    const std::string before = snapshot();
    ASSERT_TRUE(reaches("198.18.77.1"));

    if (scenario == Scenario::KilledAtEachStepOfTheRemoval ||
        scenario == Scenario::KilledAtEachStepOfTheRestore) {
        killAtEachStep(scenario == Scenario::KilledAtEachStepOfTheRestore, before);
        return;
    }

    if (scenario == Scenario::JournalUnwritable) {
        // A directory where the journal goes: no write of it can succeed.
        const std::string journal = session->dir().file("host-changes");
        ASSERT_EQ(0, ::mkdir(journal.c_str(), 0700));
        writeFile(journal + "/in-the-way", "", 0600);
        const std::size_t from = frontEnd().callbacks().size();
        connect("isKillSwitch=1 isForceDNSSetup=1");
        EXPECT_TRUE(
            frontEnd().waitForCallback("onOvpnLogs(Kill switch not engaged", kLongWaitMs, from))
            << session->diagnostics();
        EXPECT_TRUE(
            frontEnd().waitForCallback("onOvpnLogs(Forced DNS not applied", kLongWaitMs, from))
            << session->diagnostics();
        // Nothing was changed without its record.
        EXPECT_EQ(jsonList(kOwnServers), stores->manualServersJson());
        EXPECT_TRUE(reaches("198.18.77.1"));
        ASSERT_NO_FATAL_FAILURE(killDaemon());
        runOrFail("rm -rf " + shellQuote(journal));
        session->startDaemon();
        EXPECT_TRUE(eventuallySnapshot(before)) << session->diagnostics();
        EXPECT_EQ(before, snapshot());
        return;
    }

    connect("isKillSwitch=1 isForceDNSSetup=1");
    expectHeld();
    switch (scenario) {
        case Scenario::KilledLinkDownAtRestart:
            ASSERT_NO_FATAL_FAILURE(killDaemon());
            setLink(false);
            session->startDaemon();
            // What cannot be put back now stays recorded.
            EXPECT_TRUE(eventually([&] {
                return session->logText("host-changes").find("removed-route") != std::string::npos;
            })) << session->diagnostics();
            setLink(true);
            break;
        case Scenario::StopWithLinkDown: {
            const std::size_t from = frontEnd().callbacks().size();
            setLink(false);
            EXPECT_EQ("-> false", request("stopOpenVPN"));
            EXPECT_TRUE(frontEnd().waitForCallback("onOvpnLogs(Host not yet restored", 5000, from))
                << session->diagnostics();
            EXPECT_NE(std::string::npos, session->logText("host-changes").find("removed-route"));
            setLink(true);
            EXPECT_TRUE(eventually([&] {
                return session->logText("zavo.log").find("Host restored\n") != std::string::npos;
            })) << session->diagnostics();
            break;
        }
        case Scenario::NewDefaultDuringSession: {
            // The renewal replaces the route, as a DHCP client does.
            client.execOrFail(dhcpDefault("del") + " && ip route add default via 10.202.0.1 dev " +
                              link() + " proto dhcp src 10.202.0.2 metric 50");
            // Outranked from the first packet on: the kill switch's routes were there before it.
            EXPECT_FALSE(reaches("198.18.77.1"));
            EXPECT_EQ("-> true", request("stopOpenVPN"));
            // The network's newer route is the one in place; the stale one does not come back.
            EXPECT_EQ(
                "default via 10.202.0.1 dev " + link() + " proto dhcp src 10.202.0.2 metric 50 \n",
                client.execOrFail("ip route show default table main"));
            EXPECT_TRUE(reaches("198.18.77.1"));
            client.execOrFail("ip route del default && " + dhcpDefault("add"));
            break;
        }
        case Scenario::KilledAfterRemoval: {
            ASSERT_NO_FATAL_FAILURE(killDaemon());
            // The moment before anything but the journal held the route's attributes: the
            // network library's memory of deleted default routes has no entry for it.
            const std::string& preferences = stores->preferencesFile();
            const std::string var = preferences.substr(0, preferences.rfind("/db/"));
            ::unlink((var + "/run/kestrin/deleted-default-routes").c_str());
            session->startDaemon();
            break;
        }
        case Scenario::KilledBetweenRecordAndRemoval:
            ASSERT_NO_FATAL_FAILURE(killDaemon());
            // The journal holds the host's default and the table still has it: the replay
            // leaves the route present alone.
            EXPECT_EQ(dhcpDefault("show").substr(std::string("ip route show ").size()) + " \n",
                      client.execOrFail("ip route show default table main"));
            session->startDaemon();
            break;
        case Scenario::DirectoryFullThenKilled: {
            const std::string recorded = session->logText("host-changes");
            ASSERT_NE(std::string::npos, recorded.find("removed-route ")) << recorded;
            fill(session->dir().path());
            const std::size_t from = frontEnd().callbacks().size();
            const std::string renewed =
                "default via 10.202.0.1 dev " + link() + " proto dhcp src 10.202.0.2 metric 50";
            client.execOrFail("ip route add " + renewed);
            // A DHCP renewal's route needs no record: the kill switch's filter refuses what it
            // would carry, and nothing else changes.
            EXPECT_FALSE(reaches("198.18.77.1"));
            EXPECT_TRUE(eventually([&] {
                return session->logText("zavo.log").find("event type") != std::string::npos;
            }));
            EXPECT_EQ(std::string::npos, session->logText("zavo.log").find("could not be recorded"))
                << session->diagnostics();
            (void)from;
            EXPECT_EQ(recorded, session->logText("host-changes"));
            EXPECT_EQ(std::set<std::string>{"host-changes"}, journalFiles());
            EXPECT_EQ(jsonList(kPushedServers), stores->manualServersJson());
            ASSERT_NO_FATAL_FAILURE(killDaemon());
            ASSERT_EQ(0, ::unlink(session->dir().file("filler").c_str()));
            session->startDaemon();
            // What the journal held is put back; the route the daemon never recorded is the
            // network's, as the network left it, beside the one put back.
            EXPECT_TRUE(eventually([&] {
                return client.execOrFail("ip route show default table main") ==
                       renewed + " \ndefault via 10.201.0.1 dev " + link() +
                           " proto dhcp src 10.201.0.2 metric 100 \n";
            })) << client.execOrFail("ip route show default table main")
                << session->diagnostics();
            client.execOrFail("ip route del " + renewed);
            break;
        }
        default:
            EXPECT_EQ("-> true", request("stopOpenVPN"));
            break;
    }
    EXPECT_TRUE(eventuallySnapshot(before)) << session->diagnostics();
    EXPECT_EQ(before, snapshot());
    EXPECT_TRUE(eventually([&] { return session->logText("host-changes").empty(); }));
    EXPECT_TRUE(reaches("198.18.77.1"));
    if (scenario == Scenario::Ipv6Default) {
        EXPECT_TRUE(reaches("fd5b::1"));
    }
}

}  // namespace

namespace {

// Sessions as on a real network: the two VPN servers (198.18.1.1, 198.18.1.2) and an outside host
// (198.18.77.1, and 2001:db8:77::1 when the tunnel has IPv6) are off the client's link, on the
// server namespace's loopback, reached only through the client's default route; the OpenVPN server
// answers on each address. Leaks are the probe's datagrams that reach the outside host in the
// clear.
class OffLinkServersTest : public HostNetworkTest {
protected:
    OpenVpnTestNetwork::Options networkOptions() const override {
        OpenVpnTestNetwork::Options options = HostNetworkTest::networkOptions();
        options.extraServerLines = "local 0.0.0.0\nmultihome\n" + serverLines();
        options.topology = topology();
        options.tunnelFamilies = tunnelFamilies();
        options.clientIPv6DefaultRoute = hasIpv6();
        return options;
    }
    // With IPv6 in the tunnel, the client's link has IPv6 and a default route of that family,
    // and the outside host an IPv6 address (outside6).
    virtual OpenVpnTestNetwork::TunnelFamilies tunnelFamilies() const {
        return OpenVpnTestNetwork::TunnelFamilies::IPv4;
    }
    bool hasIpv6() const { return tunnelFamilies() != OpenVpnTestNetwork::TunnelFamilies::IPv4; }
    virtual std::string serverLines() const { return ""; }
    virtual OpenVpnTestNetwork::Topology topology() const {
        return OpenVpnTestNetwork::Topology::Net30;
    }

    void SetUp() override {
        HostNetworkTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        network->serverNamespace().execOrFail(
            "ip addr add 198.18.1.1/32 dev lo && ip addr add 198.18.1.2/32 dev lo && "
            "ip addr add 198.18.77.1/32 dev lo");
        ASSERT_NO_FATAL_FAILURE(outside.listen(network->serverNamespace()));
        if (hasIpv6()) {
            network->serverNamespace().execOrFail("ip -6 addr add 2001:db8:77::1/128 dev lo nodad");
            const std::string tunnelNetwork = network->tunnelIPv6Network();
            outside6 = std::make_unique<OutsideAddress>(
                "2001:db8:77::1", tunnelNetwork.substr(0, tunnelNetwork.find('/')));
            ASSERT_NO_FATAL_FAILURE(outside6->listen(network->serverNamespace()));
        }
    }

    void TearDown() override {
        outside.stop();
        if (outside6) {
            outside6->stop();
        }
    }

    // The network's client configuration with `remotes` (by default the two off-link servers)
    // in place of its own remote.
    std::string config(const std::string& extraLines, const std::string& remotes =
                                                          "remote 198.18.1.1 1194\n"
                                                          "remote 198.18.1.2 1194\n") const {
        std::string text = network->clientConfig(extraLines);
        const std::string onLink = "remote " + network->serverAddress() + " " +
                                   std::to_string(network->serverPort()) + "\n";
        text.replace(text.find(onLink), onLink.size(), remotes);
        return text;
    }

    // Starts with the kill switch and waits until the tunnel is up and the defaults are gone.
    int connectHeld(const std::string& extraLines, const std::string& address = "onAssignedIP(") {
        const std::size_t from = frontEnd().callbacks().size();
        const int pid = session->connect(network->password(), "isKillSwitch=1", config(extraLines));
        EXPECT_TRUE(frontEnd().waitForCallback(address, kLongWaitMs, from))
            << session->diagnostics();
        EXPECT_TRUE(eventually([&] { return isHeld(); })) << session->diagnostics();
        return pid;
    }

    void startProbe() { outside.startProbe(network->clientNamespace()); }
    // With the tunnel up: the probe's datagrams go through it, not one leaves in the clear; then
    // the stop puts the host back as `before` was.
    void expectNothingLeaksUntilStop(const HostState& before) {
        startProbe();
        ASSERT_TRUE(outside.throughTheTunnel(0, std::chrono::seconds(10))) << outside.caught();
        ASSERT_TRUE(outside.probeSends(5));
        EXPECT_EQ(0u, outside.leaks()) << outside.caught() << session->diagnostics();
        EXPECT_EQ("-> true", request("stopOpenVPN"));
        outside.stopProbe();
        EXPECT_TRUE(eventuallyRestored(before)) << session->diagnostics();
        expectRestored(before);
    }
    // The server address stops answering: what is sent to it is dropped.
    void silence(const std::string& address) {
        network->serverNamespace().execOrFail(
            "ip addr del " + address + "/32 dev lo && ip route add blackhole " + address + "/32");
    }

    // snapshot() once the kernel is done with the client's links (their link-local addresses
    // and routes have come), to compare with the one after the session.
    std::string settledSnapshot() const {
        network->clientNamespace().waitForSettledLinks();
        return snapshot();
    }

    // The interface index of the client's `device`, as text.
    std::string ifindexOf(const std::string& device) const {
        std::string index =
            network->clientNamespace().execOrFail("cat /sys/class/net/" + device + "/ifindex");
        return index.substr(0, index.find('\n'));
    }

    // The client namespace's IPv6 main table, one route a line.
    std::string ipv6Routes() const {
        return network->clientNamespace().execOrFail("ip -6 route show table main");
    }
    // Whether the kill switch holds IPv6: its packet filter (of the inet family) is in place.
    bool isHeld6() const { return packetFilterHolds(network->clientNamespace()); }
    // Whether the host's own IPv6 default route is in the table.
    bool hasIpv6Default() const {
        return ipv6Routes().find("default via " + network->serverLinkIPv6Address() + " dev " +
                                 network->clientLinkName() + " ") != std::string::npos;
    }

    // The outside host's IPv4 address; its IPv6 one when the tunnel has IPv6.
    OutsideAddress outside{"198.18.77.1", "10.8."};
    std::unique_ptr<OutsideAddress> outside6;
};

// The first server goes silent: OpenVPN moves to the second through the kill switch, and not one
// probe datagram leaves in the clear at any time.
TEST_F(OffLinkServersTest, SessionComesBackThroughTheSecondServerWithoutALeak) {
    const HostState before = begin(HostStores::Dns::Manual);
    connectHeld("redirect-gateway def1\n");
    startProbe();
    ASSERT_TRUE(outside.throughTheTunnel(0, std::chrono::seconds(10))) << outside.caught();
    const std::size_t from = frontEnd().callbacks().size();
    silence("198.18.1.1");
    ASSERT_TRUE(frontEnd().waitForCallback("onOvpnDisconnected()", kLongWaitMs, from))
        << session->diagnostics();
    const std::size_t lost = outside.caughtSize();
    EXPECT_TRUE(outside.throughTheTunnel(lost, std::chrono::seconds(60))) << session->diagnostics();
    EXPECT_EQ(0u, outside.leaks()) << session->diagnostics();
    EXPECT_EQ("-> true", request("stopOpenVPN"));
    outside.stopProbe();
    EXPECT_TRUE(eventuallyRestored(before)) << session->diagnostics();
    expectRestored(before);
}

// No server answers any more and OpenVPN gives up: the host stays blocked (no leak) until
// stopOpenVPN, then it is exactly as before and the probe leaves in the clear again.
TEST_F(OffLinkServersTest, NothingLeaksAfterOpenVpnGivesUpUntilStop) {
    const HostState before = begin(HostStores::Dns::Manual);
    connectHeld(
        "redirect-gateway def1\nconnect-retry 1\nconnect-retry-max 1\n"
        "server-poll-timeout 2\n");
    startProbe();
    ASSERT_TRUE(outside.throughTheTunnel(0, std::chrono::seconds(10))) << outside.caught();
    const std::size_t from = frontEnd().callbacks().size();
    silence("198.18.1.1");
    silence("198.18.1.2");
    ASSERT_TRUE(frontEnd().waitForCallback("onOvpnTerminated()", 60000, from))
        << session->diagnostics();
    EXPECT_TRUE(frontEnd().waitForCallback(
        "onOvpnLogs(OpenVPN has ended: the kill switch keeps the host blocked", 5000, from));
    // Half a second of probes after OpenVPN's end.
    ASSERT_TRUE(outside.probeSends(5));
    EXPECT_EQ(0u, outside.leaks()) << session->diagnostics();
    EXPECT_TRUE(isHeld());
    EXPECT_EQ("-> true", request("stopOpenVPN"));
    EXPECT_TRUE(eventuallyRestored(before)) << session->diagnostics();
    expectRestored(before);
    EXPECT_TRUE(eventually([&] { return outside.leaks() > 0; })) << "the probe leaves once stopped";
}

// A first connection through a list whose first server is dead (nothing comes back from it):
// OpenVPN goes on to the next, the front end gets the tunnel's address, the kill switch holds from
// then on and not one probe datagram leaves in the clear. The servers as addresses, as one name
// with both addresses (the daemon's /etc/hosts), as names in <connection> blocks.
struct ServerListRow {
    const char* name;
    const char* remotes;
    const char* hosts;  // the daemon's /etc/hosts besides localhost
};

std::ostream& operator<<(std::ostream& out, const ServerListRow& row) { return out << row.name; }

class ServerListTest : public OffLinkServersTest,
                       public ::testing::WithParamInterface<ServerListRow> {};

INSTANTIATE_TEST_SUITE_P(
    Lists, ServerListTest,
    ::testing::Values(
        ServerListRow{"TwoAddresses", "remote 198.18.1.1 1194\nremote 198.18.1.2 1194\n", ""},
        ServerListRow{"OneNameTwoAddresses", "remote vpn.example.test 1194\n",
                      "198.18.1.1 vpn.example.test\n198.18.1.2 vpn.example.test\n"},
        ServerListRow{"ConnectionBlocksOfNames",
                      "<connection>\nremote vpn1.example.test 1194\n</connection>\n"
                      "<connection>\nremote vpn2.example.test 1194 udp\n</connection>\n",
                      "198.18.1.1 vpn1.example.test\n198.18.1.2 vpn2.example.test\n"}),
    [](const ::testing::TestParamInfo<ServerListRow>& info) { return info.param.name; });

TEST_P(ServerListTest, ADeadFirstServerIsPassedAndTheKillSwitchHolds) {
    const ServerListRow& row = GetParam();
    TempDir etc("serverlist");
    writeFile(etc.file("hosts"), std::string("127.0.0.1 localhost\n") + row.hosts);
    extraMounts.push_back({etc.file("hosts"), "/etc/hosts"});
    silence("198.18.1.1");
    const HostState before = begin(HostStores::Dns::Manual);
    const std::size_t from = frontEnd().callbacks().size();
    session->connect(network->password(), "isKillSwitch=1",
                     config("redirect-gateway def1\n", row.remotes));
    ASSERT_TRUE(frontEnd().waitForCallback("onAssignedIP(" + network->firstClientAddress() + ")",
                                           kLongWaitMs, from))
        << session->diagnostics();
    ASSERT_TRUE(eventually([&] { return isHeld(); })) << session->diagnostics();
    EXPECT_NE(std::string::npos, session->logText("zavo_ovpn.log").find("198.18.1.1:1194"))
        << "the dead server was tried first\n"
        << session->diagnostics();
    expectNothingLeaksUntilStop(before);
}

// The same over TCP: the dead first server's connection attempt times out, and OpenVPN connects to
// the second.
class TcpServerListTest : public OffLinkServersTest {
protected:
    OpenVpnTestNetwork::Options networkOptions() const override {
        OpenVpnTestNetwork::Options options = OffLinkServersTest::networkOptions();
        options.transport = OpenVpnTestNetwork::Transport::Tcp;
        options.extraServerLines = "local 0.0.0.0\n";
        return options;
    }
};

TEST_F(TcpServerListTest, ADeadFirstServerIsPassedAndTheKillSwitchHolds) {
    silence("198.18.1.1");
    const HostState before = begin(HostStores::Dns::Manual);
    connectHeld("redirect-gateway def1\n", "onAssignedIP(" + network->firstClientAddress() + ")");
    EXPECT_NE(std::string::npos,
              session->logText("zavo_ovpn.log")
                  .find("Attempting to establish TCP connection with [AF_INET]198.18.1.1:1194"))
        << session->diagnostics();
    expectNothingLeaksUntilStop(before);
}

// No server of the list answers: OpenVPN tries each as often as the configuration says and ends,
// and the front end hears which it tried before onOvpnTerminated; nothing holds the host.
TEST_F(OffLinkServersTest, EveryServerDeadIsToldWithTheServersTried) {
    silence("198.18.1.1");
    silence("198.18.1.2");
    const HostState before = begin(HostStores::Dns::Manual);
    const std::size_t from = frontEnd().callbacks().size();
    session->connect(network->password(), "",
                     config("connect-retry 1\nconnect-retry-max 1\nserver-poll-timeout 1\n"));
    ASSERT_TRUE(frontEnd().waitForCallback("onOvpnTerminated()", kLongWaitMs, from))
        << session->diagnostics();
    const std::vector<std::string> callbacks = frontEnd().callbacks();
    const std::string told =
        "onOvpnLogs(OpenVPN ended before the tunnel came up; the servers it tried: 198.18.1.1, "
        "198.18.1.2\\r\\n)";
    const auto toldAt = std::find(callbacks.begin() + from, callbacks.end(), told);
    ASSERT_NE(toldAt, callbacks.end()) << session->diagnostics();
    EXPECT_NE(std::find(toldAt, callbacks.end(), "onOvpnTerminated()"), callbacks.end());
    for (std::size_t i = from; i < callbacks.size(); ++i) {
        EXPECT_NE(0u, callbacks[i].rfind("onAssignedIP(", 0)) << callbacks[i];
        EXPECT_NE(0u, callbacks[i].rfind("onAuthenticationFailed(", 0)) << callbacks[i];
    }
    EXPECT_FALSE(isHeld());
    EXPECT_TRUE(eventuallyRestored(before)) << session->diagnostics();
    EXPECT_EQ("-> true", request("stopOpenVPN"));
}

// Without redirect-gateway the kill switch still lets OpenVPN reach its server: the tunnel keeps
// carrying traffic.
TEST_F(OffLinkServersTest, TunnelWithoutRedirectGatewayKeepsWorking) {
    const HostState before = begin(HostStores::Dns::Manual);
    connectHeld("");
    EXPECT_TRUE(eventually([&] { return reaches("10.8.0.1"); }, std::chrono::seconds(10)))
        << session->diagnostics();
    EXPECT_FALSE(reaches("198.18.77.1"));
    EXPECT_EQ("-> true", request("stopOpenVPN"));
    EXPECT_TRUE(eventuallyRestored(before)) << session->diagnostics();
    expectRestored(before);
}

// The server restarts: OpenVPN makes the tunnel device anew (another interface index, no
// persist-tun) and puts its routes on it again; the kill switch keeps them, in each family the
// tunnel carries, and traffic goes through the tunnel again. OpenVPN puts the host's IPv4 default
// back while it restarts (that route lives until the next sweep, so no IPv4 leaks are counted);
// it never puts back an IPv6 one, so not one IPv6 datagram leaves in the clear.
struct MadeAnewRow {
    const char* name;
    OpenVpnTestNetwork::TunnelFamilies families;
    const char* clientLines;
    // The tunnel's routes that carry the outside host's addresses: a line of the IPv4 table
    // (routeLines()) and one of the IPv6 table (ipv6Routes()); "" for a family the tunnel has not.
    const char* ipv4Route;
    const char* ipv6Route;
};

std::ostream& operator<<(std::ostream& out, const MadeAnewRow& row) { return out << row.name; }

class TunnelDeviceMadeAnewTest : public OffLinkServersTest,
                                 public ::testing::WithParamInterface<MadeAnewRow> {
protected:
    OpenVpnTestNetwork::TunnelFamilies tunnelFamilies() const override {
        return GetParam().families;
    }
};

INSTANTIATE_TEST_SUITE_P(
    Families, TunnelDeviceMadeAnewTest,
    ::testing::Values(MadeAnewRow{"IPv4", OpenVpnTestNetwork::TunnelFamilies::IPv4,
                                  "redirect-gateway\n", "0.0.0.0/0 via 10.8.0.5 dev tun0", ""},
                      // The IPv6 default through the tunnel beside IPv4's, of a higher metric
                      // than the host's own: carried through the kill switch's pieces, which
                      // follow the new device.
                      MadeAnewRow{"DualStack", OpenVpnTestNetwork::TunnelFamilies::DualStack,
                                  "redirect-gateway\nroute-ipv6 ::/0\n",
                                  "0.0.0.0/0 via 10.8.0.5 dev tun0", "default dev tun0 "},
                      // OpenVPN 2.6 redirects IPv6 with ::/3 (which the kill switch holds as
                      // pieces), 2000::/4, 3000::/4 and fc00::/7.
                      MadeAnewRow{"IPv6Only", OpenVpnTestNetwork::TunnelFamilies::IPv6Only,
                                  "redirect-gateway ipv6 !ipv4\n", "", "::/3 dev tun0 "}),
    [](const ::testing::TestParamInfo<MadeAnewRow>& info) { return info.param.name; });

TEST_P(TunnelDeviceMadeAnewTest, KeepsItsRoutes) {
    const MadeAnewRow& row = GetParam();
    begin(HostStores::Dns::Manual);
    const std::string before = settledSnapshot();
    const auto tunnelRoutesThere = [&] {
        return (*row.ipv4Route == '\0' || hasRoute(row.ipv4Route)) &&
               ipv6Routes().find(row.ipv6Route) != std::string::npos;
    };
    std::vector<OutsideAddress*> outsides;
    if (*row.ipv4Route != '\0') {
        outsides.push_back(&outside);
    }
    if (hasIpv6()) {
        outsides.push_back(outside6.get());
    }
    connectHeld(row.clientLines, "onAssignedIP(" + network->firstClientAddress() + ")");
    ASSERT_TRUE(eventually([&] { return tunnelRoutesThere() && isHeld6(); }))
        << ipv6Routes() << session->diagnostics();
    const std::string index = ifindexOf("tun0");
    for (OutsideAddress* address : outsides) {
        address->startProbe(network->clientNamespace());
        ASSERT_TRUE(address->throughTheTunnel(0, std::chrono::seconds(10))) << address->caught();
    }
    const std::size_t from = frontEnd().callbacks().size();
    network->stopServer();
    ASSERT_TRUE(frontEnd().waitForCallback("onOvpnDisconnected()", kLongWaitMs, from))
        << session->diagnostics();
    std::vector<std::size_t> lost;
    for (OutsideAddress* address : outsides) {
        lost.push_back(address->caughtSize());
    }
    network->startServer();
    for (std::size_t i = 0; i < outsides.size(); ++i) {
        EXPECT_TRUE(outsides[i]->throughTheTunnel(lost[i], std::chrono::seconds(60)))
            << outsides[i]->caught() << ipv6Routes() << session->diagnostics();
    }
    const std::string newIndex = ifindexOf("tun0");
    EXPECT_NE(index, newIndex) << "the device was made anew";
    // Every sweep from the daemon's learning of the new device on keeps its routes.
    EXPECT_TRUE(eventually(
        [&] {
            return session->logText("zavo.log")
                       .find("adapter name: tun0 (index " + newIndex + ")") != std::string::npos;
        },
        std::chrono::milliseconds(kLongWaitMs)))
        << session->diagnostics();
    EXPECT_TRUE(eventually([&] { return isHeld() && isHeld6(); }))
        << ipv6Routes() << session->diagnostics();
    EXPECT_TRUE(tunnelRoutesThere()) << ipv6Routes() << session->diagnostics();
    // The front end is told the tunnel's address again, also when OpenVPN reports the
    // reconnection with a route error (plain redirect-gateway finds no host default to route its
    // server through once the kill switch has taken it).
    EXPECT_TRUE(frontEnd().waitForCallback("onAssignedIP(" + network->firstClientAddress() + ")",
                                           kLongWaitMs, from))
        << session->diagnostics();
    if (outside6) {
        EXPECT_EQ(0u, outside6->leaks()) << outside6->caught();
    }
    EXPECT_EQ("-> true", request("stopOpenVPN"));
    for (OutsideAddress* address : outsides) {
        address->stopProbe();
    }
    EXPECT_TRUE(eventuallySnapshot(before)) << session->diagnostics();
    EXPECT_EQ(before, snapshot());
}

// An IPv6-only tunnel (the server gives the client an IPv6 address in the tunnel and none of
// IPv4) under the kill switch, for each way a server sends IPv6 traffic into it: the front end
// is told the IPv6 address, the host's own defaults of both families stay beside the tunnel's
// route, IPv6 traffic to the outside host goes through the tunnel (also a whole default of a
// higher metric than the host's own: the kill switch holds it as pieces) and none in the clear,
// and the stop puts the host back exactly, its own IPv6 default carrying the probe again.
struct Ipv6OnlyRow {
    const char* name;
    const char* pushed;
    const char* tunnelRoute;  // a line of ipv6Routes()
};

std::ostream& operator<<(std::ostream& out, const Ipv6OnlyRow& row) { return out << row.name; }

class Ipv6OnlyTunnelTest : public OffLinkServersTest,
                           public ::testing::WithParamInterface<Ipv6OnlyRow> {
protected:
    OpenVpnTestNetwork::TunnelFamilies tunnelFamilies() const override {
        return OpenVpnTestNetwork::TunnelFamilies::IPv6Only;
    }
    std::string serverLines() const override {
        return std::string("push \"") + GetParam().pushed + "\"\n";
    }
};

INSTANTIATE_TEST_SUITE_P(
    Pushed, Ipv6OnlyTunnelTest,
    ::testing::Values(
        // OpenVPN 2.6 adds ::/3, 2000::/4, 3000::/4 and fc00::/7 on the tunnel.
        Ipv6OnlyRow{"RedirectGateway", "redirect-gateway ipv6 !ipv4", "::/3 dev tun0 "},
        // A whole IPv6 default on the tunnel, of a higher metric than the host's own (a
        // router's advertised default at 1024).
        Ipv6OnlyRow{"DefaultRoute", "route-ipv6 ::/0", "default dev tun0 "}),
    [](const ::testing::TestParamInfo<Ipv6OnlyRow>& info) { return info.param.name; });

TEST_P(Ipv6OnlyTunnelTest, KillSwitchKeepsTheTunnelsRoute) {
    const Ipv6OnlyRow& row = GetParam();
    begin(HostStores::Dns::Manual);
    const std::string before = settledSnapshot();
    ASSERT_TRUE(hasDefaultRoute() && hasIpv6Default()) << ipv6Routes();
    connectHeld("", "onAssignedIP(" + network->firstClientIPv6Address() + ")");
    EXPECT_TRUE(eventually([&] { return isHeld6(); })) << ipv6Routes() << session->diagnostics();
    EXPECT_TRUE(hasIpv6Default()) << "the host's own default stays";
    EXPECT_NE(std::string::npos, ipv6Routes().find(row.tunnelRoute))
        << ipv6Routes() << session->diagnostics();
    outside6->startProbe(network->clientNamespace());
    EXPECT_TRUE(outside6->throughTheTunnel(0, std::chrono::seconds(10)))
        << outside6->caught() << ipv6Routes() << session->diagnostics();
    // A tenth of a second of probes more.
    ASSERT_TRUE(outside6->probeSends(1));
    EXPECT_EQ(0u, outside6->leaks()) << outside6->caught();
    // No IPv4 in the tunnel and the host's IPv4 default refused: IPv4 has no way out.
    EXPECT_FALSE(reaches("198.18.77.1"));
    EXPECT_NE(std::string::npos, ipv6Routes().find(row.tunnelRoute)) << ipv6Routes();
    EXPECT_EQ("-> true", request("stopOpenVPN"));
    const std::size_t stopped = outside6->caughtSize();
    EXPECT_TRUE(eventuallySnapshot(before)) << session->diagnostics();
    EXPECT_EQ(before, snapshot());
    EXPECT_TRUE(eventually([&] { return outside6->leaks(stopped) > 0; }))
        << "the probe leaves in the clear once stopped: " << outside6->caught();
}

// A server that gives the client its own LAN address as the tunnel address: the LAN is not taken
// for the tunnel (its default goes, the tunnel device is the one mirrored), the front end is told,
// and the host's routes are as before after the stop.
class LanAddressPushedTest : public OffLinkServersTest {
protected:
    std::string serverLines() const override {
        const std::string ccd = ccdDir.path();
        // Nothing else pushed: a pushed route through the server's tunnel address would fail
        // and OpenVPN would not say it connected.
        writeFile(ccdDir.file("tester"),
                  "push-reset\npush \"topology subnet\"\npush \"ping 1\"\npush \"ping-restart 3\"\n"
                  "ifconfig-push 10.201.0.2 255.255.255.0\n");
        return "client-config-dir " + ccd + "\n";
    }
    OpenVpnTestNetwork::Topology topology() const override {
        return OpenVpnTestNetwork::Topology::Subnet;
    }
    TempDir ccdDir{"ccd"};
};

TEST_F(LanAddressPushedTest, TheLanIsNotTakenForTheTunnel) {
    const HostState before = begin(HostStores::Dns::Manual);
    const std::size_t from = frontEnd().callbacks().size();
    connectHeld("", "onAssignedIP(10.201.0.2");
    EXPECT_TRUE(frontEnd().waitForCallback(
        "onOvpnLogs(The tunnel address 10.201.0.2 is an address of the host's interface " +
            network->clientLinkName(),
        5000, from))
        << session->diagnostics();
    EXPECT_TRUE(eventually([&] {
        return stores->dynamicStoreHas("State:/Network/Service/tun0/IPv4");
    })) << stores->dynamicStoreJson();
    EXPECT_FALSE(stores->dynamicStoreHas("State:/Network/Service/" + network->clientLinkName()))
        << stores->dynamicStoreJson();
    EXPECT_FALSE(reaches("198.18.77.1"));
    EXPECT_EQ("-> true", request("stopOpenVPN"));
    EXPECT_TRUE(eventuallyRestored(before)) << session->diagnostics();
    expectRestored(before);
}

}  // namespace

namespace {

// How a session with plain redirect-gateway ends.
enum class PlainEnding { StopOpenVpn, DaemonSigterm, DaemonSigkillThenRestart };

struct PlainRow {
    const char* name;
    bool killSwitch;
    PlainEnding ending;
};

std::ostream& operator<<(std::ostream& out, const PlainRow& row) { return out << row.name; }

class PlainRedirectTest : public OffLinkServersTest,
                          public ::testing::WithParamInterface<PlainRow> {};

INSTANTIATE_TEST_SUITE_P(
    Endings, PlainRedirectTest,
    ::testing::Values(PlainRow{"Stop", false, PlainEnding::StopOpenVpn},
                      PlainRow{"DaemonSigterm", false, PlainEnding::DaemonSigterm},
                      PlainRow{"DaemonSigkill", false, PlainEnding::DaemonSigkillThenRestart},
                      PlainRow{"KillSwitchStop", true, PlainEnding::StopOpenVpn},
                      PlainRow{"KillSwitchDaemonSigterm", true, PlainEnding::DaemonSigterm},
                      PlainRow{"KillSwitchDaemonSigkill", true,
                               PlainEnding::DaemonSigkillThenRestart}),
    [](const ::testing::TestParamInfo<PlainRow>& info) { return info.param.name; });

// OpenVPN's plain redirect-gateway replaces the host's IPv4 default and adds a host route to the
// server: whichever way the session ends, the host's routes are exactly as before it.
TEST_P(PlainRedirectTest, PutsBackWhatOpenVpnReplaced) {
    const PlainRow& row = GetParam();
    const HostState before = begin(HostStores::Dns::Manual);
    const std::size_t from = frontEnd().callbacks().size();
    session->connect(network->password(), row.killSwitch ? "isKillSwitch=1" : "",
                     config("redirect-gateway\n"));
    ASSERT_TRUE(frontEnd().waitForCallback("onAssignedIP(", kLongWaitMs, from))
        << session->diagnostics();
    // OpenVPN's default through the tunnel replaced the host's.
    ASSERT_TRUE(eventually([&] { return hasRoute("0.0.0.0/0 via 10.8.0.5 dev tun0"); }))
        << ::testing::PrintToString(routeLines());
    EXPECT_FALSE(hasDefaultRoute());
    EXPECT_TRUE(eventually([&] { return reaches("10.8.0.1"); })) << session->diagnostics();
    ChildProcess& daemon = session->daemon().process();
    switch (row.ending) {
        case PlainEnding::StopOpenVpn:
            EXPECT_EQ("-> true", request("stopOpenVPN"));
            break;
        case PlainEnding::DaemonSigterm:
            daemon.signal(SIGTERM);
            EXPECT_TRUE(eventually([&] { return !daemon.running(); }, std::chrono::seconds(15)));
            break;
        case PlainEnding::DaemonSigkillThenRestart:
            ASSERT_NO_FATAL_FAILURE(killDaemon());
            session->startDaemon();
            break;
    }
    EXPECT_TRUE(eventuallyRestored(before, std::chrono::seconds(15))) << session->diagnostics();
    expectRestored(before);
}

// The server restarts (its address silent meanwhile) with the kill switch on, with the two forms
// that leave the host's default alone while OpenVPN restarts: not one probe datagram leaves in the
// clear, and the session comes back through the tunnel.
struct RestartRow {
    const char* name;
    const char* lines;
};

std::ostream& operator<<(std::ostream& out, const RestartRow& row) { return out << row.name; }

class ServerRestartTest : public OffLinkServersTest,
                          public ::testing::WithParamInterface<RestartRow> {};

INSTANTIATE_TEST_SUITE_P(
    Forms, ServerRestartTest,
    ::testing::Values(RestartRow{"Def1", "redirect-gateway def1\n"},
                      RestartRow{"PersistTun", "redirect-gateway\npersist-tun\n"}),
    [](const ::testing::TestParamInfo<RestartRow>& info) { return info.param.name; });

TEST_P(ServerRestartTest, NothingLeaksWhileOpenVpnRestarts) {
    const HostState before = begin(HostStores::Dns::Manual);
    connectHeld(GetParam().lines);
    startProbe();
    ASSERT_TRUE(outside.throughTheTunnel(0, std::chrono::seconds(10))) << outside.caught();
    const std::size_t from = frontEnd().callbacks().size();
    network->stopServer();
    ASSERT_TRUE(frontEnd().waitForCallback("onOvpnDisconnected()", kLongWaitMs, from))
        << session->diagnostics();
    const std::size_t lost = outside.caughtSize();
    network->startServer();
    EXPECT_TRUE(outside.throughTheTunnel(lost, std::chrono::seconds(60))) << session->diagnostics();
    EXPECT_EQ(0u, outside.leaks()) << outside.caught() << session->diagnostics();
    EXPECT_EQ("-> true", request("stopOpenVPN"));
    outside.stopProbe();
    EXPECT_TRUE(eventuallyRestored(before)) << session->diagnostics();
    expectRestored(before);
}

// The kill switch on a link shared with strangers: routers that advertise themselves (one there
// before the session, a flood of them during it), a second link with the same metric, split
// defaults, a route that cannot be put back. Routers are addresses of the server's end of the
// link (so that what is sent to them arrives) announced by real router advertisements; leaks are
// real packets that arrive behind them while the kill switch is on.
class HostileLinkTest : public KillSwitchTest {
protected:
    const NetNamespace& client() const { return network->clientNamespace(); }
    const NetNamespace& server() const { return network->serverNamespace(); }

    std::string serverLink() const {
        std::string name = server().execOrFail("ip -o -4 addr show to 10.201.0.1/32");
        name = name.substr(name.find(": ") + 2);
        return name.substr(0, name.find_first_of(" @"));
    }

    // The kill-switch network, routers 0 ... count - 1 on the server's end of the link, the
    // client taking their advertisements.
    void prepareRouters(int count) {
        ASSERT_NO_FATAL_FAILURE(prepareNetwork());
        std::string batch;
        for (int router = 0; router < count; ++router) {
            batch += "addr add " + routerAddress(router) + "/64 dev " + serverLink() + " nodad\n";
        }
        server().execOrFail("printf '" + batch + "' | ip -6 -batch -");
        client().execOrFail("sysctl -qw net.ipv6.conf." + link() + ".accept_ra=2");
    }

    std::string ipv6Defaults() const {
        return client().execOrFail("ip -6 route show default table main");
    }

    // snapshot() without the seconds the kernel counts down on advertised routes.
    std::string steadySnapshot() const {
        static const std::regex expiry("\"expires\":[0-9]+,?");
        return std::regex_replace(snapshot(), expiry, "");
    }
    // steadySnapshot() without the defaults routers advertise: the network's, not the daemon's.
    std::string withoutAdvertised() const {
        static const std::regex advertised(
            R"(\{"dst":"default","gateway":"[0-9a-f:]+","dev":"[^"]+","protocol":"ra",)"
            R"("metric":[0-9]+,"flags":\[\],"metrics":\[\{"hoplimit":[0-9]+\}\],)"
            R"("pref":"[a-z]+"\},?)");
        return std::regex_replace(steadySnapshot(), advertised, "");
    }

    bool eventuallySteady(const std::string& expected) {
        return eventually([&] { return steadySnapshot() == expected; }, std::chrono::seconds(10));
    }

    std::size_t countInLog(const std::string& text) const {
        const std::string log = session->logText("zavo.log");
        std::size_t found = 0;
        for (std::size_t at = log.find(text); at != std::string::npos;
             at = log.find(text, at + 1)) {
            ++found;
        }
        return found;
    }

    // A second link "dum1" of the client (a pair "dum1"/"dum1p" of its own) with 10.203.0.2/24
    // and a default route through 10.203.0.1 of `metric`, appended beside any other.
    void addSecondLink(int metric) {
        client().execOrFail(
            "ip link add dum1 type veth peer name dum1p && ip addr add 10.203.0.2/24 dev dum1 && "
            "ip link set dum1p up && ip link set dum1 up && ip route append default via "
            "10.203.0.1 dev dum1 proto dhcp metric " +
            std::to_string(metric));
        // Both ends' link-local addresses past duplicate address detection: their routes are in
        // the table before the first snapshot, not only after the session.
        ASSERT_TRUE(eventually([&] {
            const std::string addresses = client().execOrFail("ip -6 addr show scope link");
            return addresses.find("dum1@") != std::string::npos &&
                   addresses.find("dum1p@") != std::string::npos &&
                   client().execOrFail("ip -6 addr show tentative").empty();
        }));
    }
};

// 300 routers advertise while the kill switch is on: few packets leave outside the tunnel, the
// journal stays small, and after a SIGKILL the next daemon puts back the host as it was before
// the session, without the routers that came during it.
TEST_F(HostileLinkTest, FloodOfRoutersThenKilledAndRestarted) {
    ASSERT_NO_FATAL_FAILURE(prepareRouters(300));
    client().execOrFail("ip -6 route add default via fd5a::1 dev " + link() + " metric 512");
    begin(HostStores::Dns::Manual);
    const std::string before = steadySnapshot();
    ASSERT_TRUE(eventually([&] { return reaches("fd5b::1"); }));
    connect("isKillSwitch=1 isForceDNSSetup=1");
    expectHeld();

    const std::string journalBefore = session->logText("host-changes");
    std::size_t leaked = 0;
    {
        LeakCounter leaks(client(), server(), "fd5b::1");
        advertiseRouters(server(), serverLink(), 0, 300, 1800);
        // The routers' defaults are the kernel's, in the table beside the kill switch's routes.
        EXPECT_TRUE(eventually([&] {
            const std::string defaults = ipv6Defaults();
            return std::count(defaults.begin(), defaults.end(), '\n') >= 100;
        })) << ipv6Defaults()
            << session->diagnostics();
        leaked = leaks.caught();
    }
    // Not one packet: the kill switch's filter refused them whatever default came.
    EXPECT_EQ(0u, leaked);
    EXPECT_EQ(journalBefore, session->logText("host-changes")) << "nothing to record";

    ASSERT_NO_FATAL_FAILURE(killDaemon());
    session->startDaemon();
    // As a host without the daemon would be: the routers' defaults stay, the network's own.
    EXPECT_TRUE(eventually([&] { return withoutAdvertised() == before; }, std::chrono::seconds(10)))
        << session->diagnostics();
    EXPECT_EQ(before, withoutAdvertised());
    EXPECT_NE(std::string::npos, ipv6Defaults().find(" proto ra ")) << ipv6Defaults();
    EXPECT_TRUE(eventually([&] { return journalFiles().empty(); }))
        << ::testing::PrintToString(journalFiles()) << session->logText("zavo.log");
    EXPECT_EQ(std::string::npos, session->logText("zavo.log").find("not read"));
    EXPECT_TRUE(reaches("198.18.77.1"));
    EXPECT_TRUE(reaches("fd5b::1"));
}

// A default its router advertised before the session comes back with the lifetime it has left,
// never for good: it is gone once its router withdraws it and that lifetime has run out.
TEST_F(HostileLinkTest, AdvertisedDefaultComesBackWithItsLifetime) {
    ASSERT_NO_FATAL_FAILURE(prepareRouters(1));
    advertiseRouters(server(), serverLink(), 0, 1, 20);
    ASSERT_TRUE(eventually([&] { return !ipv6Defaults().empty(); }))
        << client().execOrFail("ip -6 addr; ip -6 route; sysctl -a 2>/dev/null | grep -E '" +
                               link() + ".(accept_ra|forwarding|disable)'");
    begin(HostStores::Dns::Manual);
    const std::string before = steadySnapshot();
    connect("isKillSwitch=1 isForceDNSSetup=1");
    expectHeld();
    EXPECT_EQ("-> true", request("stopOpenVPN"));
    EXPECT_EQ(before, steadySnapshot());
    const std::string restored = ipv6Defaults();
    EXPECT_NE(std::string::npos, restored.find("via " + routerAddress(0) + " ")) << restored;
    EXPECT_NE(std::string::npos, restored.find(" proto ra ")) << restored;
    EXPECT_NE(std::string::npos, restored.find(" expires ")) << restored;
    advertiseRouters(server(), serverLink(), 0, 1, 0);
    // Gone once that lifetime has run out: an expired route carries nothing, and the kernel
    // removes it at its next collection.
    EXPECT_TRUE(eventually(
        [&] {
            const std::string now = ipv6Defaults();
            return now.empty() || now.find(" expires -") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << ipv6Defaults();
}

// Two links whose defaults have one metric (a DHCP client that gives every link the same): both
// come back.
TEST_F(HostileLinkTest, DefaultsOfOneMetricOnTwoLinks) {
    ASSERT_NO_FATAL_FAILURE(prepareNetwork());
    ASSERT_NO_FATAL_FAILURE(addSecondLink(100));
    begin(HostStores::Dns::Manual);
    const std::string before = snapshot();
    const std::string defaults = client().execOrFail("ip route show default");
    ASSERT_EQ(2, std::count(defaults.begin(), defaults.end(), '\n')) << defaults;
    connect("isKillSwitch=1 isForceDNSSetup=1");
    expectHeld();
    EXPECT_EQ("-> true", request("stopOpenVPN"));
    EXPECT_EQ(before, snapshot()) << client().execOrFail("ip route show default")
                                  << session->logText("zavo.log");
    EXPECT_EQ("", session->logText("host-changes"));
}

// Routes that cover the default's space (two IPv4 halves from a DHCP server, 2000::/3 from a
// router) are held like the default: nothing leaves through them while the kill switch is on,
// and they come back exactly.
TEST_F(HostileLinkTest, SplitDefaultsAreHeld) {
    ASSERT_NO_FATAL_FAILURE(prepareNetwork());
    server().execOrFail("ip -6 addr add 2001:db8:77::1/128 dev lo");
    const std::string via =
        " via 10.201.0.1 dev " + link() + " proto dhcp src 10.201.0.2 metric 100";
    client().execOrFail(
        dhcpDefault("del") + " && ip route add 0.0.0.0/1" + via + " && ip route add 128.0.0.0/1" +
        via + " && ip -6 route add 2000::/3 via fd5a::1 dev " + link() + " proto ra metric 1024");
    ASSERT_TRUE(reaches("198.18.77.1"));
    ASSERT_TRUE(eventually([&] { return reaches("2001:db8:77::1"); }));
    begin(HostStores::Dns::Manual);
    const std::string before = snapshot();
    connect("isKillSwitch=1 isForceDNSSetup=1");
    EXPECT_TRUE(eventually([&] { return bothFamiliesHeld(); })) << session->diagnostics();
    // They stay; the kill switch's filter refuses what they would carry.
    EXPECT_NE("", client().execOrFail("ip route show exact 0.0.0.0/1"));
    EXPECT_NE("", client().execOrFail("ip -6 route show exact 2000::/3"));
    EXPECT_FALSE(reaches("198.18.77.1"));
    EXPECT_FALSE(reaches("2001:db8:77::1"));
    EXPECT_EQ("-> true", request("stopOpenVPN"));
    EXPECT_EQ(before, snapshot()) << session->logText("zavo.log");
    EXPECT_TRUE(reaches("198.18.77.1"));
    EXPECT_TRUE(reaches("2001:db8:77::1"));
}

// Routes and rules the network or another program adds during the session, longer than any the
// kill switch could ever outrank (a DHCP server's /4 at metric 0, a route in another table an ip
// rule sends to, a nexthop object's route, a router's /48): nothing reaches the outside through
// them while the kill switch holds, the kill switch removes none of them, and after the stop
// they are the network's as before.
TEST_F(HostileLinkTest, TheNetworksRoutesAndRulesOpenNothing) {
    ASSERT_NO_FATAL_FAILURE(prepareNetwork());
    server().execOrFail("ip -6 addr add 2001:db8:77::1/128 dev lo");
    begin(HostStores::Dns::Manual);
    const std::string before = snapshot();
    connect("isKillSwitch=1 isForceDNSSetup=1");
    EXPECT_TRUE(eventually([&] { return bothFamiliesHeld(); })) << session->diagnostics();
    const std::string via = " via 10.201.0.1 dev " + link();
    const std::string hostile =
        "ip route add 192.0.0.0/4" + via + " proto dhcp metric 0 && ip nexthop add id 77" + via +
        " && ip route add 8.8.8.0/24 nhid 77 && ip rule add to 9.9.9.0/24 lookup 177 pref 100 && "
        "ip route add default" +
        via +
        " table 177 && ip -6 route add 2001:db8:77::/48 via fd5a::1 "
        "dev " +
        link() + " proto ra metric 1";
    client().execOrFail(hostile);
    server().execOrFail("ip addr add 8.8.8.8/32 dev lo && ip addr add 9.9.9.9/32 dev lo");
    for (const char* address : {"198.18.77.1", "8.8.8.8", "9.9.9.9", "2001:db8:77::1"}) {
        EXPECT_FALSE(reaches(address)) << address << session->diagnostics();
    }
    EXPECT_EQ("-> true", request("stopOpenVPN"));
    const std::string left = client().execOrFail(
        "ip route show 192.0.0.0/4; ip route show 8.8.8.0/24; ip rule; "
        "ip route show table 177; ip -6 route show 2001:db8:77::/48");
    for (const char* route :
         {"192.0.0.0/4 via 10.201.0.1", "8.8.8.0/24 nhid 77", "to 9.9.9.0/24 lookup 177",
          "default via 10.201.0.1", "2001:db8:77::/48 via fd5a::1"}) {
        EXPECT_NE(std::string::npos, left.find(route)) << route << " stays the network's\n" << left;
    }
    EXPECT_TRUE(reaches("198.18.77.1"));
    EXPECT_TRUE(reaches("9.9.9.9"));
    client().execOrFail(
        "ip route del 192.0.0.0/4 && ip route del 8.8.8.0/24 && ip nexthop del id "
        "77 && ip rule del pref 100 && ip route flush table 177 && ip -6 route del "
        "2001:db8:77::/48");
    EXPECT_EQ(before, snapshot()) << session->logText("zavo.log");
}

// A route that cannot be put back (OpenVPN's plain redirect-gateway replaced the host's default,
// and its link is down, its addresses kept): the stop answers false naming it, no network change
// says "Host restored" while it is held, and once its link is up again it is put back and "Host
// restored" is said exactly once.
TEST_F(HostileLinkTest, HostRestoredIsSaidOnceWhenNothingIsHeld) {
    ASSERT_NO_FATAL_FAILURE(prepareNetwork());
    ASSERT_NO_FATAL_FAILURE(addSecondLink(300));
    begin(HostStores::Dns::Manual);
    // The link's own IPv6 routes come back in another order after it was down: the IPv4 table.
    const auto table = [&] { return client().execOrFail("ip route show default"); };
    const std::string before = table();
    const std::size_t started = frontEnd().callbacks().size();
    session->connect(network->password(), "isKillSwitch=1 isForceDNSSetup=1",
                     network->clientConfig("redirect-gateway\n"));
    ASSERT_TRUE(frontEnd().waitForCallback("onAssignedIP(", kLongWaitMs, started))
        << session->diagnostics();
    EXPECT_TRUE(eventually([&] { return bothFamiliesHeld(); })) << session->diagnostics();
    setLink(false);
    const std::size_t from = frontEnd().callbacks().size();
    EXPECT_EQ("-> false", request("stopOpenVPN"));
    EXPECT_TRUE(frontEnd().waitForCallback(
        "onOvpnLogs(Host not yet restored: 1 change(s) still recorded, put back when the "
        "network allows: the default route via 10.201.0.1 dev " +
            link(),
        5000, from))
        << session->diagnostics();
    // Network changes while it is held: each retry leaves it held, none says it is restored.
    for (int round = 0; round < 3; ++round) {
        const std::size_t tried = countInLog("Could not put back");
        client().execOrFail(
            "ip route add 10.250.0.0/24 dev dum1 && ip route del 10.250.0.0/24 dev "
            "dum1");
        EXPECT_TRUE(eventually([&] { return countInLog("Could not put back") > tried; }))
            << session->logText("zavo.log");
    }
    EXPECT_EQ(0u, countInLog("Host restored\n")) << session->logText("zavo.log");
    // The link up again: the daemon puts the route back.
    setLink(true);
    EXPECT_TRUE(eventually([&] { return table() == before; })) << session->logText("zavo.log");
    EXPECT_TRUE(eventually([&] { return countInLog("Host restored\n") > 0; }));
    EXPECT_EQ(1u, countInLog("Host restored\n")) << session->logText("zavo.log");
    EXPECT_EQ("", session->logText("host-changes"));
}

}  // namespace

namespace {

// How a session to IPv6 servers goes on and ends.
enum class Ipv6Ending {
    StopOpenVpn,
    SecondServerThenStop,  // the first server goes silent, OpenVPN moves to the second
    DaemonSigkillThenRestart,
};

struct Ipv6ServerRow {
    const char* name;
    Ipv6Ending ending;
};

std::ostream& operator<<(std::ostream& out, const Ipv6ServerRow& row) { return out << row.name; }

// VPN servers reached over IPv6 only: the OpenVPN server listens on IPv6 (UDP), the client's
// remotes (fd5b::7, fd5b::8) are off-link on the server namespace's loopback, reached through
// the client's IPv6 default route; the tunnel carries IPv4 (redirect-gateway def1), so OpenVPN
// adds no route of its own towards them.
class Ipv6ServersTest : public KillSwitchTest, public ::testing::WithParamInterface<Ipv6ServerRow> {
protected:
    OpenVpnTestNetwork::Options networkOptions() const override {
        OpenVpnTestNetwork::Options options = KillSwitchTest::networkOptions();
        options.extraServerLines = "proto udp6\nlocal ::\nmultihome\n";
        return options;
    }

    std::string config() const {
        std::string text = network->clientConfig("redirect-gateway def1\n");
        const std::string onLink = "remote " + network->serverAddress() + " " +
                                   std::to_string(network->serverPort()) + "\n";
        text.replace(text.find(onLink), onLink.size(),
                     "remote fd5b::7 1194\nremote fd5b::8 1194\n");
        return text;
    }

    // The pins in the client's table: one line per server.
    std::string pins() const {
        return network->clientNamespace().execOrFail(
            "ip -6 route show exact fd5b::7/128; ip -6 route show exact fd5b::8/128");
    }
};

INSTANTIATE_TEST_SUITE_P(
    Endings, Ipv6ServersTest,
    ::testing::Values(Ipv6ServerRow{"Stop", Ipv6Ending::StopOpenVpn},
                      Ipv6ServerRow{"SecondServer", Ipv6Ending::SecondServerThenStop},
                      Ipv6ServerRow{"DaemonSigkill", Ipv6Ending::DaemonSigkillThenRestart}),
    [](const ::testing::TestParamInfo<Ipv6ServerRow>& info) { return info.param.name; });

// With the kill switch on, each IPv6 server keeps a /128 host route through the network's IPv6
// default, recorded first: the tunnel carries traffic while the kill switch's filter refuses
// everything else outside it, nothing else leaves outside it, and whichever way the session ends
// the host is exactly as before.
TEST_P(Ipv6ServersTest, AreReachedThroughTheKillSwitch) {
    const NetNamespace& client = network->clientNamespace();
    ASSERT_NO_FATAL_FAILURE(prepareNetwork());
    client.execOrFail("ip -6 route add default via fd5a::1 dev " + link() + " metric 512");
    network->serverNamespace().execOrFail(
        "ip -6 addr add fd5b::7/128 dev lo && ip -6 addr add fd5b::8/128 dev lo");
    ASSERT_TRUE(eventually([&] { return reaches("fd5b::7"); }));
    begin(HostStores::Dns::Manual);
    const std::string before = snapshot();

    const std::size_t from = frontEnd().callbacks().size();
    session->connect(network->password(), "isKillSwitch=1", config());
    ASSERT_TRUE(frontEnd().waitForCallback("onAssignedIP(", kLongWaitMs, from))
        << session->diagnostics();
    ASSERT_TRUE(eventually([&] { return bothFamiliesHeld(); })) << session->diagnostics();
    const std::string pinned = "fd5b::7 via fd5a::1 dev " + link() +
                               " proto static metric 1024 pref medium\nfd5b::8 via fd5a::1 dev " +
                               link() + " proto static metric 1024 pref medium\n";
    EXPECT_EQ(pinned, pins());
    const std::string journal = session->logText("host-changes");
    for (const std::string server : {"fd5b::7", "fd5b::8"}) {
        EXPECT_NE(std::string::npos, journal.find("\npin " + server + " fd5a::1 ")) << journal;
    }
    // Through the tunnel only: OpenVPN's packets to its server leave through the pin.
    EXPECT_TRUE(eventually([&] { return reaches("198.18.77.1"); }, std::chrono::seconds(10)))
        << session->diagnostics();
    EXPECT_FALSE(reaches("fd5b::1"));

    switch (GetParam().ending) {
        case Ipv6Ending::StopOpenVpn:
            EXPECT_EQ("-> true", request("stopOpenVPN"));
            break;
        case Ipv6Ending::SecondServerThenStop: {
            const std::size_t lost = frontEnd().callbacks().size();
            network->serverNamespace().execOrFail(
                "ip -6 addr del fd5b::7/128 dev lo && ip -6 route add blackhole fd5b::7/128");
            ASSERT_TRUE(frontEnd().waitForCallback("onOvpnDisconnected()", kLongWaitMs, lost))
                << session->diagnostics();
            // Back through the second server's pin, the kill switch still holding.
            EXPECT_TRUE(frontEnd().waitForCallback("onAssignedIP(", 60000, lost))
                << session->diagnostics();
            EXPECT_TRUE(
                eventually([&] { return reaches("198.18.77.1"); }, std::chrono::seconds(20)))
                << session->diagnostics();
            EXPECT_EQ(pinned, pins());
            EXPECT_EQ("-> true", request("stopOpenVPN"));
            break;
        }
        case Ipv6Ending::DaemonSigkillThenRestart:
            ASSERT_NO_FATAL_FAILURE(killDaemon());
            // Left behind by the killed daemon, recorded: the next run removes them.
            EXPECT_EQ(pinned, pins());
            // The journal is replayed before the new daemon serves.
            session->startDaemon();
            break;
    }
    expectPutBack(before);
    EXPECT_EQ("", pins());
    EXPECT_TRUE(reaches("fd5b::1"));
}

}  // namespace
