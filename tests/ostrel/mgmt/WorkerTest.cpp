/*
 * Drives CDefaultVpnWorker against a ScriptedServer that plays a management-interface script, and
 * checks what the worker sends, what it prints to the captured std::cout and what it logs. The
 * fixture builds a real socket, recording channel, broker and queue. Each test connects the
 * broker, runs the worker and synchronises on printed output or channel events, then stops and
 * waits for the worker before disconnecting the broker and finishing the server. The expectations
 * pin down the loop's order: a queued command goes out before the worker's "bytecount 1", and
 * replies and leftover real-time lines reach the console with "\n" endings.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Construction.h"
#include "EngineLogRecorder.h"
#include "EventRecordingChannel.h"
#include "Eventually.h"
#include "ManagementTranscript.h"
#include "ScriptedServer.h"
#include "StreamCapture.h"
#include "management/CDefaultVpnWorker.h"
#include "management/openvpn-mgmt/CMgmtServerBroker.h"
#include "management/queues/CConcurrentQueue.h"
#include "management/socketIO/BoostTcpSocketIO.h"

using testsupport::CapturedOutput;
using testsupport::EngineLogRecorder;
using testsupport::EventRecordingChannel;
using testsupport::ScriptedServer;
using namespace ostrel::management;

using namespace testsupport;

namespace {

class WorkerTest : public ::testing::Test {
protected:
    WorkerTest()
        : socketIO(boost::make_shared<BoostTcpSocketIO>()),
          channel(boost::make_shared<EventRecordingChannel>()),
          broker(boost::make_shared<CMgmtServerBroker>(socketIO, channel)),
          queue(boost::make_shared<CConcurrentQueue>()) {}

    // Connects and waits until `bytes` bytes from the server have arrived.
    void connectTo(const ScriptedServer& server, size_t bytes = 0) {
        // ASSERT_TRUE in a void helper only returns from the helper, so the calling test goes on
        // after a failed connect.
        ASSERT_TRUE(broker->connect("127.0.0.1", server.port(), ""));
        // Waiting for the server's opening bytes makes the worker's first cycle see them already
        // in the socket; with the default of zero this returns at once.
        testsupport::eventually([&] { return socketIO->available() >= bytes; });
    }

    // logger and output are declared first, so they are destroyed last and still capture whatever
    // the broker and worker do while being torn down.
    EngineLogRecorder logger;
    CapturedOutput output;
    boost::shared_ptr<BoostTcpSocketIO> socketIO;
    boost::shared_ptr<EventRecordingChannel> channel;
    boost::shared_ptr<CMgmtServerBroker> broker;
    boost::shared_ptr<CConcurrentQueue> queue;
};

TEST_F(WorkerTest, PollsRealTimeMessagesSendsQueuedCommandsAndPrintsWhatIsLeft) {
    // The INFO line is left for the console, while the BYTECOUNT line goes to the channel as
    // traffic (10, 20) and is not printed, as the output expectation below shows.
    const std::string realTime = ">INFO:left for the console\r\n>BYTECOUNT:10,20\r\n";
    ScriptedServer server;
    server.play({ScriptedServer::send(realTime), ScriptedServer::expect("bytecount 1"),
                 ScriptedServer::send(kBytecountReply), ScriptedServer::expect("pid"),
                 ScriptedServer::send("SUCCESS: pid=42\r\n"), ScriptedServer::holdOpen()});
    connectTo(server, realTime.size());
    {
        CDefaultVpnWorker worker(broker, queue);
        worker.run();
        // The server's "\r\n" reply comes out as "\n" on the console.
        ASSERT_TRUE(output.waitFor("SUCCESS: bytecount interval changed\n", 5000)) << output.text();
        queue->push(std::string("pid"));
        ASSERT_TRUE(output.waitFor("SUCCESS: pid=42\n", 5000)) << output.text();
        EXPECT_TRUE(channel->waitForTraffic(1, std::chrono::seconds(5)));
        // Destroying a running worker ends and joins its loop.
    }
    // The broker is disconnected only after the worker's scope has ended, so no loop is still
    // using the connection.
    broker->disonnect();
    EXPECT_TRUE(server.finish().empty());

    EXPECT_EQ(server.received(), std::vector<std::string>({"bytecount 1", "pid"}));
    EXPECT_EQ(channel->traffic(), (std::vector<std::pair<int, int>>{{10, 20}}));
    EXPECT_EQ(output.text(),
              ">INFO:left for the console\nSUCCESS: bytecount interval changed\n"
              "SUCCESS: pid=42\n");
    // The log keeps the real-time line with its "\r\n", while the console copy ends in "\n".
    EXPECT_EQ(logger.count(EngineLogRecorder::Info, ">INFO:left for the console\r\n"), 1u);
    EXPECT_EQ(logger.count(EngineLogRecorder::Info, "Run the worker"), 1u);
}

TEST_F(WorkerTest, CommandsQueuedBeforeRunGoFirst) {
    ScriptedServer server;
    server.play({ScriptedServer::expect("pid"), ScriptedServer::send("SUCCESS: pid=42\r\n"),
                 ScriptedServer::expect("bytecount 1"), ScriptedServer::send(kBytecountReply),
                 ScriptedServer::holdOpen()});
    connectTo(server);
    CDefaultVpnWorker worker(broker, queue);
    // The command is queued before run, and the server script expects "pid" before "bytecount 1".
    queue->push(std::string("pid"));
    worker.run();
    ASSERT_TRUE(output.waitFor("SUCCESS: bytecount interval changed\n", 5000)) << output.text();
    worker.stop();
    worker.wait();
    broker->disonnect();
    server.finish();
    EXPECT_EQ(server.received(), std::vector<std::string>({"pid", "bytecount 1"}));
}

TEST_F(WorkerTest, StopEndsTheLoopAndARepeatedRunReplacesIt) {
    ScriptedServer server;
    server.play({ScriptedServer::expect("bytecount 1"), ScriptedServer::send(kBytecountReply),
                 ScriptedServer::expect("bytecount 1"), ScriptedServer::send(kBytecountReply),
                 ScriptedServer::holdOpen()});
    connectTo(server);
    CDefaultVpnWorker worker(broker, queue);
    worker.run();
    // Each run sends its own "bytecount 1", so the output expects two replies back to back, and
    // only the second loop is left to stop.
    worker.run();
    ASSERT_TRUE(output.waitFor("changed\nSUCCESS: bytecount interval changed\n", 5000))
        << output.text();
    worker.stop();
    worker.wait();

    // No loop is left to send this.
    queue->push(std::string("late"));
    // A quiet window longer than a loop's cycle: nothing may be sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    broker->disonnect();
    EXPECT_TRUE(server.finish().empty());
    EXPECT_EQ(server.received(), std::vector<std::string>({"bytecount 1", "bytecount 1"}));
    // The late command is still in the queue, which shows that no loop consumed it after wait
    // returned.
    EXPECT_EQ(queue->pop(), "late");
    EXPECT_EQ(logger.count(EngineLogRecorder::Info, "Stop the worker"), 1u);
}

// A cycle that meets a closed connection reports it and the loop goes on until stopped.
TEST_F(WorkerTest, ASocketErrorIsReportedAndPollingGoesOn) {
    ScriptedServer server;
    // The script has no holdOpen, so the connection is gone after the first expected line.
    server.play({ScriptedServer::expect("bytecount 1")});
    connectTo(server);
    CDefaultVpnWorker worker(broker, queue);
    worker.run();
    // This recording channel's waitFor takes a count and a duration, unlike RecordingChannel's.
    ASSERT_TRUE(channel->waitFor(ostrel::api::MgmtConnectionError, 1, std::chrono::seconds(5)));
    queue->push(std::string("pid"));
    ASSERT_TRUE(output.waitFor("\n\n", 5000)) << "each failed command prints an empty line";
    worker.stop();
    worker.wait();
    server.finish();
}

// A broker whose polling throws what the broker itself does not catch.
class ThrowingBroker : public ostrel::api::AServerBroker {
public:
    // The base needs a socket and a channel, so real ones are passed; this broker never connects
    // with them.
    ThrowingBroker()
        : AServerBroker(boost::make_shared<BoostTcpSocketIO>(),
                        boost::make_shared<EventRecordingChannel>()) {}
    void disonnect() override {}
    bool connect(std::string, std::string, std::string) override { return true; }
    bool authorize(std::string, std::string) override { return true; }
    bool reAuthorize(std::string, std::string) override { return true; }
    bool checkConnection() override { return true; }
    // std::system_error's what() starts with the given text, which is why the log check below
    // looks for a substring.
    std::string handleIncomingMessages() override {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread start");
    }
    // Echoing the command shows on the console that the loop kept sending after a cycle threw.
    std::string processCommand(std::string command) override { return "reply to " + command; }
};

TEST_F(WorkerTest, AnExceptionInACycleIsLoggedAndTheLoopGoesOn) {
    CDefaultVpnWorker worker(boost::make_shared<ThrowingBroker>(), queue);
    worker.run();
    // "bytecount 1" is still sent and printed even though each handleIncomingMessages call throws.
    ASSERT_TRUE(output.waitFor("reply to bytecount 1\n", 5000)) << output.text();
    queue->push(std::string("pid"));
    ASSERT_TRUE(output.waitFor("reply to pid\n", 5000)) << output.text();
    worker.stop();
    worker.wait();
    EXPECT_TRUE(logger.anyHolds("The worker cycle failed: thread start")) << logger.dump();
}

TEST(WorkerConstructionTest, ChecksItsDependenciesInOrder) {
    const auto broker = boost::make_shared<CMgmtServerBroker>(
        boost::make_shared<BoostTcpSocketIO>(), boost::make_shared<EventRecordingChannel>());
    const auto queue = boost::make_shared<CConcurrentQueue>();
    struct Case {
        boost::shared_ptr<ostrel::api::AServerBroker> broker;
        boost::shared_ptr<ostrel::api::AConcurrentQueue> queue;
        const char* text;
    };
    // The broker is checked first: with both null the broker message is expected, and only with a
    // broker present does the queue message appear.
    for (const Case& c : {Case{nullptr, nullptr, "The AServerBroker instance can not be NULL"},
                          Case{broker, nullptr, "The AConcurrentQueue instance can not be NULL"}}) {
        // The worker is a temporary built inside the lambda, so the dependency check fails within
        // the call whose error is compared.
        EXPECT_EQ(testsupport::constructionError([&] { CDefaultVpnWorker(c.broker, c.queue); }),
                  c.text);
    }
}

}  // namespace
