// The management client, worker and commands against a real OpenVPN 2.6 client and server in
// network namespaces; the engine's side runs in the client namespace.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "EngineLogRecorder.h"
#include "EventRecordingChannel.h"
#include "NetNamespace.h"
#include "OpenVpnTestNetwork.h"
#include "Shell.h"
#include "StreamCapture.h"
#include "api/CommandArgs.h"
#include "management/CDefaultVpnWorker.h"
#include "management/commands/ConnectToMgmt.h"
#include "management/commands/DisconnectFromMgmt.h"
#include "management/openvpn-mgmt/CMgmtServerBroker.h"
#include "management/queues/CConcurrentQueue.h"
#include "management/socketIO/BoostTcpSocketIO.h"

using testsupport::CapturedOutput;
using testsupport::EngineLogRecorder;
using testsupport::EventRecordingChannel;
using testsupport::NetNamespace;
using testsupport::OpenVpnTestClient;
using testsupport::OpenVpnTestNetwork;
using namespace ostrel::api;
using namespace ostrel::management;

namespace {

const int kLongWaitMs = 30000;
const std::chrono::milliseconds kLongWait(kLongWaitMs);

class OpenVpnManagementTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_NET_ADMIN(); }

    void TearDown() override {
        for (const std::string& password : passwordsUsed) {
            EXPECT_FALSE(logger.anyHolds(password)) << "the engine log holds a password\n"
                                                    << logger.dump();
        }
    }

    // The network with its server running (unless told otherwise) and an OpenVPN client.
    void startNetwork(OpenVpnTestNetwork::Topology topology, const std::string& extraConfig = "",
                      bool withServer = true) {
        network.reset(new OpenVpnTestNetwork(topology));
        if (withServer) {
            network->startServer();
        }
        client.reset(new OpenVpnTestClient(*network, network->clientConfig(extraConfig)));
        client->start();
    }

    // Command 2, run in the client namespace, as the engine runs it.
    void* connectAs(const std::string& user, const std::string& password) {
        passwordsUsed.push_back(password);
        NetNamespace::Enter inClientNamespace(network->clientNamespace());
        ConnectArgs args("127.0.0.1", std::to_string(client->managementPort()), user, password);
        return connect->execute(&args);
    }

    std::string diagnostics() const {
        return "--- engine log\n" + logger.dump() + "--- client\n" + client->log() +
               "--- server\n" + network->serverLog();
    }

    EngineLogRecorder logger;
    CapturedOutput output;
    std::vector<std::string> passwordsUsed;
    std::unique_ptr<OpenVpnTestNetwork> network;
    std::unique_ptr<OpenVpnTestClient> client;

    boost::shared_ptr<EventRecordingChannel> channel = boost::make_shared<EventRecordingChannel>();
    boost::shared_ptr<CConcurrentQueue> queue = boost::make_shared<CConcurrentQueue>();
    boost::shared_ptr<CMgmtServerBroker> broker =
        boost::make_shared<CMgmtServerBroker>(boost::make_shared<BoostTcpSocketIO>(), channel);
    boost::shared_ptr<CDefaultVpnWorker> worker =
        boost::make_shared<CDefaultVpnWorker>(broker, queue);
    std::unique_ptr<commands::ConnectToMgmt> connect{new commands::ConnectToMgmt(broker, worker)};
    std::unique_ptr<commands::DisconnectFromMgmt> disconnect{
        new commands::DisconnectFromMgmt(broker, worker)};
};

class OpenVpnTopologyTest : public OpenVpnManagementTest,
                            public ::testing::WithParamInterface<OpenVpnTestNetwork::Topology> {};

TEST_P(OpenVpnTopologyTest, LoginReportsTheTunnelAddressCountersAndCommandReplies) {
    startNetwork(GetParam());
    ASSERT_EQ(connectAs(network->userName(), network->password()), worker.get()) << diagnostics();
    EXPECT_EQ(channel->detailOf(TunnelIpAssigned), network->firstClientAddress());

    // "bytecount 1" makes OpenVPN report the counters every second.
    ASSERT_TRUE(channel->waitForTraffic(3, kLongWait)) << diagnostics();
    const std::vector<std::pair<int, int>> traffic = channel->traffic();
    EXPECT_GT(traffic.front().first, 0);
    for (size_t i = 1; i < traffic.size(); ++i) {
        EXPECT_GE(traffic[i].first, traffic[i - 1].first);
        EXPECT_GE(traffic[i].second, traffic[i - 1].second);
    }

    queue->push(std::string("pid"));
    EXPECT_TRUE(output.waitFor("SUCCESS: pid=" + std::to_string(client->pid()), kLongWaitMs))
        << output.text();

    disconnect->execute(nullptr);
    worker->wait();
    EXPECT_EQ(channel->kinds().front(), MgmtConnected);
}

INSTANTIATE_TEST_SUITE_P(Topologies, OpenVpnTopologyTest,
                         ::testing::Values(OpenVpnTestNetwork::Topology::Net30,
                                           OpenVpnTestNetwork::Topology::Subnet),
                         [](const ::testing::TestParamInfo<OpenVpnTestNetwork::Topology>& info) {
                             return info.param == OpenVpnTestNetwork::Topology::Net30 ? "net30"
                                                                                      : "subnet";
                         });

TEST_F(OpenVpnManagementTest, AWrongPasswordFailsTheLogin) {
    startNetwork(OpenVpnTestNetwork::Topology::Net30);
    EXPECT_EQ(connectAs(network->userName(), "not-the-password"), nullptr) << diagnostics();
    EXPECT_GE(channel->count(AuthenticationFailed), 1u);
    EXPECT_EQ(channel->detailOf(TunnelIpAssigned), "");
    EXPECT_EQ(logger.count("Run the worker"), 0u);
}

TEST_F(OpenVpnManagementTest, APasswordWithBlanksAndQuotesLogsIn) {
    const std::string password = "# a \"quoted\" 'pass' \\ word ";
    startNetwork(OpenVpnTestNetwork::Topology::Net30);
    network->addUser("quoter", password);
    ASSERT_EQ(connectAs("quoter", password), worker.get()) << diagnostics();
    EXPECT_EQ(channel->detailOf(TunnelIpAssigned), network->firstClientAddress());
}

TEST_F(OpenVpnManagementTest, AStoppedServerLosesTheConnectionAndAResumedOneRestoresIt) {
    startNetwork(OpenVpnTestNetwork::Topology::Net30);
    ASSERT_EQ(connectAs(network->userName(), network->password()), worker.get()) << diagnostics();

    network->pauseServer();
    ASSERT_TRUE(channel->waitFor(ConnectionLost, 1, kLongWait)) << diagnostics();
    network->resumeServer();
    EXPECT_TRUE(channel->waitFor(Reconnected, 1, kLongWait)) << diagnostics();
}

TEST_F(OpenVpnManagementTest, WithAuthNoCacheALostConnectionAsksForCredentials) {
    startNetwork(OpenVpnTestNetwork::Topology::Net30, "auth-nocache\n");
    ASSERT_EQ(connectAs(network->userName(), network->password()), worker.get()) << diagnostics();

    network->pauseServer();
    ASSERT_TRUE(channel->waitFor(ConnectionLost, 1, kLongWait)) << diagnostics();
    EXPECT_TRUE(channel->waitFor(CredentialsRequested, 1, kLongWait)) << diagnostics();
    network->resumeServer();
}

TEST_F(OpenVpnManagementTest, AnUnreachableServerEndsTheLoginWithReconnecting) {
    startNetwork(OpenVpnTestNetwork::Topology::Net30, "", false);
    EXPECT_EQ(connectAs(network->userName(), network->password()), nullptr) << diagnostics();
    EXPECT_EQ(channel->kinds(), std::vector<ENotificationTypes>({MgmtConnected, Reconnecting}));
}

}  // namespace
