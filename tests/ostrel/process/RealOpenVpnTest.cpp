// Debian's OpenVPN 2.6 started through command 0 inside network namespaces made by the test:
// its real output reaches the subscribers as the parser's events.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "EngineLogRecorder.h"
#include "EventRecordingChannel.h"
#include "NetNamespace.h"
#include "OpenVpnTestNetwork.h"
#include "OutputCollector.h"
#include "StandInProgram.h"
#include "api/CommandArgs.h"
#include "management/CNotificationChannel.h"
#include "management/commands/StartOpenVPNClient.h"
#include "management/openvpn-mgmt/OvpnLogsProcessor.h"
#include "management/openvpn-mgmt/OvpnProcessManager.h"
#include "management/queues/CConcurrentArray.h"

using ostrel::api::ANotificationChannel;
using ostrel::api::DnsServersPushed;
using ostrel::api::GatewayPushed;
using ostrel::api::HostResolveFailed;
using ostrel::api::LogStreamingCallback;
using ostrel::api::OvpnProcessExited;
using ostrel::api::OvpnProcessStarted;
using ostrel::api::RouteAdded;
using ostrel::api::RouteAddExists;
using ostrel::api::StartArgs;
using ostrel::management::CConcurrentArray;
using ostrel::management::CNotificationChannel;
using ostrel::management::OvpnLogsProcessor;
using ostrel::management::OvpnProcessManager;
using ostrel::management::commands::StartOpenVPNClient;
using testsupport::EventRecordingChannel;
using testsupport::OpenVpnTestNetwork;
using testsupport::OutputCollector;

namespace {

class RealOpenVpnTest : public ::testing::Test {
protected:
    testsupport::EngineLogRecorder log;
    testsupport::TempDir dir{"ovpnreal"};
    const std::string workDir = dir.file("work dir");
    const std::string configPath = workDir + "/vpn-temp.ovpn";
    std::unique_ptr<OvpnProcessManager> manager;

    void SetUp() override {
        REQUIRE_NET_ADMIN();
        REQUIRE_OPENVPN();
        ASSERT_EQ(::mkdir(workDir.c_str(), 0700), 0);
    }

    // Starts OpenVPN inside `ns` through command 0, the parser listening on `channel`.
    void startIn(const testsupport::NetNamespace& ns,
                 boost::shared_ptr<ANotificationChannel> channel, const std::string& configText,
                 bool isConfigRouting, LogStreamingCallback* logs = nullptr) {
        manager.reset(new OvpnProcessManager(
            channel, boost::make_shared<OvpnLogsProcessor>(
                         channel, boost::make_shared<CConcurrentArray>(100))));
        // Subscribed before the start: no line OpenVPN prints is missed.
        if (logs != nullptr) {
            manager->subscribeOnLogStreaming(*logs);
        }
        testsupport::StandInProgram openvpn =
            testsupport::StandInProgram::runningIn(dir, ns, testsupport::kOpenVpn);
        StartArgs args(workDir, openvpn.path(), "", configText, isConfigRouting, 20500,
                       manager.get());
        StartOpenVPNClient().execute(&args);
        // The management socket's directory stays while OpenVPN runs.
        managementDirectory = args.managementDirectory;
    }

    std::shared_ptr<void> managementDirectory;

    // Stops OpenVPN and checks that nothing of it is left running.
    void stopAndCheckGone() {
        const int pid = manager->id();
        manager->stop();
        EXPECT_TRUE(testsupport::processIsGone(pid));
        manager.reset();
        managementDirectory.reset();
    }
};

// A network whose clients log in with a certificate: the engine's start command leaves nobody
// on OpenVPN's management interface to give a password.
OpenVpnTestNetwork::Options certificateLogin(OpenVpnTestNetwork::Topology topology,
                                             const std::string& extraServerLines = "") {
    OpenVpnTestNetwork::Options options;
    options.topology = topology;
    options.login = OpenVpnTestNetwork::Login::ClientCertificate;
    options.extraServerLines = extraServerLines;
    return options;
}

TEST_F(RealOpenVpnTest, UnresolvableServerIsReportedAndOpenVpnEnds) {
    // Only the client side is used: its certificate, and its namespace.
    OpenVpnTestNetwork network(certificateLogin(OpenVpnTestNetwork::Topology::Net30));
    const testsupport::NetNamespace& ns = network.clientNamespace();
    // A resolver that points at nothing: nothing leaves the namespace.
    testsupport::runOrFail("mkdir -p /etc/netns/" + ns.name() +
                           " && echo 'nameserver 127.0.0.1' > /etc/netns/" + ns.name() +
                           "/resolv.conf");
    const std::string configText =
        "client\ndev tun\nproto udp\nremote vpn.example.invalid 1194\n"
        "verb 3\nca " +
        network.caFile() + "\ncert " + network.clientCertFile() + "\nkey " +
        network.clientKeyFile() + "\n";

    EventRecordingChannel events;
    auto channel = boost::make_shared<CNotificationChannel>();
    channel->subscribe(events.subscriber(), false);
    OutputCollector output;
    LogStreamingCallback collect = output.callback();
    startIn(ns, channel, configText, false, &collect);
    const std::string pid = std::to_string(manager->id());

    struct stat info;
    ASSERT_EQ(::lstat(configPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(testsupport::readFile(configPath), configText);

    ASSERT_TRUE(events.waitFor(OvpnProcessStarted));
    EXPECT_EQ(events.details(OvpnProcessStarted), std::vector<std::string>{pid});
    ASSERT_TRUE(events.waitFor(HostResolveFailed, 1, std::chrono::seconds(30)));
    const std::string detail = events.details(HostResolveFailed).front();
    EXPECT_EQ(detail.rfind("Cannot resolve host address: vpn.example.invalid:1194 (", 0), 0u)
        << detail;
    ASSERT_TRUE(events.waitFor(OvpnProcessExited, 1, std::chrono::seconds(60)));
    EXPECT_EQ(events.details(OvpnProcessExited), std::vector<std::string>{pid});
    EXPECT_TRUE(output.waitForLineEndingWith(" Exiting due to fatal error\r\n"));
    // One report per connection attempt: OpenVPN prints the failed lookup more than once in an
    // attempt (twice in each of the three the engine allows with --connect-retry-max 3, as a
    // rule) and restarts after each.
    size_t lookups = 0;
    size_t attempts = 0;
    for (const std::string& line : output.lines()) {
        lookups += line.find(" RESOLVE: Cannot resolve host address: ") != std::string::npos;
        attempts += line.find("] received, process restarting") != std::string::npos;
    }
    EXPECT_EQ(attempts, 3u);
    EXPECT_GT(lookups, attempts);
    EXPECT_TRUE(events.waitFor(HostResolveFailed, attempts));
    EXPECT_EQ(events.count(HostResolveFailed), attempts);

    for (int i = 0; i < 100 && ::lstat(configPath.c_str(), &info) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(::lstat(configPath.c_str(), &info), 0) << "the temporary file is still there";
    stopAndCheckGone();
}

// A real connection: the server pushes DNS servers, a route and redirect-gateway; the client
// configuration adds the same route again, so OpenVPN meets an existing route; the engine asks
// OpenVPN to ignore the pushed redirect-gateway.
TEST_F(RealOpenVpnTest, ConnectionRaisesPushedDnsGatewayAndRoutes) {
    OpenVpnTestNetwork network(
        certificateLogin(OpenVpnTestNetwork::Topology::Subnet, "push \"redirect-gateway def1\"\n"));
    network.startServer();
    const std::string serverTunnelAddress = "10.8.0.1";
    const auto pushedRoute = network.pushedRoute();

    // Events are recorded on the output pump as the parser raises them, in order.
    auto events = boost::make_shared<EventRecordingChannel>();
    startIn(network.clientNamespace(), events,
            network.clientConfig("route " + pushedRoute.first + " " + pushedRoute.second + "\n"),
            true);
    // The events are recorded from OpenVPN's first line on: the existing route is its last
    // route line, after the pushed options and the new route.
    ASSERT_TRUE(events->waitFor(RouteAddExists, 1, std::chrono::seconds(60)))
        << network.serverLog();

    const std::string route =
        "dst=" + pushedRoute.first + ",gw=" + serverTunnelAddress + ",mask=" + pushedRoute.second;
    const std::vector<std::string> dns = network.pushedDnsServers();
    EXPECT_EQ(events->details(DnsServersPushed), std::vector<std::string>{dns[0] + "," + dns[1]});
    EXPECT_EQ(events->details(GatewayPushed), std::vector<std::string>{serverTunnelAddress});
    EXPECT_EQ(events->details(RouteAdded), std::vector<std::string>{route});
    EXPECT_EQ(events->details(RouteAddExists), std::vector<std::string>{route});
    const std::string routes = network.clientNamespace().execOrFail("ip -4 route show");
    EXPECT_NE(routes.find(pushedRoute.first + "/24 via " + serverTunnelAddress), std::string::npos)
        << routes;
    EXPECT_EQ(routes.find("0.0.0.0/1"), std::string::npos) << routes;

    stopAndCheckGone();
    EXPECT_EQ(events->count(OvpnProcessExited), 0u);
}

}  // namespace
