// The management client, worker and commands against a real OpenVPN 2.6 client and server in
// network namespaces; the engine's side runs in the client namespace.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "EngineLogRecorder.h"
#include "EventRecordingChannel.h"
#include "Eventually.h"
#include "ManagementClient.h"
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
using testsupport::ManagementClient;
using testsupport::NetNamespace;
using testsupport::OpenVpnTestClient;
using testsupport::OpenVpnTestNetwork;
using namespace ostrel::api;
using namespace ostrel::management;

namespace {

// Upper bound for every wait on the real OpenVPN processes; the integer form is for helpers that
// take milliseconds.
const int kLongWaitMs = 30000;
const std::chrono::milliseconds kLongWait(kLongWaitMs);

class OpenVpnManagementTest : public ::testing::Test {
protected:
    // Every test here depends on what REQUIRE_NET_ADMIN checks, so the check runs before any
    // namespace or process is set up.
    void SetUp() override { REQUIRE_NET_ADMIN(); }

    void TearDown() override {
        // Every password handed to connectAs is searched for in the engine log once the test body
        // has run; any hit fails the test, including for the password full of quotes and blanks.
        for (const std::string& password : passwordsUsed) {
            EXPECT_FALSE(logger.anyHolds(password)) << "the engine log holds a password\n"
                                                    << logger.dump();
        }
    }

    // The network with its server running (unless told otherwise) and an OpenVPN client.
    void startNetwork(OpenVpnTestNetwork::Topology topology, const std::string& extraConfig = "",
                      bool withServer = true) {
        // Options is built with only the topology set, so every other setting keeps its default.
        OpenVpnTestNetwork::Options options;
        options.topology = topology;
        startNetwork(options, extraConfig, withServer);
    }
    void startNetwork(const OpenVpnTestNetwork::Options& options,
                      const std::string& extraConfig = "", bool withServer = true) {
        network.reset(new OpenVpnTestNetwork(options));
        // Without a server, the client's tries go unanswered, which is what the unreachable-server
        // test relies on.
        if (withServer) {
            network->startServer();
        }
        // The extra lines become part of the client's configuration, which is how auth-nocache and
        // the retry limits reach OpenVPN.
        client.reset(new OpenVpnTestClient(*network, network->clientConfig(extraConfig)));
        client->start();
    }

    // Command 2, run in the client namespace, as the engine runs it.
    void* connectAs(const std::string& user, const std::string& password) {
        // Recorded before the login starts, so TearDown still checks the password when the login
        // fails or throws.
        passwordsUsed.push_back(password);
        NetNamespace::Enter inClientNamespace(network->clientNamespace());
        ConnectArgs args("127.0.0.1", std::to_string(client->managementPort()), user, password);
        return connect->execute(&args);
    }

    // Joins the engine log and both OpenVPN logs into one failure message.
    std::string diagnostics() const {
        return "--- engine log\n" + logger.dump() + "--- client\n" + client->log() +
               "--- server\n" + network->serverLog();
    }

    EngineLogRecorder logger;
    CapturedOutput output;
    std::vector<std::string> passwordsUsed;
    std::unique_ptr<OpenVpnTestNetwork> network;
    std::unique_ptr<OpenVpnTestClient> client;

    // Declared after network and client, these members are destroyed first, so the engine side is
    // torn down before the OpenVPN processes and namespaces.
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
    // Each pair is one counter report; the first must already show inbound bytes, and no later
    // report may be lower than the one before it in either direction.
    const std::vector<std::pair<int, int>> traffic = channel->traffic();
    EXPECT_GT(traffic.front().first, 0);
    for (size_t i = 1; i < traffic.size(); ++i) {
        EXPECT_GE(traffic[i].first, traffic[i - 1].first);
        EXPECT_GE(traffic[i].second, traffic[i - 1].second);
    }

    // The worker takes "pid" from the queue and sends it to OpenVPN; the expected reply carries
    // the OpenVPN client's process id.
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
                             // Gives each instance a readable suffix, net30 or subnet, in the test
                             // name.
                             return info.param == OpenVpnTestNetwork::Topology::Net30 ? "net30"
                                                                                      : "subnet";
                         });

TEST_F(OpenVpnManagementTest, AWrongPasswordFailsTheLogin) {
    startNetwork(OpenVpnTestNetwork::Topology::Net30);
    EXPECT_EQ(connectAs(network->userName(), "not-the-password"), nullptr) << diagnostics();
    // At least one failure is expected rather than exactly one, since OpenVPN may report the
    // refusal more than once.
    EXPECT_GE(channel->count(AuthenticationFailed), 1u);
    EXPECT_EQ(channel->detailOf(TunnelIpAssigned), "");
    EXPECT_EQ(logger.count("Run the worker"), 0u);
}

TEST_F(OpenVpnManagementTest, APasswordWithBlanksAndQuotesLogsIn) {
    // Holds a leading #, blanks, double and single quotes, a backslash and a trailing blank, all
    // of which must reach the server unchanged for the login to succeed.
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
    // auth-nocache makes OpenVPN drop the credentials, so after the lost connection it must ask
    // for them again.
    startNetwork(OpenVpnTestNetwork::Topology::Net30, "auth-nocache\n");
    ASSERT_EQ(connectAs(network->userName(), network->password()), worker.get()) << diagnostics();

    network->pauseServer();
    ASSERT_TRUE(channel->waitFor(ConnectionLost, 1, kLongWait)) << diagnostics();
    EXPECT_TRUE(channel->waitFor(CredentialsRequested, 1, kLongWait)) << diagnostics();
    network->resumeServer();
}

// No server answers: the login follows OpenVPN through its tries, each restart raised, and ends
// when OpenVPN gives up and ends.
TEST_F(OpenVpnManagementTest, AnUnreachableServerEndsTheLoginWhenOpenVpnGivesUp) {
    startNetwork(OpenVpnTestNetwork::Topology::Net30,
                 "connect-retry 1\nconnect-retry-max 2\nserver-poll-timeout 1\n", false);
    EXPECT_EQ(connectAs(network->userName(), network->password()), nullptr) << diagnostics();
    std::vector<ENotificationTypes> kinds = channel->kinds();
    // At least three events means at least one Reconnecting; for example {MgmtConnected,
    // Reconnecting, Reconnecting, MgmtConnectionError} leaves a middle of exactly two
    // Reconnecting, which the check requires.
    ASSERT_GE(kinds.size(), 3u) << diagnostics();
    EXPECT_EQ(kinds.front(), MgmtConnected);
    EXPECT_EQ(kinds.back(), MgmtConnectionError);
    EXPECT_EQ(std::vector<ENotificationTypes>(kinds.begin() + 1, kinds.end() - 1),
              std::vector<ENotificationTypes>(kinds.size() - 2, Reconnecting));
}

// A VPN server that defers the login (its management interface holds the client with
// `client-pending-auth`) sends the connected marker with a LAN address, "auth-failure", byte
// counts, a restart and a prompt as pending-authentication text, which OpenVPN passes on as info
// messages. None of it is OpenVPN's own: the login ends only when the server lets the client in,
// with the address OpenVPN assigned, and no counters come before the worker asks for them.
TEST_F(OpenVpnManagementTest, AServersTextDuringADeferredLoginIsNotOpenVpnsState) {
    // management-client-auth makes the OpenVPN server hold each client until its own management
    // interface, on this port in the server namespace, decides.
    const int serverManagementPort = 7611;
    OpenVpnTestNetwork::Options options;
    options.extraServerLines = "management 127.0.0.1 " + std::to_string(serverManagementPort) +
                               "\nmanagement-client-auth\n";
    startNetwork(options);

    void* loggedIn = nullptr;
    // The login blocks until the server lets the client in, so it runs on its own thread while
    // this thread plays the server's management side.
    std::thread login([&] { loggedIn = connectAs(network->userName(), network->password()); });
    const std::vector<std::string> hostile = {
        "CONNECTED,SUCCESS,192.168.1.20,10.201.0.1,1194,,",
        ">STATE:1700000000,CONNECTED,SUCCESS,192.168.1.20,,,,",
        "auth-failure",
        "RECONNECTING,auth-failure",
        ">PASSWORD:Verification_Failed:'Auth'",
        ">BYTECOUNT:2147483647,2147483647",
        "RECONNECTING,ping-restart",
        "RECONNECTING,init_instance",
        ">PASSWORD:Need_'Auth'_username/password",
    };
    // On an exception the login is ended through disconnect and joined before rethrowing, so the
    // thread is never destroyed while still joinable.
    try {
        NetNamespace::Enter inServerNamespace(network->serverNamespace());
        const auto deadline = ManagementClient::Clock::now() + kLongWait;
        ManagementClient server;
        server.connect(serverManagementPort, deadline);
        // After the client's environment block ends, readFor with a zero wait returns what has
        // already arrived, where the CONNECT line with its two ids is searched.
        server.readUntil(">CLIENT:ENV,END", "", "", deadline);
        std::smatch found;
        const std::string received = server.readFor(std::chrono::milliseconds(0));
        ASSERT_TRUE(std::regex_search(received, found, std::regex(">CLIENT:CONNECT,(\\d+),(\\d+)")))
            << received;
        // The two ids, separated by a blank, are the client argument that the server's client
        // commands take.
        const std::string client = found[1].str() + " " + found[2].str();
        for (const std::string& text : hostile) {
            // Each text goes out as the pending-auth extra text with a 60-second timeout.
            server.send("client-pending-auth " + client + " " + text + " 60");
        }
        // The client has read them all when the last one reached the engine.
        ASSERT_TRUE(testsupport::eventually(
            [&] { return logger.anyHolds(">INFOMSG:" + hostile.back()); }, kLongWait))
            << diagnostics();
        EXPECT_EQ(channel->kinds(), std::vector<ENotificationTypes>({MgmtConnected}));
        EXPECT_TRUE(channel->traffic().empty());
        // Letting the client in is what ends the deferred login.
        server.send("client-auth-nt " + client);
    } catch (...) {
        disconnect->execute(nullptr);
        login.join();
        throw;
    }
    login.join();
    ASSERT_EQ(loggedIn, worker.get()) << diagnostics();
    // Exactly one address is expected, the one OpenVPN assigned, never the LAN address from the
    // injected texts.
    EXPECT_EQ(channel->details(TunnelIpAssigned),
              std::vector<std::string>({network->firstClientAddress()}));
    EXPECT_EQ(channel->count(AuthenticationFailed), 0u);
    EXPECT_EQ(channel->count(ConnectionLost), 0u);
    for (const std::pair<int, int>& counts : channel->traffic()) {
        // The injected counter value must never show up as real traffic.
        EXPECT_NE(counts.first, 2147483647);
    }
    disconnect->execute(nullptr);
    worker->wait();
}

// Linking up again with an OpenVPN that stayed connected: the login ends at once with the
// current state, and counters and a later loss come as after the first login.
TEST_F(OpenVpnManagementTest, ASecondLoginToAConnectedOpenVpnEndsAtOnce) {
    startNetwork(OpenVpnTestNetwork::Topology::Subnet);
    ASSERT_EQ(connectAs(network->userName(), network->password()), worker.get()) << diagnostics();
    ASSERT_TRUE(channel->waitForTraffic(1, kLongWait)) << diagnostics();
    disconnect->execute(nullptr);
    worker->wait();
    // Clearing the channel means every check below sees only events from the second login.
    channel->clear();

    void* loggedIn = nullptr;
    std::thread login([&] { loggedIn = connectAs(network->userName(), network->password()); });
    // The wait is bounded, so a second login that never ends can be stopped below rather than hang
    // the join.
    const bool assigned = channel->waitFor(TunnelIpAssigned, 1, kLongWait);
    if (!assigned) {
        disconnect->execute(nullptr);  // ends a login that waits for ever
    }
    login.join();
    // Asserted only after the join, so the login thread never outlives the test body.
    ASSERT_TRUE(assigned) << "the second login still waits\n" << diagnostics();
    ASSERT_EQ(loggedIn, worker.get()) << diagnostics();
    EXPECT_EQ(channel->detailOf(TunnelIpAssigned), network->firstClientAddress());
    EXPECT_TRUE(channel->waitForTraffic(2, kLongWait)) << diagnostics();

    network->pauseServer();
    EXPECT_TRUE(channel->waitFor(ConnectionLost, 1, kLongWait)) << diagnostics();
    network->resumeServer();
    EXPECT_TRUE(channel->waitFor(Reconnected, 1, kLongWait)) << diagnostics();
    // The reconnection carries the tunnel address, as the first login did.
    EXPECT_EQ(channel->detailOf(Reconnected), network->firstClientAddress());
    disconnect->execute(nullptr);
    worker->wait();
}

// An OpenVPN that ends while the login waits for the server is a broken link, not a refused
// password.
TEST_F(OpenVpnManagementTest, AnOpenVpnThatEndsDuringTheLoginIsNotARefusal) {
    startNetwork(OpenVpnTestNetwork::Topology::Net30);
    // With the server paused, the login can only wait for it, which is when the client is stopped.
    network->pauseServer();
    // Starts as non-null, so a login that never stores its result fails the null check.
    void* loggedIn = worker.get();
    std::thread login([&] { loggedIn = connectAs(network->userName(), network->password()); });
    const bool waiting = testsupport::eventually(
        [&] { return logger.anyHolds("Waiting for the authorization process to finish..."); },
        kLongWait);
    client->stop();
    login.join();
    // The server is resumed before the assertion below can return from the test.
    network->resumeServer();
    ASSERT_TRUE(waiting) << diagnostics();
    EXPECT_EQ(loggedIn, nullptr);
    // The end of OpenVPN must appear as a connection error with no AuthenticationFailed before it.
    EXPECT_EQ(channel->kinds(),
              std::vector<ENotificationTypes>({MgmtConnected, MgmtConnectionError}))
        << diagnostics();
}

}  // namespace
