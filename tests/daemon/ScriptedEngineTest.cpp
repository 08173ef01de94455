// The daemon's test build, whose engine raises whatever the test commands: the daemon's reaction
// to each engine event and what the front end sees of it. The daemon runs in a network
// namespace of the test's own (an uplink with a default route, a tunnel interface) with its
// network stores in a private mount namespace.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HostStores.h"
#include "NetNamespace.h"
#include "ScriptedDaemon.h"
#include "Shell.h"

using namespace testsupport;

namespace {

const char* const kUplink = "uplink0";
const char* const kTunnel = "tun0";
const char* const kTunnelAddress = "10.8.0.6";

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
        stores = std::make_unique<HostStores>(kUplink, HostStores::Dns::Manual,
                                              std::vector<std::string>{"10.201.0.10"});
        daemon = std::make_unique<ScriptedDaemon>(*ns, stores->mounts());
    }

    PythonFrontEnd& frontEnd() { return daemon->frontEnd(); }
    ScriptedEngineControl& engine() { return daemon->engine(); }

    std::unique_ptr<NetNamespace> ns;
    std::unique_ptr<HostStores> stores;
    std::unique_ptr<ScriptedDaemon> daemon;
};

TEST_F(ScriptedEngineTest, AnEventReachesTheFrontEnd) {
    ASSERT_EQ("-> true", frontEnd().request("start"));
    ASSERT_TRUE(engine().raise(2, "")) << daemon->diagnostics();
    EXPECT_TRUE(frontEnd().waitForCallback("onOvpnConnected()", 5000)) << daemon->diagnostics();
}

}  // namespace
