// What OpenVPN prints reaches the front end as the events it stands for, and only those: whole
// sessions through the laid-out daemon, the Python front end and the real OpenVPN 2.6, in the
// test network's client namespace (which has a default route through the server's link address).
// A VPN server that writes OpenVPN's own messages into its certificate's common name, which the
// client's OpenVPN prints ("VERIFY OK: depth=0, CN=...", "[...] Peer Connection Initiated"),
// leaves the routing table as the session found it and forces no DNS server of its choice on
// the host; a server name that does not resolve is
// reported once per connection attempt.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "DaemonSession.h"
#include "Eventually.h"
#include "HostStores.h"
#include "IpJson.h"
#include "SessionNetwork.h"
#include "Shell.h"

using namespace testsupport;

namespace {

const int kPort = 9090;  // the client namespace is the test's own
const int kLongWaitMs = 30000;

struct ForgedName {
    const char* name;
    const char* commonName;  // at most 64 characters
};

std::ostream& operator<<(std::ostream& out, const ForgedName& row) { return out << row.name; }

class ForgedOutputTest : public SessionNetworkTest,
                         public ::testing::WithParamInterface<ForgedName> {
protected:
    OpenVpnTestNetwork::Options networkOptions() const override {
        OpenVpnTestNetwork::Options options;
        options.clientDefaultRoute = true;
        options.serverCommonName = GetParam().commonName;
        // Any DNS server the daemon forces comes from the forged text.
        options.pushDns = false;
        return options;
    }

    void TearDown() override { session.reset(); }

    // Every next hop of the client namespace's main tables, both families.
    std::multiset<std::string> routes() const {
        const NetNamespace::Enter inside(network->clientNamespace());
        std::multiset<std::string> table;
        for (int family : {AF_INET, AF_INET6}) {
            for (const IpRoute& route : ipMainRoutes(family)) {
                table.insert(route.type + " " + route.destination + "/" +
                             std::to_string(route.prefixLength) + " via " + route.gateway +
                             " dev " + route.device + " metric " + std::to_string(route.metric) +
                             " " + route.protocol);
            }
        }
        return table;
    }

    std::unique_ptr<HostStores> stores;
    std::unique_ptr<DaemonSession> session;
};

// The forged lines name the host's real default route: the link address of the server.
INSTANTIATE_TEST_SUITE_P(
    Names, ForgedOutputTest,
    ::testing::Values(ForgedName{"RouteLine", "net_route_v4_add: 0.0.0.0/0 via 10.201.0.1 x"},
                      ForgedName{"BsdRouteLine", "/sbin/route add -net 0.0.0.0 10.201.0.1 0.0.0.0"},
                      ForgedName{"PushReply", "PUSH_REPLY,dhcp-option DNS 10.201.0.9"}),
    [](const ::testing::TestParamInfo<ForgedName>& info) { return info.param.name; });

TEST_P(ForgedOutputTest, SessionLeavesTheHostAsItWas) {
    const std::multiset<std::string> before = routes();
    ASSERT_NE(before.end(), std::find_if(before.begin(), before.end(),
                                         [](const std::string& r) {
                                             return r.rfind("unicast 0.0.0.0/0 via 10.201.0.1 ",
                                                            0) == 0;
                                         }))
        << "the namespace has no default route to lose";
    stores = std::make_unique<HostStores>(network->clientLinkName(), HostStores::Dns::Manual,
                                          std::vector<std::string>{"10.201.0.10"});
    const std::string ownServers = stores->manualServersJson();
    session = std::make_unique<DaemonSession>(*network, kPort, stores->mounts());
    PythonFrontEnd& frontEnd = session->frontEnd();
    session->connect(network->password(), "isForceDNSSetup=1");
    ASSERT_TRUE(
        frontEnd.waitForCallback("onAssignedIP(" + network->firstClientAddress(), kLongWaitMs))
        << session->diagnostics();
    // OpenVPN did print the forged text (its output is logged on a thread of its own, which may
    // come after the tunnel's event).
    EXPECT_TRUE(eventually([&] {
        return session->logText("zavo_ovpn.log")
                   .find("VERIFY OK: depth=0, CN=" + std::string(GetParam().commonName, 10)) !=
               std::string::npos;
    })) << session->logText("zavo_ovpn.log");

    EXPECT_EQ("-> true", frontEnd.request("stopOpenVPN"));
    EXPECT_TRUE(eventually([&] { return routes() == before; })) << session->diagnostics();
    EXPECT_EQ(before, routes());
    // The server pushed no DNS server: none was forced on the host.
    EXPECT_EQ(std::string::npos, session->logText("zavo.log").find("setDNSAddresses:"))
        << session->logText("zavo.log");
    EXPECT_EQ(ownServers, stores->manualServersJson());
}

// The server's name does not resolve: the namespace's resolver is its own loopback, where
// nothing answers, so every lookup fails at once. Each test runs a session until OpenVPN has
// given up and ended.
class UnresolvableServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_NET_ADMIN();
        REQUIRE_OPENVPN();
        network = std::make_unique<OpenVpnTestNetwork>();
        writeFile(etc.file("resolv.conf"), "nameserver 127.0.0.1\n");
        session = std::make_unique<DaemonSession>(
            *network, kPort, std::vector<BindMount>{{etc.file("resolv.conf"), "/etc/resolv.conf"}});
        PythonFrontEnd& frontEnd = session->frontEnd();
        std::string config = network->clientConfig();
        const std::string remote = "remote " + network->serverAddress() + " ";
        ASSERT_NE(std::string::npos, config.find(remote));
        config.replace(config.find(remote), remote.size(), "remote vpn.example.invalid ");

        ASSERT_EQ("-> true", frontEnd.startOpenVPN(config)) << session->diagnostics();
        // OpenVPN looks the name up once it has the credentials.
        ASSERT_EQ("-> true", frontEnd.request("connectOpenVPN " + network->userName() + " " +
                                              network->password()));
        ASSERT_TRUE(frontEnd.waitForCallback("onOvpnTerminated()", kLongWaitMs))
            << session->diagnostics();
    }

    std::unique_ptr<OpenVpnTestNetwork> network;
    TempDir etc{"resolver"};
    std::unique_ptr<DaemonSession> session;
};

TEST_F(UnresolvableServerTest, FrontEndHearsOnceForEachConnectionAttempt) {
    const std::string output = session->logText("zavo_ovpn.log");
    size_t attempts = 0;
    size_t lookups = 0;
    for (size_t at = 0; (at = output.find("received, process restarting", at)) != std::string::npos;
         ++at) {
        ++attempts;
    }
    for (size_t at = 0;
         (at = output.find("RESOLVE: Cannot resolve host address: vpn.example.invalid:1194 (",
                           at)) != std::string::npos;
         ++at) {
        ++lookups;
    }
    // The engine lets OpenVPN try three times (--connect-retry-max 3), each time with two
    // lookups, then OpenVPN exits.
    EXPECT_EQ(3u, attempts) << output;
    EXPECT_EQ(2 * attempts, lookups) << output;
    const auto calls = session->frontEnd().callbacks();
    EXPECT_EQ(static_cast<long>(attempts), std::count(calls.begin(), calls.end(), "onNoHost()"))
        << session->diagnostics();
}

// A server that cannot be found is not a wrong password: the front end hears onNoHost, then
// OpenVPN's end, and never onAuthenticationFailed.
TEST_F(UnresolvableServerTest, IsNeverReportedAsARefusedLogin) {
    const auto calls = session->frontEnd().callbacks();
    const auto noHost = std::find(calls.begin(), calls.end(), "onNoHost()");
    const auto ended = std::find(calls.begin(), calls.end(), "onOvpnTerminated()");
    EXPECT_TRUE(noHost < ended) << "onNoHost first\n" << session->diagnostics();
    EXPECT_EQ(0, std::count(calls.begin(), calls.end(), "onAuthenticationFailed()"))
        << session->diagnostics();
}

}  // namespace
