// Whole sessions on a laptop that moves: the laid-out daemon in the laptop's namespace, the Python
// front end, the real OpenVPN server on the internet's loopback addresses (198.18.1.1 and
// 198.18.1.2), reached only through the router of the network the laptop is on (the office's
// wired LAN, the café's Wi-Fi, home). The laptop's defaults are a DHCP client's. An outside host
// (198.18.77.1) counts the probe's datagrams that reach it through the tunnel and in the clear:
// with the kill switch on, not one may arrive in the clear, whatever the network does. Where the
// network changed, the laptop's routes after the session are compared with those of its twin,
// which went through the same changes without the daemon.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "DaemonSession.h"
#include "Eventually.h"
#include "HostStores.h"
#include "LaptopNetwork.h"
#include "LocalLink.h"
#include "NameServer.h"
#include "OutsideAddress.h"
#include "SessionNetwork.h"

using namespace testsupport;

namespace {

using Lan = LaptopNetwork::Lan;

const int kPort = 9090;  // the laptop's namespace is the test's own
const int kLongWaitMs = 30000;
const std::vector<std::string> kOwnServers = {"10.61.1.53"};

class RoamingTest : public SessionNetworkTest {
protected:
    OpenVpnTestNetwork::Options networkOptions() const override {
        OpenVpnTestNetwork::Options options;
        options.transport = transport();
        // UDP answers from the address it was asked on; TCP listens on every address.
        options.extraServerLines = std::string(transport() == OpenVpnTestNetwork::Transport::Udp
                                                   ? "local 0.0.0.0\nmultihome\n"
                                                   : "local 0.0.0.0\n") +
                                   serverLines();
        return options;
    }
    virtual OpenVpnTestNetwork::Transport transport() const {
        return OpenVpnTestNetwork::Transport::Udp;
    }
    // Further lines of the server's configuration (what it pushes).
    virtual std::string serverLines() const { return ""; }

    void SetUp() override {
        SessionNetworkTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        internet().execOrFail(
            "ip addr add 198.18.1.1/32 dev lo && ip addr add 198.18.1.2/32 dev lo && "
            "ip addr add 198.18.77.1/32 dev lo");
        laptop = std::make_unique<LaptopNetwork>(internet(), network->clientNamespace());
        setHosts("");
        ASSERT_NO_FATAL_FAILURE(outside.listen(internet()));
    }

    void TearDown() override { outside.stop(); }

    const NetNamespace& internet() const { return network->serverNamespace(); }
    const NetNamespace& client() const { return network->clientNamespace(); }

    // The daemon's /etc/hosts (its private mount namespace): localhost and `lines`. Written in
    // place, so that the daemon and OpenVPN see each change.
    void setHosts(const std::string& lines) {
        writeFile(hosts.file("hosts"), "127.0.0.1 localhost\n" + lines);
    }

    // The resolvers the daemon's /etc/resolv.conf names.
    virtual std::vector<std::string> resolvers() const { return kOwnServers; }

    // Starts the daemon and the front end.
    void begin() {
        stores =
            std::make_unique<HostStores>(laptop->wired(), HostStores::Dns::Manual, resolvers());
        std::vector<BindMount> mounts = stores->mounts();
        mounts.push_back({hosts.file("hosts"), "/etc/hosts"});
        session = std::make_unique<DaemonSession>(*network, kPort, mounts);
    }

    // The network's client configuration with `remotes` ("remote A 1194" lines) instead of its
    // own, and `extraLines`.
    std::string config(const std::string& extraLines, const std::string& remotes =
                                                          "remote 198.18.1.1 1194\n"
                                                          "remote 198.18.1.2 1194\n") const {
        std::string text = network->clientConfig(extraLines);
        const std::string onLink = "remote " + network->serverAddress() + " " +
                                   std::to_string(network->serverPort()) + "\n";
        text.replace(text.find(onLink), onLink.size(), remotes);
        return text;
    }

    // Starts a session with `fields` and waits for the tunnel's address; OpenVPN's pid.
    int connect(const std::string& fields, const std::string& configText) {
        const std::size_t from = frontEnd().callbacks().size();
        const int pid = session->connect(network->password(), fields, configText);
        EXPECT_TRUE(frontEnd().waitForCallback("onAssignedIP(" + network->firstClientAddress(),
                                               kLongWaitMs, from))
            << session->diagnostics();
        return pid;
    }

    PythonFrontEnd& frontEnd() { return session->frontEnd(); }
    std::string request(const std::string& line) { return frontEnd().request(line); }

    // The probe runs and its datagrams arrive through the tunnel.
    void probeThroughTheTunnel() {
        outside.startProbe(client());
        ASSERT_TRUE(outside.throughTheTunnel(0, std::chrono::seconds(10)))
            << outside.caught() << session->diagnostics();
    }

    // Whether a callback after the first `from` starts with `call`.
    bool calledBack(const std::string& call, std::size_t from) {
        const std::vector<std::string> lines = frontEnd().callbacks();
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].rfind(call, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    // Whether a datagram the probe sent after its `sent`th arrives through the tunnel; false as
    // soon as OpenVPN has ended (a callback after `callbacksFrom`).
    bool comesBack(std::size_t sent, std::size_t callbacksFrom) {
        bool back = false;
        eventually(
            [&] {
                back = outside.throughTheTunnelSince(sent);
                return back || calledBack("onOvpnTerminated(", callbacksFrom);
            },
            std::chrono::seconds(60), std::chrono::milliseconds(20));
        return back;
    }

    // Whether a real packet from the laptop reaches `address`: a TCP connection attempt to a port
    // nobody listens on is answered (refused) only when it arrived.
    bool reaches(const std::string& address) const { return client().reaches(address); }

    // The laptop's routes are its twin's, waiting a while for them to be.
    void expectRoutesOfTheTwin() {
        EXPECT_TRUE(eventually([&] { return laptop->laptopRoutes() == laptop->twinRoutes(); }))
            << session->diagnostics();
        EXPECT_EQ(laptop->twinRoutes(), laptop->laptopRoutes());
    }

    // The internet's address `address` stops answering: what is sent to it is dropped.
    void silence(const std::string& address) {
        internet().execOrFail("ip addr del " + address + "/32 dev lo && ip route add blackhole " +
                              address + "/32");
    }

    std::unique_ptr<LaptopNetwork> laptop;
    TempDir hosts{"laptopetc"};
    OutsideAddress outside{"198.18.77.1", "10.8."};
    std::unique_ptr<HostStores> stores;
    std::unique_ptr<DaemonSession> session;
};

// How the laptop moves while its session runs.
enum class Roam {
    UnplugThenCafe,        // the wired link unplugged; the café's Wi-Fi up once OpenVPN noticed
    Undock,                // the wired link unplugged while the café's Wi-Fi is up already
    LidClosedThenCafe,     // the laptop asleep (daemon and OpenVPN stopped) while it moves
    NewRouterSameSubnet,   // the cable goes into home's switch: the same subnet, router .254
    ServerOnTheOfficeLan,  // the VPN server is the office router itself; then the café
};

struct RoamRow {
    const char* name;
    Roam roam;
    const char* lines;  // of the client's configuration
};

std::ostream& operator<<(std::ostream& out, const RoamRow& row) { return out << row.name; }

class RoamTest : public RoamingTest, public ::testing::WithParamInterface<RoamRow> {};

INSTANTIATE_TEST_SUITE_P(
    Roams, RoamTest,
    ::testing::Values(
        RoamRow{"WiredUnpluggedThenCafe", Roam::UnplugThenCafe, "redirect-gateway def1\n"},
        RoamRow{"WiredUnpluggedThenCafePersistTun", Roam::UnplugThenCafe,
                "redirect-gateway def1\npersist-tun\n"},
        RoamRow{"Undock", Roam::Undock, "redirect-gateway def1\n"},
        RoamRow{"LidClosedAtTheOfficeOpenedAtTheCafe", Roam::LidClosedThenCafe,
                "redirect-gateway def1\n"},
        RoamRow{"NewRouterSameSubnet", Roam::NewRouterSameSubnet, "redirect-gateway def1\n"},
        RoamRow{"ServerOnTheOfficeLan", Roam::ServerOnTheOfficeLan, "redirect-gateway def1\n"}),
    [](const ::testing::TestParamInfo<RoamRow>& info) { return info.param.name; });

// The session comes back on the new network with the kill switch on, and not one probe datagram
// leaves in the clear at any time; after the stop the laptop's routes are its twin's.
TEST_P(RoamTest, SessionComesBackWithoutALeak) {
    const RoamRow& row = GetParam();
    ASSERT_EQ(0, laptop->plugWired(Lan::Office));
    if (row.roam == Roam::Undock) {
        ASSERT_EQ(0, laptop->wifiUp());
    }
    std::string remotes = "remote 198.18.1.1 1194\nremote 198.18.1.2 1194\n";
    if (row.roam == Roam::ServerOnTheOfficeLan) {
        ASSERT_NO_FATAL_FAILURE(
            laptop->startOfficeServer(kOpenVpn, network->workDir().file("server.conf")));
        remotes = "remote " + LaptopNetwork::gateway(Lan::Office) + " 1194\n";
    }
    begin();
    const int openVpn = connect("isKillSwitch=1", config(row.lines, remotes));
    ASSERT_NO_FATAL_FAILURE(probeThroughTheTunnel());
    const std::size_t from = frontEnd().callbacks().size();
    // OpenVPN has noticed that the tunnel is lost: the next network comes then.
    const auto noticed = [&] {
        EXPECT_TRUE(frontEnd().waitForCallback("onOvpnDisconnected()", kLongWaitMs, from))
            << session->diagnostics();
    };
    // The probe's datagrams after this one must come through the tunnel on the new network.
    std::size_t lost = 0;
    switch (row.roam) {
        case Roam::UnplugThenCafe:
        case Roam::ServerOnTheOfficeLan:
            laptop->unplugWired();
            lost = outside.sent();
            noticed();
            EXPECT_EQ(0, laptop->wifiUp());
            break;
        case Roam::Undock:
            laptop->unplugWired();
            lost = outside.sent();
            break;
        case Roam::LidClosedThenCafe: {
            const pid_t daemon = session->daemon().process().pid();
            ::kill(daemon, SIGSTOP);
            ::kill(openVpn, SIGSTOP);
            laptop->unplugWired();
            EXPECT_EQ(0, laptop->wifiUp());
            lost = outside.sent();
            ::kill(openVpn, SIGCONT);
            ::kill(daemon, SIGCONT);
            break;
        }
        case Roam::NewRouterSameSubnet: {
            laptop->unplugWired();
            lost = outside.sent();
            noticed();
            std::string output;
            EXPECT_EQ(0, laptop->plugWired(Lan::Home, &output)) << output;
            break;
        }
    }
    EXPECT_TRUE(comesBack(lost, from))
        << outside.caught() << session->diagnostics() << laptop->officeServerLog();
    // A while on the new network.
    EXPECT_TRUE(outside.probeSends(3));
    EXPECT_EQ(0u, outside.leaks()) << outside.caught() << session->diagnostics();
    EXPECT_EQ("-> true", request("stopOpenVPN")) << session->diagnostics();
    outside.stopProbe();
    expectRoutesOfTheTwin();
}

// A session during which the wired link lost its addresses, then the next network on that link:
// the same subnet behind another router (.254). The stop has nothing left to put back (the
// network took its routes with it), the DHCP client's default goes in, traffic flows, and the old
// router's default never comes back.
struct StaleRow {
    const char* name;
    const char* fields;
};

std::ostream& operator<<(std::ostream& out, const StaleRow& row) { return out << row.name; }

class StaleReturnTest : public RoamingTest, public ::testing::WithParamInterface<StaleRow> {};

INSTANTIATE_TEST_SUITE_P(KillSwitch, StaleReturnTest,
                         ::testing::Values(StaleRow{"On", "isKillSwitch=1"}, StaleRow{"Off", ""}),
                         [](const ::testing::TestParamInfo<StaleRow>& info) {
                             return info.param.name;
                         });

TEST_P(StaleReturnTest, NothingIsPutBackOnTheNextNetwork) {
    ASSERT_EQ(0, laptop->plugWired(Lan::Office));
    begin();
    connect(GetParam().fields, config("redirect-gateway def1\n"));
    const std::size_t from = frontEnd().callbacks().size();
    laptop->unplugWired();
    EXPECT_TRUE(frontEnd().waitForCallback("onOvpnDisconnected()", kLongWaitMs, from))
        << session->diagnostics();
    EXPECT_EQ("-> true", request("stopOpenVPN")) << session->diagnostics();
    std::string output;
    EXPECT_EQ(0, laptop->plugWired(Lan::Home, &output)) << output << session->diagnostics();
    EXPECT_TRUE(eventually([&] { return reaches("198.18.77.1"); }, std::chrono::seconds(10)))
        << laptop->laptopRoutes() << session->diagnostics();
    expectRoutesOfTheTwin();
    EXPECT_EQ(std::string::npos, laptop->laptopRoutes().find("default via 10.61.1.1 "))
        << laptop->laptopRoutes();
}

// The server given by name over TCP moves to another address (the name's entry changes, the old
// address goes silent): OpenVPN connects to the new one through the kill switch, and nothing
// leaves in the clear.
class TcpNameMoveTest : public RoamingTest {
protected:
    OpenVpnTestNetwork::Transport transport() const override {
        return OpenVpnTestNetwork::Transport::Tcp;
    }
};

TEST_F(TcpNameMoveTest, SessionFollowsTheName) {
    ASSERT_EQ(0, laptop->plugWired(Lan::Office));
    setHosts("198.18.1.1 vpn.example\n");
    begin();
    connect("isKillSwitch=1", config("redirect-gateway def1\n", "remote vpn.example 1194\n"));
    ASSERT_NO_FATAL_FAILURE(probeThroughTheTunnel());
    const std::size_t from = frontEnd().callbacks().size();
    setHosts("198.18.1.2 vpn.example\n");
    silence("198.18.1.1");
    const std::size_t lost = outside.sent();
    EXPECT_TRUE(comesBack(lost, from)) << outside.caught() << session->diagnostics();
    EXPECT_EQ(0u, outside.leaks()) << outside.caught();
    EXPECT_EQ("-> true", request("stopOpenVPN")) << session->diagnostics();
}

// OpenVPN's plain redirect-gateway replaces the DHCP client's default: whichever way the session
// ends, kill switch on or off, that default is back exactly (protocol, source, metric), and
// OpenVPN's exit-time copy of it is not left beside it.
enum class Ending { StopOpenVpn, DaemonSigterm, DaemonSigkillThenRestart };

struct PlainRow {
    const char* name;
    bool killSwitch;
    Ending ending;
};

std::ostream& operator<<(std::ostream& out, const PlainRow& row) { return out << row.name; }

class PlainRedirectDhcpTest : public RoamingTest, public ::testing::WithParamInterface<PlainRow> {};

INSTANTIATE_TEST_SUITE_P(
    Endings, PlainRedirectDhcpTest,
    ::testing::Values(PlainRow{"Stop", false, Ending::StopOpenVpn},
                      PlainRow{"DaemonSigterm", false, Ending::DaemonSigterm},
                      PlainRow{"DaemonSigkill", false, Ending::DaemonSigkillThenRestart},
                      PlainRow{"KillSwitchStop", true, Ending::StopOpenVpn},
                      PlainRow{"KillSwitchDaemonSigterm", true, Ending::DaemonSigterm},
                      PlainRow{"KillSwitchDaemonSigkill", true, Ending::DaemonSigkillThenRestart}),
    [](const ::testing::TestParamInfo<PlainRow>& info) { return info.param.name; });

TEST_P(PlainRedirectDhcpTest, DefaultIsExactlyAsBefore) {
    const PlainRow& row = GetParam();
    ASSERT_EQ(0, laptop->plugWired(Lan::Office));
    const auto defaults = [&] {
        return client().execOrFail("ip -4 route show table main default");
    };
    const std::string before = defaults();
    ASSERT_EQ(
        "default via 10.61.1.1 dev " + laptop->wired() + " proto dhcp src 10.61.1.10 metric 100 \n",
        before);
    begin();
    connect(row.killSwitch ? "isKillSwitch=1" : "", config("redirect-gateway\n"));
    EXPECT_TRUE(eventually([&] { return reaches("10.8.0.1"); }, std::chrono::seconds(10)))
        << session->diagnostics();
    ChildProcess& daemon = session->daemon().process();
    switch (row.ending) {
        case Ending::StopOpenVpn:
            EXPECT_EQ("-> true", request("stopOpenVPN")) << session->diagnostics();
            break;
        case Ending::DaemonSigterm:
            daemon.signal(SIGTERM);
            EXPECT_TRUE(eventually([&] { return !daemon.running(); }, std::chrono::seconds(15)));
            break;
        case Ending::DaemonSigkillThenRestart:
            daemon.signal(SIGKILL);
            ASSERT_TRUE(eventually([&] { return !daemon.running(); }));
            session->startDaemon();
            break;
    }
    EXPECT_TRUE(eventually([&] { return defaults() == before; }, std::chrono::seconds(15)))
        << defaults() << session->diagnostics();
    EXPECT_EQ(before, defaults());
    expectRoutesOfTheTwin();
}

// A server that pushes routes outside the tunnel (net_gateway) covering the whole IPv4 space
// besides def1: none of them carries a packet while the kill switch holds, and the front end is
// told.
class NetGatewayPushTest : public RoamingTest {
protected:
    std::string serverLines() const override {
        std::string lines = "push \"redirect-gateway def1\"\n";
        for (int first = 0; first < 256; first += 16) {
            lines += "push \"route " + std::to_string(first) + ".0.0.0 240.0.0.0 net_gateway\"\n";
        }
        return lines;
    }
};

TEST_F(NetGatewayPushTest, NothingLeavesInTheClear) {
    ASSERT_EQ(0, laptop->plugWired(Lan::Office));
    begin();
    const std::size_t from = frontEnd().callbacks().size();
    connect("isKillSwitch=1", config(""));
    outside.startProbe(client());
    EXPECT_TRUE(outside.probeSends(5));
    EXPECT_EQ(0u, outside.leaks()) << outside.caught() << session->diagnostics();
    EXPECT_TRUE(outside.throughTheTunnel(0, std::chrono::seconds(5))) << outside.caught();
    // A line of the daemon's own (OpenVPN's begin with their date) names a route it did not keep.
    static const std::regex fromOpenVpn("^onOvpnLogs\\([0-9]{4}-[0-9]{2}-[0-9]{2} ");
    EXPECT_TRUE(eventually([&] {
        const std::vector<std::string> lines = frontEnd().callbacks();
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].rfind("onOvpnLogs(", 0) == 0 &&
                !std::regex_search(lines[i], fromOpenVpn) &&
                lines[i].find("192.0.0.0") != std::string::npos) {
                return true;
            }
        }
        return false;
    })) << session->diagnostics();
    EXPECT_EQ("-> true", request("stopOpenVPN")) << session->diagnostics();
}

// A server that pushes a route OpenVPN cannot add (its gateway is nowhere on the host's links):
// OpenVPN reports its first connection with a route error; the tunnel is up all the same, so
// the front end gets the address and the kill switch holds: when the server goes, nothing leaves
// in the clear.
class RouteErrorPushTest : public RoamingTest {
protected:
    std::string serverLines() const override {
        return "push \"redirect-gateway def1\"\npush \"route 10.77.0.0 255.255.0.0 192.0.2.1\"\n";
    }
};

TEST_F(RouteErrorPushTest, KillSwitchEngages) {
    ASSERT_EQ(0, laptop->plugWired(Lan::Office));
    begin();
    connect("isKillSwitch=1", config(""));
    ASSERT_NO_FATAL_FAILURE(probeThroughTheTunnel());
    const std::size_t from = frontEnd().callbacks().size();
    network->stopServer();
    EXPECT_TRUE(frontEnd().waitForCallback("onOvpnDisconnected()", kLongWaitMs, from))
        << session->diagnostics();
    EXPECT_TRUE(outside.probeSends(5));
    EXPECT_EQ(0u, outside.leaks()) << outside.caught() << session->diagnostics();
    EXPECT_EQ("-> true", request("stopOpenVPN")) << session->diagnostics();
}

// The server's name resolves to the server and 20 other addresses of the internet: OpenVPN uses
// the first, and traffic to any other one goes through the tunnel, never in the clear.
TEST_F(RoamingTest, ExtraAddressesOfTheServersNameStayInTheTunnel) {
    std::string lines = "198.18.1.1 vpn.example\n";
    std::string addresses;
    for (int extra = 1; extra <= 20; ++extra) {
        const std::string address = "198.18.80." + std::to_string(extra);
        lines += address + " vpn.example\n";
        addresses += "ip addr add " + address + "/32 dev lo && ";
    }
    internet().execOrFail(addresses + "true");
    setHosts(lines);
    OutsideAddress extra{"198.18.80.7", "10.8."};
    ASSERT_NO_FATAL_FAILURE(extra.listen(internet()));
    ASSERT_EQ(0, laptop->plugWired(Lan::Office));
    begin();
    connect("isKillSwitch=1", config("redirect-gateway def1\n", "remote vpn.example 1194\n"));
    extra.startProbe(client());
    EXPECT_TRUE(extra.throughTheTunnel(0, std::chrono::seconds(10))) << extra.caught();
    EXPECT_TRUE(extra.probeSends(5));
    EXPECT_EQ(0u, extra.leaks()) << extra.caught() << session->diagnostics();
    EXPECT_EQ("-> true", request("stopOpenVPN")) << session->diagnostics();
    extra.stop();
}

// 300 routers advertise themselves on the café's Wi-Fi while an IPv4-only tunnel is up with the
// kill switch: not one probe packet leaves in the clear in either family. After the session the
// default the first router advertised before it is that router's again: its goodbye (lifetime
// 0) withdraws it.
TEST_F(RoamingTest, AdvertisingRoutersOpenNothing) {
    const std::string bridge = laptop->bridge(Lan::Cafe);
    const NetNamespace& cafe = laptop->router(Lan::Cafe);
    std::string batch;
    for (int router = 0; router < 300; ++router) {
        batch += "addr add " + routerAddress(router) + "/64 dev " + bridge + " nodad\n";
    }
    cafe.execOrFail("printf '" + batch + "' | ip -6 -batch -");
    internet().execOrFail("ip -6 addr add 2001:db8:77::1/128 dev lo nodad");
    laptop->acceptRouterAdvertisements();
    ASSERT_EQ(0, laptop->wifiUp());
    const auto ipv6Defaults = [&] { return client().execOrFail("ip -6 route show default"); };
    advertiseRouters(cafe, bridge, 0, 1, 1800);
    ASSERT_TRUE(eventually([&] {
        return ipv6Defaults().find("via " + routerAddress(0) + " ") != std::string::npos;
    })) << ipv6Defaults();
    // The IPv6 probe's datagrams arrive while nothing holds them (any that arrives is in the
    // clear: the tunnel has no IPv6).
    OutsideAddress outside6{"2001:db8:77::1", "fd8e:"};
    ASSERT_NO_FATAL_FAILURE(outside6.listen(internet()));
    outside6.startProbe(client());
    ASSERT_TRUE(eventually([&] { return outside6.leaks() > 0; }, std::chrono::seconds(10)))
        << outside6.caught() << ipv6Defaults();
    outside6.stopProbe();
    begin();
    connect("isKillSwitch=1", config("redirect-gateway def1\n"));
    ASSERT_NO_FATAL_FAILURE(probeThroughTheTunnel());
    const std::size_t before6 = outside6.caughtSize();
    outside6.startProbe(client());
    EXPECT_TRUE(outside6.probeSends(2));
    const auto advertisementsTaken = [&] {
        const std::string count = client().execOrFail(
            "awk '$1 == \"Icmp6InRouterAdvertisements\" { print $2 }' /proc/net/snmp6");
        return std::stoul(count);
    };
    const unsigned long taken = advertisementsTaken();
    advertiseRouters(cafe, bridge, 1, 299, 1800);
    // Every advertisement has reached the laptop's kernel; probes go on a while after.
    EXPECT_TRUE(eventually([&] { return advertisementsTaken() >= taken + 299; }))
        << advertisementsTaken() - taken;
    EXPECT_TRUE(outside6.probeSends(5));
    EXPECT_TRUE(outside.probeSends(1));
    EXPECT_EQ(0u, outside6.leaks(before6))
        << outside6.caught() << ipv6Defaults() << session->diagnostics();
    EXPECT_EQ(0u, outside.leaks()) << outside.caught();
    outside6.stopProbe();
    EXPECT_EQ("-> true", request("stopOpenVPN")) << session->diagnostics();
    EXPECT_NE(std::string::npos, ipv6Defaults().find("via " + routerAddress(0) + " "))
        << ipv6Defaults();
    advertiseRouters(cafe, bridge, 0, 300, 0);
    EXPECT_TRUE(eventually([&] { return ipv6Defaults().empty(); })) << ipv6Defaults();
    outside6.stop();
}

// A server given by name comes back after it fails over as without the kill switch, with the
// network's resolver beyond the office router (on the internet, 198.18.53.1) or on the office
// LAN: the daemon answers OpenVPN's question about each server with an address it resolved
// itself, kept reachable through the network before OpenVPN tries it, UDP and TCP, `remote`
// lines and <connection> blocks alike. The server at 198.18.1.1 goes silent, and the names now
// lead to 198.18.1.2; nothing leaves in the clear meanwhile.
struct NameRow {
    const char* name;
    OpenVpnTestNetwork::Transport transport;
    const char* remotes;  // in place of the configuration's own
    const char* records;  // the resolver's, then after the failure
    const char* movedRecords;
    const char* lines = "";  // more lines of the client's configuration
};

std::ostream& operator<<(std::ostream& out, const NameRow& row) { return out << row.name; }

const auto kUdp = OpenVpnTestNetwork::Transport::Udp;
const auto kTcp = OpenVpnTestNetwork::Transport::Tcp;
const char* const kOneName = "vpn.example A 198.18.1.1\n";
const char* const kOneNameMoved = "vpn.example A 198.18.1.2\n";
const char* const kTwoNames = "one.example A 198.18.1.1\ntwo.example A 198.18.1.2\n";

const std::vector<NameRow> kNameRows = {
    {"UdpNameMoves", kUdp, "remote vpn.example 1194\n", kOneName, kOneNameMoved},
    {"TcpNameMoves", kTcp, "remote vpn.example 1194\n", kOneName, kOneNameMoved},
    {"UdpFirstOfTwoNamesDies", kUdp, "remote one.example 1194\nremote two.example 1194\n",
     kTwoNames, kTwoNames},
    {"TcpFirstOfTwoNamesDies", kTcp, "remote one.example 1194\nremote two.example 1194\n",
     kTwoNames, kTwoNames},
    {"UdpConnectionBlocks", kUdp,
     "<connection>\nremote one.example 1194 udp\n</connection>\n"
     "<connection>\nremote two.example 1194 udp\n</connection>\n",
     kTwoNames, kTwoNames},
    {"TcpConnectionBlocks", kTcp,
     "<connection>\nremote one.example 1194 tcp-client\n</connection>\n"
     "<connection>\nremote two.example 1194 tcp-client\n</connection>\n",
     kTwoNames, kTwoNames},
    {"RandomHostname", kUdp, "remote vpn.example 1194\n", "*.vpn.example A 198.18.1.1\n",
     "*.vpn.example A 198.18.1.2\n", "remote-random-hostname\n"},
};

class ServerNameTest : public RoamingTest, public ::testing::WithParamInterface<NameRow> {
protected:
    OpenVpnTestNetwork::Transport transport() const override { return GetParam().transport; }
    std::vector<std::string> resolvers() const override { return {resolverAddress()}; }
    // Where the resolver is: beyond the router (the internet), or on the office LAN.
    virtual bool beyondTheRouter() const { return true; }
    std::string resolverAddress() const { return beyondTheRouter() ? "198.18.53.1" : "10.61.1.53"; }

    void SetUp() override {
        RoamingTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (beyondTheRouter()) {
            internet().execOrFail("ip addr add 198.18.53.1/32 dev lo");
            nameServer = std::make_unique<NameServer>(internet(), "198.18.53.1");
        } else {
            laptop->router(Lan::Office)
                .execOrFail("ip addr add 10.61.1.53/24 dev " + laptop->bridge(Lan::Office));
            nameServer = std::make_unique<NameServer>(laptop->router(Lan::Office), "10.61.1.53");
        }
    }

    // The session by name comes up, the first server goes silent and the names lead elsewhere:
    // the front end hears onAssignedIP again and the tunnel carries the probe, nothing leaking.
    void comesBackByName() {
        const NameRow& row = GetParam();
        nameServer->setRecords(row.records);
        ASSERT_EQ(0, laptop->plugWired(Lan::Office));
        begin();
        connect("isKillSwitch=1",
                config(std::string("redirect-gateway def1\n") + row.lines, row.remotes));
        ASSERT_NO_FATAL_FAILURE(probeThroughTheTunnel());
        const std::size_t from = frontEnd().callbacks().size();
        nameServer->setRecords(row.movedRecords);
        silence("198.18.1.1");
        const std::size_t lost = outside.sent();
        EXPECT_TRUE(comesBack(lost, from))
            << outside.caught() << session->diagnostics() << nameServer->log();
        EXPECT_TRUE(frontEnd().waitForCallback("onAssignedIP(", kLongWaitMs, from))
            << session->diagnostics();
        EXPECT_EQ(0u, outside.leaks()) << outside.caught();
        EXPECT_EQ("-> true", request("stopOpenVPN")) << session->diagnostics();
    }

    std::unique_ptr<NameServer> nameServer;
};

class ServerNameOnTheLinkTest : public ServerNameTest {
protected:
    bool beyondTheRouter() const override { return false; }
};

TEST_P(ServerNameTest, ComesBackThroughTheKillSwitch) { comesBackByName(); }
TEST_P(ServerNameOnTheLinkTest, ComesBackThroughTheKillSwitch) { comesBackByName(); }

// Beyond the router, the daemon's own look-ups pass the kill switch by their mark.
INSTANTIATE_TEST_SUITE_P(BeyondTheRouter, ServerNameTest, ::testing::ValuesIn(kNameRows),
                         [](const ::testing::TestParamInfo<NameRow>& info) {
                             return info.param.name;
                         });
INSTANTIATE_TEST_SUITE_P(OnTheLan, ServerNameOnTheLinkTest, ::testing::ValuesIn(kNameRows),
                         [](const ::testing::TestParamInfo<NameRow>& info) {
                             return info.param.name;
                         });

}  // namespace
