#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "Construction.h"
#include "EngineLogRecorder.h"
#include "Eventually.h"
#include "StreamCapture.h"
#include "management/external-mgmt/CConsoleCommandReceiver.h"
#include "management/queues/CConcurrentQueue.h"

using mgmttest::FedInput;
using ostrel::management::CConcurrentQueue;
using ostrel::management::CConsoleCommandReceiver;
using testsupport::EngineLogRecorder;

namespace {

class ConsoleCommandReceiverTest : public ::testing::Test {
protected:
    // The reading thread may still be inside the stream when a test ends: the input is never
    // freed.
    ConsoleCommandReceiverTest() : input(new FedInput()), previous(std::cin.rdbuf(input)) {
        std::cin.clear();
    }
    ~ConsoleCommandReceiverTest() override {
        input->close();
        input->waitForNoReader(5000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::cin.rdbuf(previous);
        std::cin.clear();
    }

    // Waits until `count` lines were received.
    bool waitForReceived(size_t count) {
        return testsupport::eventually([&] { return received() >= count; });
    }
    size_t received() {
        size_t n = 0;
        for (const auto& line : logger.lines()) {
            if (line.message.rfind("Received console command: ", 0) == 0) ++n;
        }
        return n;
    }

    EngineLogRecorder logger;
    FedInput* input;
    std::streambuf* previous;
    boost::shared_ptr<CConcurrentQueue> queue = boost::make_shared<CConcurrentQueue>();
};

TEST_F(ConsoleCommandReceiverTest, QueuesEachNonEmptyLineAndEndsAtTheEndOfInput) {
    CConsoleCommandReceiver receiver(queue);
    receiver.start();
    input->feed("status\n\nversion\n");
    input->close();
    ASSERT_TRUE(waitForReceived(3)) << logger.dump();
    ASSERT_TRUE(input->waitForNoReader(5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    EXPECT_EQ(queue->pop(), "status");
    EXPECT_EQ(queue->pop(), "version");
    EXPECT_EQ(queue->pop(), "");
    // An ended input is not read again and again.
    EXPECT_EQ(received(), 3u) << logger.dump();
    EXPECT_EQ(logger.count(EngineLogRecorder::Info, "Received console command: "), 1u);
    EXPECT_EQ(logger.count(EngineLogRecorder::Debug, "Pushing the command to the queue: status"),
              1u);
    EXPECT_EQ(logger.count(EngineLogRecorder::Info, "Start receiving commands"), 1u);
}

TEST_F(ConsoleCommandReceiverTest, StartAfterStopKeepsTheWaitingReader) {
    CConsoleCommandReceiver receiver(queue);
    receiver.start();
    ASSERT_TRUE(input->waitForReader(5000));
    receiver.stop();
    receiver.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(input->mostWaiting(), 1) << "a second reading thread was started";

    input->feed("pid\n");
    ASSERT_TRUE(waitForReceived(1));
    ASSERT_TRUE(input->waitForReader(5000)) << "the started receiver goes on reading";
    EXPECT_EQ(queue->pop(), "pid");
}

TEST_F(ConsoleCommandReceiverTest, ALineThatArrivesAfterStopIsStillQueued) {
    CConsoleCommandReceiver receiver(queue);
    receiver.start();
    ASSERT_TRUE(input->waitForReader(5000));
    receiver.stop();
    input->feed("late\n");
    ASSERT_TRUE(waitForReceived(1));
    ASSERT_TRUE(input->waitForNoReader(5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(input->waiting(), 0) << "a stopped receiver reads no further line";
    EXPECT_EQ(queue->pop(), "late");
}

TEST(ConsoleCommandReceiverConstructionTest, RefusesANullQueue) {
    EXPECT_EQ(testsupport::constructionError([] { CConsoleCommandReceiver(nullptr); }),
              "The AConcurrentQueue instance can not be NULL");
}

}  // namespace
