// OpenVPN's questions about the servers it is about to try, as the daemon's test build answers
// them (its engine asks whatever the test commands). The daemon runs in a namespace of the test's
// own (an uplink with a default route, a tunnel device a process of the test holds); the network's
// resolver sits in another namespace that only marked traffic reaches (a policy rule for the
// kill switch's mark: unmarked look-ups get "network unreachable").
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Eventually.h"
#include "HostStores.h"
#include "IpJson.h"
#include "NameServer.h"
#include "NetNamespace.h"
#include "PacketFilterState.h"
#include "ScriptedDaemon.h"
#include "ScriptedEngine.h"
#include "Shell.h"
#include "TunHolder.h"

using namespace testsupport;

namespace {

const char* const kTunnelAddress = "10.8.0.6";
const char* const kResolver = "10.202.0.53";

class RemoteAnswerTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_NET_ADMIN();
        ns = std::make_unique<NetNamespace>("qra");
        resolverNs = std::make_unique<NetNamespace>("qrr");
        ns->execOrThrow(
            "ip link add uplink0 type veth peer name uplink1 && ip addr add 10.201.0.2/24 dev "
            "uplink0 && ip link set uplink0 up && ip link set uplink1 up && ip route add default "
            "via 10.201.0.1 dev uplink0");
        ns->execOrThrow("ip link add dns0 type veth peer name dns1 netns " + resolverNs->name());
        resolverNs->execOrThrow(std::string("ip addr add ") + kResolver +
                                "/24 dev dns1 && ip link set dns1 up");
        // Only what carries the mark finds the resolver's network.
        ns->execOrThrow(
            "ip link set dns0 up && ip addr add 10.202.0.2/24 dev dns0 noprefixroute && "
            "ip route add 10.202.0.0/24 dev "
            "dns0 table 175 && ip rule add fwmark 0x7175 lookup 175 && ip route add unreachable "
            "10.202.0.0/24");
        nameServer = std::make_unique<NameServer>(*resolverNs, kResolver);
        ASSERT_NO_FATAL_FAILURE(holdTunDevice(tunHolder, holderLog.file("holder"), *ns));
        ns->execOrThrow(std::string("ip addr add ") + kTunnelAddress +
                        "/32 dev tun0 && ip link set tun0 up");
        writeFile(etc.file("hosts"), "127.0.0.1 localhost\n198.51.100.99 fromhosts.example\n");
        stores = std::make_unique<HostStores>("uplink0", HostStores::Dns::Manual,
                                              std::vector<std::string>{kResolver});
        std::vector<BindMount> mounts = stores->mounts();
        mounts.push_back({etc.file("hosts"), "/etc/hosts"});
        daemon = std::make_unique<ScriptedDaemon>(*ns, mounts);
        writeFile(daemon->dir().file(ScriptedEngine::pidName()), std::to_string(tunHolder.pid()));
        ASSERT_EQ("-> true", frontEnd().request("start"));
    }

    PythonFrontEnd& frontEnd() { return daemon->frontEnd(); }
    ScriptedEngineControl& engine() { return daemon->engine(); }
    std::string diagnostics() const {
        return daemon->diagnostics() + "--- name server\n" + nameServer->log();
    }

    // startOpenVPN with `fields` and `config` (a server given by name unless told), connectOpenVPN,
    // and with the kill switch the tunnel up (the kill switch holds).
    void beginSession(const std::string& fields,
                      const std::string& config = "client\ndev tun\nremote vpn.example 1194\n") {
        ASSERT_EQ("-> true", frontEnd().startOpenVPN(config, fields)) << diagnostics();
        ASSERT_EQ("-> true", frontEnd().request("connectOpenVPN tester pw")) << diagnostics();
        ASSERT_TRUE(eventually([&] { return hasCall("connect tester"); })) << diagnostics();
        if (fields.find("isKillSwitch=1") != std::string::npos) {
            ASSERT_TRUE(engine().raise(7, kTunnelAddress)) << diagnostics();
            ASSERT_TRUE(packetFilterHolds(*ns)) << diagnostics();
        }
    }

    // OpenVPN's question "HOST,PORT,PROTO"; the daemon's answer as the engine journals it.
    std::string ask(const std::string& fields) {
        const std::size_t before = answers().size();
        EXPECT_TRUE(engine().command("remote " + fields)) << diagnostics();
        const std::vector<std::string> now = answers();
        return now.size() > before ? now[before] : "none";
    }

    std::vector<std::string> answers() const {
        std::vector<std::string> found;
        for (const std::string& call : daemon->engine().calls()) {
            if (call.rfind("remote-answer ", 0) == 0) {
                found.push_back(call.substr(14));
            }
        }
        return found;
    }

    // The engine's journal line of the latest start.
    std::string lastStart() const {
        std::string line;
        for (const std::string& call : daemon->engine().calls()) {
            if (call.rfind("start ", 0) == 0) {
                line = call;
            }
        }
        return line;
    }

    bool hasCall(const std::string& prefix) const {
        const std::vector<std::string> calls = daemon->engine().calls();
        return std::any_of(calls.begin(), calls.end(),
                           [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
    }

    bool hasRoute(const std::string& fragment) const { return hasIpv4Route(*ns, fragment); }

    std::unique_ptr<NetNamespace> ns;
    std::unique_ptr<NetNamespace> resolverNs;
    std::unique_ptr<NameServer> nameServer;
    TempDir holderLog{"holder"};
    TempDir etc{"raetc"};
    ChildProcess tunHolder;
    std::unique_ptr<HostStores> stores;
    std::unique_ptr<ScriptedDaemon> daemon;
};

// With the kill switch the daemon resolves the name itself (its look-ups marked: nothing else
// reaches the resolver) and answers with an address, kept reachable through the uplink before
// the answer goes; the next question for the entry takes the name's next address, and only the
// address tried is kept. After the last the name is looked up again. An address is taken as it
// is, and kept reachable too.
TEST_F(RemoteAnswerTest, KillSwitchAnswersWithTheNamesAddressesInTurn) {
    nameServer->setRecords("vpn.example A 198.51.100.7\nvpn.example A 198.51.100.8\n");
    ASSERT_NO_FATAL_FAILURE(beginSession("isKillSwitch=1"));
    EXPECT_NE(std::string::npos, lastStart().find(" isRemoteQueried=1")) << lastStart();

    EXPECT_EQ("MOD 198.51.100.7 1194", ask("vpn.example,1194,udp")) << diagnostics();
    EXPECT_TRUE(hasRoute("198.51.100.7/32 via 10.201.0.1 dev uplink0")) << diagnostics();
    const std::size_t lookedUp = nameServer->queries("vpn.example");
    EXPECT_GE(lookedUp, 1u);
    EXPECT_EQ("MOD 198.51.100.8 1194", ask("vpn.example,1194,udp")) << diagnostics();
    EXPECT_TRUE(hasRoute("198.51.100.8/32 via 10.201.0.1 dev uplink0")) << diagnostics();
    EXPECT_FALSE(hasRoute(" 198.51.100.7/32 ")) << diagnostics();
    EXPECT_EQ(lookedUp, nameServer->queries("vpn.example"));
    // The name moved meanwhile: the next round takes its new address.
    nameServer->setRecords("vpn.example A 198.51.100.9\n");
    EXPECT_EQ("MOD 198.51.100.9 443", ask("vpn.example,443,tcp-client")) << diagnostics();
    EXPECT_EQ("MOD 198.51.100.9 1194", ask("vpn.example,1194,udp")) << diagnostics();
    EXPECT_FALSE(hasRoute(" 198.51.100.8/32 ")) << diagnostics();
    // The hosts file first, as the host's resolver reads it.
    EXPECT_EQ("MOD 198.51.100.99 1194", ask("fromhosts.example,1194,udp4")) << diagnostics();
    EXPECT_EQ(0u, nameServer->queries("fromhosts.example"));
    EXPECT_EQ("ACCEPT", ask("198.51.100.20,1194,udp")) << diagnostics();
    EXPECT_TRUE(hasRoute("198.51.100.20/32 via 10.201.0.1 dev uplink0")) << diagnostics();
    EXPECT_EQ("-> true", frontEnd().request("stopOpenVPN")) << diagnostics();
    EXPECT_FALSE(hasRoute(" 198.51.100.")) << diagnostics();
}

// An answer too long for UDP is asked again over TCP, marked too.
TEST_F(RemoteAnswerTest, TruncatedAnswersAreAskedAgainOverTcp) {
    nameServer->setRecords("vpn.example A 198.51.100.7\n");
    nameServer->truncateUdp(true);
    ASSERT_NO_FATAL_FAILURE(beginSession("isKillSwitch=1"));
    EXPECT_EQ("MOD 198.51.100.7 1194", ask("vpn.example,1194,udp4")) << diagnostics();
    EXPECT_GE(nameServer->queries("vpn.example", "tcp"), 1u) << diagnostics();
}

// A name the resolver does not know, and the kill switch off: OpenVPN is left to itself at once
// (the resolver is not even asked without the kill switch).
TEST_F(RemoteAnswerTest, OpenVpnIsLeftToItselfWhenTheDaemonHasNoAddress) {
    ASSERT_NO_FATAL_FAILURE(beginSession("isKillSwitch=1"));
    EXPECT_EQ("ACCEPT", ask("unknown.example,1194,udp")) << diagnostics();
    EXPECT_GE(nameServer->queries("unknown.example"), 1u);
    EXPECT_EQ("-> true", frontEnd().request("stopOpenVPN")) << diagnostics();

    nameServer->setRecords("vpn.example A 198.51.100.7\n");
    // No remote in the configuration: the daemon has no look-up of its own to make at connect.
    ASSERT_NO_FATAL_FAILURE(beginSession("", "client\ndev tun\n"));
    EXPECT_NE(std::string::npos, lastStart().find(" isRemoteQueried=0")) << lastStart();
    EXPECT_EQ("ACCEPT", ask("vpn.example,1194,udp")) << diagnostics();
    EXPECT_EQ(0u, nameServer->queries("vpn.example"));
}

// OpenVPN asks before each server only when one is given by name (also inside a connection
// block): servers given as addresses are kept reachable without its questions, each of which
// costs it about a second on every server it falls back to.
TEST_F(RemoteAnswerTest, OpenVpnAsksOnlyWhenAServerIsGivenByName) {
    const struct {
        const char* remotes;
        const char* asked;
    } cases[] = {
        {"remote 198.51.100.20 1194\nremote 2001:db8::20 1194 udp6\n", " isRemoteQueried=0"},
        {"remote 198.51.100.20 1194\n<connection>\nremote vpn.example 1194\n</connection>\n",
         " isRemoteQueried=1"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.remotes);
        ASSERT_NO_FATAL_FAILURE(
            beginSession("isKillSwitch=1", std::string("client\ndev tun\n") + each.remotes));
        EXPECT_NE(std::string::npos, lastStart().find(each.asked)) << lastStart();
        // The address is kept reachable all the same, unasked.
        EXPECT_TRUE(eventually([&] {
            return hasRoute("198.51.100.20/32 via 10.201.0.1 dev uplink0");
        })) << diagnostics();
        EXPECT_EQ("-> true", frontEnd().request("stopOpenVPN")) << diagnostics();
        EXPECT_FALSE(hasRoute(" 198.51.100.20/32 ")) << diagnostics();
    }
}

// A resolver that takes its time holds nothing up: while the look-up waits for its answer, a
// request and an engine event that take the daemon's lock are served; the answer comes once the
// resolver answers. A stop during a look-up answers OpenVPN at once.
TEST_F(RemoteAnswerTest, ASlowResolverHoldsNoRequestAndAStopEndsItsLookUp) {
    nameServer->setRecords("vpn.example A 198.51.100.7\n");
    ASSERT_NO_FATAL_FAILURE(beginSession("isKillSwitch=1"));
    nameServer->hold(true);
    const int asked = engine().send("spawn remote vpn.example,1194,udp");
    ASSERT_TRUE(nameServer->waitForQueries("vpn.example", 1)) << diagnostics();
    EXPECT_EQ("-> true", frontEnd().request("setDNSAddresses 10.8.0.53")) << diagnostics();
    EXPECT_TRUE(engine().raise(10, "10.8.0.54")) << diagnostics();
    EXPECT_TRUE(engine().raise(2, "")) << diagnostics();
    EXPECT_TRUE(frontEnd().waitForCallback("onOvpnConnected()", 10000)) << diagnostics();
    EXPECT_TRUE(answers().empty()) << diagnostics();
    nameServer->hold(false);
    ASSERT_TRUE(engine().waitDone(asked)) << diagnostics();
    EXPECT_EQ(std::vector<std::string>{"MOD 198.51.100.7 1194"}, answers()) << diagnostics();

    // The next round looks the name up again, and the stop comes while the resolver holds it.
    nameServer->hold(true);
    const std::size_t before = nameServer->queries("vpn.example");
    const int pending = engine().send("spawn remote vpn.example,1194,udp");
    ASSERT_TRUE(nameServer->waitForQueries("vpn.example", before + 1)) << diagnostics();
    EXPECT_EQ("-> true", frontEnd().request("stopOpenVPN")) << diagnostics();
    EXPECT_TRUE(engine().waitDone(pending, 10000)) << diagnostics();
    const std::vector<std::string> all = answers();
    EXPECT_EQ("ACCEPT", all.back()) << diagnostics();
    nameServer->hold(false);
}

}  // namespace
