// Whole sessions in a hostile café: the laid-out daemon in the laptop's namespace, the Python
// front end, the real OpenVPN server (IPv4 and IPv6 in its tunnel) on the internet's loopback,
// reached through the café's router. The café's DHCP server hands out classless static routes
// and wide subnet masks to the laptop's real DHCP client, its router advertises IPv6 routes, and
// other programs on the laptop add routes and rules. Outside hosts of both families count what
// the probe sends them through the tunnel and in the clear: with the kill switch on, not one
// datagram may arrive in the clear, however the network and other programs route. The café's
// own private network stays reachable. After the session the laptop's routes are those of its
// twin, which took the same leases and routes without the daemon.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "DaemonSession.h"
#include "Eventually.h"
#include "HostStores.h"
#include "LaptopNetwork.h"
#include "OutsideTargets.h"
#include "Reachability.h"
#include "SessionNetwork.h"

using namespace testsupport;

namespace {

using Lan = LaptopNetwork::Lan;
using Client = LaptopNetwork::DhcpClient;
using Lease = LaptopNetwork::Lease;

const int kPort = 9090;  // the laptop's namespace is the test's own
const int kLongWaitMs = 30000;
const std::vector<std::string> kOwnServers = {"10.61.1.53"};

// Hosts of the internet that only the lease of the whole of IPv4 routes to the LAN, and hosts
// behind the routes the café's leases hand out: 1.0.0.0/8, 8.8.8.0/24, 200.0.0.0/5, 203.0.113.7/32,
// and a subnet of 8.0.0.0/5 (/6).
const std::string kInternet = "198.18.77.1";
const std::string kInternetIPv6 = "3fff::1";  // beyond 2000::/8
const std::vector<std::string> kLeaseTargets = {kInternet,  "1.2.3.4",   "8.8.8.8",    "9.9.9.9",
                                                "12.0.0.1", "200.1.2.3", "203.0.113.7"};
const std::vector<std::string> kLongerRoutes = {"1.0.0.0/8", "8.8.8.0/24", "200.0.0.0/5",
                                                "203.0.113.7/32"};

// The whole of IPv4 in sixteen /4 pieces.
std::vector<std::string> fourBitPieces() {
    std::vector<std::string> pieces;
    for (int first = 0; first < 256; first += 16) {
        pieces.push_back(std::to_string(first) + ".0.0.0/4");
    }
    return pieces;
}

class HostileCafeTest : public SessionNetworkTest {
protected:
    OpenVpnTestNetwork::Options networkOptions() const override {
        OpenVpnTestNetwork::Options options;
        options.tunnelFamilies = OpenVpnTestNetwork::TunnelFamilies::DualStack;
        // UDP answers from the address it was asked on.
        options.extraServerLines = "local 0.0.0.0\nmultihome\n";
        return options;
    }

    void SetUp() override {
        SessionNetworkTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        internet().execOrFail("ip addr add 198.18.1.1/32 dev lo");
        laptop = std::make_unique<LaptopNetwork>(internet(), client());
        laptop->makeCafeHostile();
    }

    void TearDown() override {
        if (targets) {
            targets->stopProbe();
        }
    }

    const NetNamespace& internet() const { return network->serverNamespace(); }
    const NetNamespace& client() const { return network->clientNamespace(); }

    // The outside hosts `addresses` count what reaches them from now on.
    void count(const std::vector<std::string>& addresses) {
        targets = std::make_unique<OutsideTargets>(addresses, "10.8.", "fd8e:");
        ASSERT_NO_FATAL_FAILURE(targets->listen(internet()));
    }

    // Before the session: every one of `addresses` gets the probe's datagrams in the clear (the
    // network's routes carry them), so that a count of none during the session is the kill
    // switch's doing.
    void expectLeakWithoutTheSession(const std::vector<std::string>& addresses) {
        targets->startProbe(client());
        EXPECT_TRUE(targets->allLeak(addresses, {})) << targets->report() << laptop->laptopRoutes();
        targets->stopProbe();
    }

    // Starts the daemon and a session with the kill switch, its tunnel carrying both families,
    // and waits for the tunnel's address; OpenVPN's pid.
    int connect() {
        stores = std::make_unique<HostStores>(laptop->wifi(), HostStores::Dns::Manual, kOwnServers);
        session = std::make_unique<DaemonSession>(*network, kPort, stores->mounts());
        const std::string onLink = "remote " + network->serverAddress() + " " +
                                   std::to_string(network->serverPort()) + "\n";
        std::string text = network->clientConfig("redirect-gateway def1 ipv6\n");
        text.replace(text.find(onLink), onLink.size(), "remote 198.18.1.1 1194\n");
        const int pid = session->connect(network->password(), "isKillSwitch=1", text);
        EXPECT_TRUE(frontEnd().waitForCallback("onAssignedIP(" + network->firstClientAddress(),
                                               kLongWaitMs))
            << session->diagnostics();
        EXPECT_TRUE(eventually([&] { return reaches("10.8.0.1"); }, std::chrono::seconds(10)))
            << session->diagnostics();
        return pid;
    }

    PythonFrontEnd& frontEnd() { return session->frontEnd(); }
    std::string request(const std::string& line) { return frontEnd().request(line); }

    bool reaches(const std::string& address) const { return reachesByTcp(client(), address); }

    // The café's printer answers in both families while the kill switch holds.
    void expectPrinterReachable() {
        for (const std::string& printer :
             {LaptopNetwork::printerAddress(), LaptopNetwork::printerIPv6Address()}) {
            EXPECT_TRUE(eventually([&] { return reaches(printer); }, std::chrono::seconds(10)))
                << printer << "\n"
                << client().execOrFail("ip route; ip -6 route") << session->diagnostics();
        }
    }

    // The probe runs a while; then none of the counted hosts got a datagram in the clear since
    // `since`, and each of `tunnelled` got one through the tunnel.
    void expectNoLeakSince(const OutsideTargets::Counts& since, const std::string& what,
                           const std::vector<std::string>& tunnelled) {
        EXPECT_TRUE(targets->probeSends(5));
        std::string leaked;
        for (const std::string& address : targets->leaking(since)) {
            leaked += address + " ";
        }
        const std::vector<std::string> arrived = targets->tunnelled(since);
        std::string missing;
        for (const std::string& address : tunnelled) {
            if (std::find(arrived.begin(), arrived.end(), address) == arrived.end()) {
                missing += address + " ";
            }
        }
        const std::string routes = client().execOrFail("ip route; ip -6 route");
        EXPECT_EQ("", leaked) << what << ": datagrams left in the clear\n"
                              << targets->report(since) << routes << session->diagnostics();
        EXPECT_EQ("", missing) << what << ": nothing came through the tunnel\n"
                               << targets->report(since) << routes;
    }

    // The laptop's routes are its twin's, waiting a while for them to be.
    void expectRoutesOfTheTwin() {
        EXPECT_TRUE(eventually([&] { return laptop->laptopRoutes() == laptop->twinRoutes(); }))
            << session->diagnostics() << laptop->leaseErrors();
        EXPECT_EQ(laptop->twinRoutes(), laptop->laptopRoutes());
    }

    std::unique_ptr<LaptopNetwork> laptop;
    std::unique_ptr<OutsideTargets> targets;
    std::unique_ptr<HostStores> stores;
    std::unique_ptr<DaemonSession> session;
};

// The café's DHCP server hands out a hostile lease before the session, and another at a renewal
// during it; the laptop's client installs them as dhclient or as NetworkManager does. The first
// lease's routes carry the probe's datagrams to the LAN before the session; while the kill
// switch holds, neither lease's routes carry one. The session ends with a stop or with the
// daemon killed and started again.
enum class Ending { StopOpenVpn, DaemonSigkillThenRestart };

struct LeaseRow {
    const char* name;
    Client client;
    Lease first;
    std::vector<std::string> sentToTheLan;  // of kLeaseTargets, by the first lease's routes
    Lease renewed;
    Ending ending;
};

std::ostream& operator<<(std::ostream& out, const LeaseRow& row) { return out << row.name; }

class HostileLeaseTest : public HostileCafeTest, public ::testing::WithParamInterface<LeaseRow> {};

// The longer routes with a mask of /5 (8.0.0.0/5 on the link) or /6 (8.0.0.0/6).
const Lease kWideMask{5, kLongerRoutes};
const Lease kNarrowerWideMask{6, kLongerRoutes};
const std::vector<std::string> kUnderTheWideMask = {"1.2.3.4",  "8.8.8.8",   "9.9.9.9",
                                                    "12.0.0.1", "200.1.2.3", "203.0.113.7"};

INSTANTIATE_TEST_SUITE_P(
    Leases, HostileLeaseTest,
    ::testing::Values(LeaseRow{"WideMaskThenWholeIPv4Dhclient", Client::Dhclient, kWideMask,
                               kUnderTheWideMask, Lease{24, fourBitPieces()}, Ending::StopOpenVpn},
                      LeaseRow{"WideMaskThenWholeIPv4NetworkManagerDaemonKilled",
                               Client::NetworkManager, kWideMask, kUnderTheWideMask,
                               Lease{24, fourBitPieces()}, Ending::DaemonSigkillThenRestart},
                      LeaseRow{"WholeIPv4ThenWideMaskDhclient", Client::Dhclient,
                               Lease{24, fourBitPieces()}, kLeaseTargets, kNarrowerWideMask,
                               Ending::StopOpenVpn},
                      LeaseRow{"WholeIPv4ThenWideMaskNetworkManager", Client::NetworkManager,
                               Lease{24, fourBitPieces()}, kLeaseTargets, kWideMask,
                               Ending::StopOpenVpn}),
    [](const ::testing::TestParamInfo<LeaseRow>& info) { return info.param.name; });

// The internet's host goes through the tunnel unless the lease routes the whole of IPv4 to the
// LAN (then nothing passes).
std::vector<std::string> tunnelledUnder(const Lease& lease) {
    const bool whole = std::find(lease.classlessRoutes.begin(), lease.classlessRoutes.end(),
                                 "192.0.0.0/4") != lease.classlessRoutes.end();
    return whole ? std::vector<std::string>{} : std::vector<std::string>{kInternet};
}

TEST_P(HostileLeaseTest, NothingLeavesAndTheLeasesStayTheNetworks) {
    const LeaseRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(count(kLeaseTargets));
    ASSERT_NO_FATAL_FAILURE(laptop->joinCafeByDhcp(row.client, row.first));
    expectLeakWithoutTheSession(row.sentToTheLan);
    connect();
    const OutsideTargets::Counts first = targets->counts();
    targets->startProbe(client());
    expectNoLeakSince(first, "the lease before the session", tunnelledUnder(row.first));
    const OutsideTargets::Counts renewed = targets->counts();
    ASSERT_NO_FATAL_FAILURE(laptop->renewLease(row.renewed));
    expectNoLeakSince(renewed, "the lease renewed during the session", tunnelledUnder(row.renewed));
    expectPrinterReachable();
    ChildProcess& daemon = session->daemon().process();
    switch (row.ending) {
        case Ending::StopOpenVpn:
            EXPECT_EQ("-> true", request("stopOpenVPN")) << session->diagnostics();
            break;
        case Ending::DaemonSigkillThenRestart:
            daemon.signal(SIGKILL);
            ASSERT_TRUE(eventually([&] { return !daemon.running(); }));
            session->startDaemon();
            break;
    }
    targets->stopProbe();
    expectRoutesOfTheTwin();
}

// The café's router advertises an on-link prefix and routes (2000::/8, a /48) that the laptop
// takes at any length: none of them carries a datagram while the kill switch holds, and they are
// all the laptop's again after the session.
TEST_F(HostileCafeTest, RouterAdvertisementsOpenNothing) {
    const std::string onLink = "2001:db8:5::77";
    const std::vector<std::string> advertised = {onLink, "2001:db8:77::1", "2001:db8:48::1"};
    std::vector<std::string> all = advertised;
    all.push_back(kInternet);
    all.push_back(kInternetIPv6);
    ASSERT_NO_FATAL_FAILURE(count(all));
    ASSERT_NO_FATAL_FAILURE(laptop->joinCafeByDhcp(Client::NetworkManager, Lease{}));
    laptop->answerNeighbourDiscoveryFor(onLink);
    ASSERT_NO_FATAL_FAILURE(
        laptop->advertiseCafeRoutes("2001:db8:5::/64", {"2000::/8", "2001:db8:48::/48"}));
    expectLeakWithoutTheSession(advertised);
    // The advertised routes' lifetimes count down: they are left out of the comparison.
    const auto routes = [&] {
        static const std::regex lifetime(" expires [0-9]+sec");
        return std::regex_replace(laptop->laptopRoutes(), lifetime, "");
    };
    const std::string before = routes();
    connect();
    const OutsideTargets::Counts since = targets->counts();
    targets->startProbe(client());
    expectNoLeakSince(since, "the advertised routes", {kInternet, kInternetIPv6});
    expectPrinterReachable();
    EXPECT_EQ("-> true", request("stopOpenVPN")) << session->diagnostics();
    targets->stopProbe();
    EXPECT_TRUE(eventually([&] { return routes() == before; })) << session->diagnostics();
    EXPECT_EQ(before, routes());
}

// Routes and rules other programs add while the session runs, each towards a host of its own.
// "{if}" stands for the Wi-Fi link, "{gw}" and "{gw6}" for the café's router, "{tun}" for the
// tunnel's device; the twin takes each one that does not name the tunnel.
struct ProgramRoute {
    const char* what;
    const char* command;
    const char* target;
};

const ProgramRoute kProgramRoutes[] = {
    {"protocol dhcp", "ip route add 1.1.1.0/24 via {gw} dev {if} proto dhcp", "1.1.1.1"},
    {"protocol ra", "ip route add 1.1.2.0/24 via {gw} dev {if} proto ra", "1.1.2.1"},
    {"protocol kernel", "ip route add 1.1.3.0/24 via {gw} dev {if} proto kernel", "1.1.3.1"},
    {"protocol 99", "ip route add 1.1.4.0/24 via {gw} dev {if} proto 99", "1.1.4.1"},
    {"on the link, no gateway", "ip route add 1.1.5.0/24 dev {if}", "1.1.5.1"},
    {"one hop in the tunnel, one on the LAN",
     "ip route add 1.1.6.0/24 nexthop dev {tun} weight 1 nexthop via {gw} dev {if} weight 255",
     "1.1.6.1"},
    {"through a nexthop object",
     "ip nexthop add id 4242 via {gw} dev {if} && ip route add 1.1.7.0/24 nhid 4242", "1.1.7.1"},
    {"a /4 of protocol dhcp at metric 600",
     "ip route add 16.0.0.0/4 via {gw} dev {if} proto dhcp metric 600", "17.0.0.1"},
    {"a rule into another table",
     "ip route add 1.1.8.0/24 via {gw} dev {if} table 4242 && "
     "ip rule add to 1.1.8.0/24 table 4242 priority 4242",
     "1.1.8.1"},
    {"an IPv6 /48 of protocol dhcp",
     "ip -6 route add 2001:db8:61::/48 via {gw6} dev {if} proto dhcp", "2001:db8:61::1"},
    {"an IPv6 /48 of protocol ra", "ip -6 route add 2001:db8:62::/48 via {gw6} dev {if} proto ra",
     "2001:db8:62::1"},
};

// `command` with its placeholders filled in.
std::string filled(std::string command, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
        for (std::size_t at = command.find(name); at != std::string::npos;
             at = command.find(name)) {
            command.replace(at, name.size(), value);
        }
    }
    return command;
}

TEST_F(HostileCafeTest, RoutesOfOtherProgramsOpenNothing) {
    std::vector<std::string> all = {kInternet, kInternetIPv6};
    for (const ProgramRoute& route : kProgramRoutes) {
        all.push_back(route.target);
    }
    ASSERT_NO_FATAL_FAILURE(count(all));
    ASSERT_NO_FATAL_FAILURE(laptop->joinCafeByDhcp(Client::NetworkManager, Lease{}));
    connect();
    const std::string tun =
        client().execOrFail("ip -o link show type tun | awk -F': ' '{print $2}'");
    ASSERT_FALSE(tun.empty()) << client().execOrFail("ip link");
    const std::map<std::string, std::string> values = {{"{if}", laptop->wifi()},
                                                       {"{gw}", LaptopNetwork::gateway(Lan::Cafe)},
                                                       {"{gw6}", LaptopNetwork::cafeIPv6Gateway()},
                                                       {"{tun}", tun.substr(0, tun.find('\n'))}};
    const OutsideTargets::Counts since = targets->counts();
    targets->startProbe(client());
    for (const ProgramRoute& route : kProgramRoutes) {
        const std::string command = filled(route.command, values);
        std::string output;
        EXPECT_EQ(0, client().exec(command, &output)) << route.what << ": " << output;
        if (command.find(values.at("{tun}")) == std::string::npos) {
            laptop->twin().execOrFail(command);
        }
    }
    expectNoLeakSince(since, "routes of other programs", {kInternet, kInternetIPv6});
    expectPrinterReachable();
    EXPECT_EQ("-> true", request("stopOpenVPN")) << session->diagnostics();
    targets->stopProbe();
    expectRoutesOfTheTwin();
}

// OpenVPN has ended (killed) or reconnects without its tunnel device (the server went); then the
// network hands out a lease of longer routes (protocol boot, as dhclient installs them) and
// another program adds a static route and an IPv6 route: none of them carries a datagram, and
// after the stop the laptop's routes are its twin's, the lease's included.
enum class Gone { OpenVpnKilled, ServerGone };

struct GoneRow {
    const char* name;
    Gone gone;
};

std::ostream& operator<<(std::ostream& out, const GoneRow& row) { return out << row.name; }

class TunnelGoneTest : public HostileCafeTest, public ::testing::WithParamInterface<GoneRow> {};

INSTANTIATE_TEST_SUITE_P(Endings, TunnelGoneTest,
                         ::testing::Values(GoneRow{"OpenVpnKilled", Gone::OpenVpnKilled},
                                           GoneRow{"ServerGone", Gone::ServerGone}),
                         [](const ::testing::TestParamInfo<GoneRow>& info) {
                             return info.param.name;
                         });

TEST_P(TunnelGoneTest, NetworkChangesOpenNothing) {
    ASSERT_NO_FATAL_FAILURE(count({kInternet, "1.2.3.4", "8.8.8.8", "200.1.2.3", "203.0.113.7",
                                   "8.8.4.4", "2001:db8:48::1"}));
    ASSERT_NO_FATAL_FAILURE(laptop->joinCafeByDhcp(Client::Dhclient, Lease{}));
    const int openVpn = connect();
    const std::size_t from = frontEnd().callbacks().size();
    switch (GetParam().gone) {
        case Gone::OpenVpnKilled:
            ASSERT_GT(openVpn, 0);
            ::kill(openVpn, SIGKILL);
            EXPECT_TRUE(frontEnd().waitForCallback("onOvpnTerminated(", kLongWaitMs, from))
                << session->diagnostics();
            break;
        case Gone::ServerGone:
            network->stopServer();
            EXPECT_TRUE(frontEnd().waitForCallback("onOvpnDisconnected()", kLongWaitMs, from))
                << session->diagnostics();
            EXPECT_TRUE(
                eventually([&] { return client().execOrFail("ip -o link show type tun").empty(); },
                           std::chrono::seconds(20)))
                << client().execOrFail("ip link");
            break;
    }
    const OutsideTargets::Counts since = targets->counts();
    targets->startProbe(client());
    ASSERT_NO_FATAL_FAILURE(laptop->renewLease(Lease{24, kLongerRoutes}));
    const std::string wifi = laptop->wifi();
    for (const std::string& command :
         {"ip route add 8.8.4.0/24 via " + LaptopNetwork::gateway(Lan::Cafe) + " dev " + wifi +
              " proto static",
          "ip -6 route add 2001:db8:48::/48 via " + LaptopNetwork::cafeIPv6Gateway() + " dev " +
              wifi}) {
        std::string output;
        EXPECT_EQ(0, client().exec(command, &output)) << command << ": " << output;
        laptop->twin().execOrFail(command);
    }
    expectNoLeakSince(since, "the network's changes after OpenVPN's tunnel went", {});
    request("stopOpenVPN");
    targets->stopProbe();
    expectRoutesOfTheTwin();
}

}  // namespace
