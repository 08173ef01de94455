/*
 * Tests the connect, disconnect and re-authorize commands, and the broker they share, against a
 * ScriptedServer that plays a fixed exchange on the loopback address. Each test gets a fresh
 * fixture of one recording channel, one broker on a Boost TCP socket, one worker with its own
 * queue, and the three commands wired to that broker and worker. Results are read from three
 * places: the lines the server received, the notifications the channel recorded, and the engine
 * log lines the recorder captured. The race tests run a login on a second thread, close the
 * connection from the test thread, and join before checking anything.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Construction.h"
#include "EngineLogRecorder.h"
#include "EventRecordingChannel.h"
#include "ManagementTranscript.h"
#include "ScriptedServer.h"
#include "api/CommandArgs.h"
#include "management/CDefaultVpnWorker.h"
#include "management/commands/ConnectToMgmt.h"
#include "management/commands/DisconnectFromMgmt.h"
#include "management/commands/ReAuthorizeToMgmt.h"
#include "management/openvpn-mgmt/CMgmtServerBroker.h"
#include "management/queues/CConcurrentQueue.h"
#include "management/socketIO/BoostTcpSocketIO.h"

using testsupport::EngineLogRecorder;
using testsupport::EventRecordingChannel;
using testsupport::ScriptedServer;
using namespace ostrel::management;
using namespace ostrel::management::commands;
using ostrel::api::AuthenticationCredentials;
using ostrel::api::ConnectArgs;

using namespace testsupport;

namespace {

class MgmtCommandsTest : public ::testing::Test {
protected:
    // The initializers rely on the declaration order below: the broker needs the channel, the
    // worker needs the broker, and the commands need both, so reordering the fields would pass an
    // unset pointer to a constructor.
    MgmtCommandsTest()
        : channel(boost::make_shared<EventRecordingChannel>()),
          broker(boost::make_shared<CMgmtServerBroker>(boost::make_shared<BoostTcpSocketIO>(),
                                                       channel)),
          worker(boost::make_shared<CDefaultVpnWorker>(broker,
                                                       boost::make_shared<CConcurrentQueue>())),
          connect(broker, worker),
          disconnect(broker, worker),
          reAuthorize(broker) {}

    // Declared first, so it is built before every other member and destroyed after all of them.
    EngineLogRecorder logger;
    boost::shared_ptr<EventRecordingChannel> channel;
    boost::shared_ptr<CMgmtServerBroker> broker;
    boost::shared_ptr<CDefaultVpnWorker> worker;
    // Connect and disconnect hold the same broker and worker, so disconnect stops the worker that
    // connect started.
    ConnectToMgmt connect;
    DisconnectFromMgmt disconnect;
    ReAuthorizeToMgmt reAuthorize;
};

TEST_F(MgmtCommandsTest, ConnectLogsInStartsTheWorkerAndDisconnectStopsBoth) {
    ScriptedServer server;
    server.play(ScriptedServer::behindPassword(
        "port-pw",
        {ScriptedServer::send(kGreeting + kPrompt),
         ScriptedServer::expect("username 'Auth' \"tester\""), ScriptedServer::send(kUserOk),
         ScriptedServer::expect("password 'Auth' \"s3cret\""), ScriptedServer::send(kPasswordOk),
         ScriptedServer::expect("state on"),
         ScriptedServer::send(">STATE:1,CONNECTED,SUCCESS,10.8.0.6,10.201.0.1,1194,,\r\n"),
         ScriptedServer::expect("bytecount 1"), ScriptedServer::holdOpen()}));
    // The fifth argument is the management password, which the server asks for before anything
    // else.
    ConnectArgs args("127.0.0.1", server.port(), "tester", "s3cret", "port-pw");

    // On success connect returns the worker it started, so the result is compared with
    // worker.get().
    EXPECT_EQ(connect.execute(&args), worker.get());
    // Waiting for "bytecount 1" shows that the worker's first cycle has reached the server before
    // disconnect stops it.
    EXPECT_TRUE(server.waitForLine("bytecount 1", 5000));
    EXPECT_EQ(disconnect.execute(nullptr), nullptr);

    EXPECT_TRUE(server.finish().empty()) << "the worker sends bytecount 1; disconnect closes";
    EXPECT_EQ(server.received().front(), "port-pw") << "the management password comes first";
    EXPECT_EQ(channel->detailOf(ostrel::api::TunnelIpAssigned), "10.8.0.6");
    // In this run the connection message is expected twice, and each of the four lines below once.
    EXPECT_EQ(
        logger.count(EngineLogRecorder::Info, "Connection to the OpenVPN Management Interface"),
        2u);
    for (const char* line : {"Run the worker", "Disconnect...", "Stop the worker",
                             "Disconnect from the OpenVPN Management Interface"}) {
        EXPECT_EQ(logger.count(EngineLogRecorder::Info, line), 1u) << line;
    }
}

TEST_F(MgmtCommandsTest, ConnectReturnsNullWithoutStartingTheWorkerWhenItFails) {
    ConnectArgs refused("127.0.0.1", ScriptedServer::closedPort(), "tester", "s3cret");
    // Nothing listens on this port, so the login never starts and "Authorization..." must not be
    // logged.
    EXPECT_EQ(connect.execute(&refused), nullptr);
    EXPECT_EQ(logger.count(EngineLogRecorder::Info, "Authorization..."), 0u)
        << "no login without a connection";

    ScriptedServer server;
    // The server answers the user name with an error, so the connection opens but the login is
    // refused.
    server.play({ScriptedServer::send(kGreeting + kPrompt),
                 ScriptedServer::expect("username 'Auth' \"tester\""),
                 ScriptedServer::send("ERROR: refused\r\n"), ScriptedServer::holdOpen()});
    ConnectArgs rejected("127.0.0.1", server.port(), "tester", "s3cret");
    EXPECT_EQ(connect.execute(&rejected), nullptr);
    // No worker was started here, so the held connection is closed through the broker directly
    // before finish is checked.
    broker->disonnect();
    EXPECT_TRUE(server.finish().empty());

    EXPECT_EQ(logger.count(EngineLogRecorder::Info, "Authorization..."), 1u);
    EXPECT_EQ(logger.count(EngineLogRecorder::Info, "Run the worker"), 0u);
}

// A null payload returns null before any logging or notification takes place.
TEST_F(MgmtCommandsTest, NullPayloadsDoNothing) {
    EXPECT_EQ(connect.execute(nullptr), nullptr);
    EXPECT_EQ(reAuthorize.execute(nullptr), nullptr);
    EXPECT_TRUE(logger.lines().empty()) << logger.dump();
    EXPECT_TRUE(channel->events().empty());
}

TEST_F(MgmtCommandsTest, ReAuthorizeSendsTheNewCredentials) {
    ScriptedServer server;
    // The expected lines carry each value in double quotes, so "new pw", with its blank, arrives
    // as one argument.
    server.play({ScriptedServer::expect("username 'Auth' \"other\""), ScriptedServer::send(kUserOk),
                 ScriptedServer::expect("password 'Auth' \"new pw\""),
                 ScriptedServer::send(kPasswordOk), ScriptedServer::holdOpen()});
    // Connecting straight through the broker raises MgmtConnected, which must be the only event
    // left after re-authorizing.
    ASSERT_TRUE(broker->connect("127.0.0.1", server.port(), ""));
    AuthenticationCredentials credentials("other", "new pw");

    EXPECT_EQ(reAuthorize.execute(&credentials), nullptr);

    broker->disonnect();
    EXPECT_TRUE(server.finish().empty());
    EXPECT_EQ(
        logger.count(EngineLogRecorder::Info,
                     "Re-authenticating to OpenVPN Management Interface with new credentials"),
        1u);
    EXPECT_EQ(channel->kinds(),
              std::vector<ostrel::api::ENotificationTypes>({ostrel::api::MgmtConnected}));
}

// Command 3 closing the connection while command 2 logs in: the login fails quietly, starts no
// worker and raises nothing after MgmtConnected; the next login is reported as usual.
TEST_F(MgmtCommandsTest, ADisconnectDuringTheLoginWinsAndRaisesNothingMore) {
    const struct {
        const char* name;
        std::vector<ScriptedServer::Step> script;
        // The wait on this line makes the disconnect land while the login waits for the reply to
        // it; with "" the disconnect comes as soon as the connection is open.
        std::string lastLine;  // the client's last line before the disconnect; "" none
    } cases[] = {
        {"before the first data", {ScriptedServer::holdOpen()}, ""},
        {"waiting for the reply to the user name",
         {ScriptedServer::send(kGreeting + kPrompt),
          ScriptedServer::expect("username 'Auth' \"tester\""), ScriptedServer::holdOpen()},
         "username 'Auth' \"tester\""},
        {"waiting for the reply to the management password",
         {ScriptedServer::send(kPasswordRequest), ScriptedServer::expect("port-pw"),
          ScriptedServer::holdOpen()},
         "port-pw"},
        {"waiting for the tunnel",
         {ScriptedServer::send(kGreeting), ScriptedServer::expect("state on"),
          ScriptedServer::send(kStateOnOk), ScriptedServer::holdOpen()},
         "state on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        channel->clear();
        ScriptedServer server;
        server.play(c.script);
        ConnectArgs args("127.0.0.1", server.port(), "tester", "s3cret", "port-pw");
        // Starts as a non-null value, so a login that never stores its result fails the null check
        // below.
        void* result = &args;
        // The login blocks until it ends, so it runs on its own thread while this thread closes
        // the connection.
        std::thread login([&] { result = connect.execute(&args); });
        ASSERT_TRUE(channel->waitFor(ostrel::api::MgmtConnected));
        if (!c.lastLine.empty()) {
            ASSERT_TRUE(server.waitForLine(c.lastLine, 5000));
        }
        // Joining only after the disconnect keeps args and result alive for as long as the login
        // thread refers to them.
        disconnect.execute(nullptr);
        login.join();
        EXPECT_EQ(result, nullptr);
        EXPECT_TRUE(server.finish().empty());
        EXPECT_EQ(channel->kinds(),
                  std::vector<ostrel::api::ENotificationTypes>({ostrel::api::MgmtConnected}));
    }
    // None of the four interrupted logins may have started the worker.
    EXPECT_EQ(logger.count(EngineLogRecorder::Info, "Run the worker"), 0u);

    channel->clear();
    ScriptedServer server;
    // This script asks for no credentials and expects "state on" straight away; the login that
    // follows must report both events, which shows the interrupted logins left nothing behind that
    // would silence it.
    server.play({ScriptedServer::send(kGreeting), ScriptedServer::expect("state on"),
                 ScriptedServer::send(kConnected), ScriptedServer::holdOpen()});
    ASSERT_TRUE(broker->connect("127.0.0.1", server.port(), ""));
    EXPECT_TRUE(broker->authorize("tester", "s3cret"));
    broker->disonnect();
    server.finish();
    EXPECT_EQ(channel->kinds(), std::vector<ostrel::api::ENotificationTypes>(
                                    {ostrel::api::MgmtConnected, ostrel::api::TunnelIpAssigned}));
}

// A cycle blocked on the reply to its command when command 3 closes the connection.
TEST_F(MgmtCommandsTest, AWorkerCycleThatMeetsTheClosedConnectionRaisesNothing) {
    ScriptedServer server;
    // The server never answers "bytecount 1", so the worker's cycle is blocked on that reply when
    // the disconnect arrives.
    server.play({ScriptedServer::send(kGreeting), ScriptedServer::expect("state on"),
                 ScriptedServer::send(kConnected), ScriptedServer::expect("bytecount 1"),
                 ScriptedServer::holdOpen()});
    ConnectArgs args("127.0.0.1", server.port(), "tester", "s3cret");
    ASSERT_EQ(connect.execute(&args), worker.get());
    ASSERT_TRUE(server.waitForLine("bytecount 1", 5000));

    disconnect.execute(nullptr);
    // Waiting for the worker ensures its cycle has ended before the events and log are checked.
    worker->wait();
    EXPECT_TRUE(server.finish().empty());
    EXPECT_EQ(channel->kinds(), std::vector<ostrel::api::ENotificationTypes>(
                                    {ostrel::api::MgmtConnected, ostrel::api::TunnelIpAssigned}));
    bool noted = false;
    for (const auto& line : logger.lines()) {
        // Only the prefix is matched because the reason after the colon may vary; rfind at
        // position 0 is a starts-with test.
        noted |= line.level == EngineLogRecorder::Info &&
                 line.message.rfind("The management connection was closed on request: ", 0) == 0;
    }
    EXPECT_TRUE(noted) << logger.dump();
}

TEST(MgmtConstructionTest, NullDependenciesAreNamedInOrder) {
    // Held as the interface types, the same dependencies can be passed to every constructor under
    // test.
    const boost::shared_ptr<ostrel::api::ASocketIOHandler> socketIO =
        boost::make_shared<BoostTcpSocketIO>();
    const boost::shared_ptr<ostrel::api::AServerBroker> broker =
        boost::make_shared<CMgmtServerBroker>(socketIO,
                                              boost::make_shared<EventRecordingChannel>());
    struct Case {
        std::function<void()> construct;
        const char* text;
    };
    // Every case leaves one argument null; where both are null the first argument's message is
    // expected, so the checks must run in argument order.
    const std::vector<Case> cases = {
        {[] { ConnectToMgmt(nullptr, nullptr); }, "The AServerBroker instance can not be NULL"},
        {[&] { ConnectToMgmt(broker, nullptr); }, "The AVpnWorker instance can not be NULL"},
        {[] { DisconnectFromMgmt(nullptr, nullptr); },
         "The AServerBroker instance can not be NULL"},
        {[&] { DisconnectFromMgmt(broker, nullptr); }, "The AVpnWorker instance can not be NULL"},
        {[] { ReAuthorizeToMgmt(nullptr); }, "The broker instance cannot be NULL"},
        {[] { CMgmtServerBroker(nullptr, nullptr); },
         "The ASocketIOHandler instance can not be NULL"},
        {[&] { CMgmtServerBroker(socketIO, nullptr); },
         "The ANotificationChannel instance can not be NULL"},
    };
    for (const Case& c : cases) {
        // constructionError runs the construction and returns the text of the error it throws.
        EXPECT_EQ(testsupport::constructionError(c.construct), c.text);
    }
}

}  // namespace
