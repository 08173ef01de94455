#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "Construction.h"
#include "EngineLogRecorder.h"
#include "Eventually.h"
#include "PipedStdin.h"
#include "ProcessThreads.h"
#include "management/external-mgmt/CConsoleCommandReceiver.h"
#include "management/queues/CConcurrentQueue.h"

using ostrel::management::CConcurrentQueue;
using ostrel::management::CConsoleCommandReceiver;
using testsupport::EngineLogRecorder;
using testsupport::eventually;
using testsupport::PipedStdin;
using testsupport::threadCount;
using testsupport::threadIds;
using testsupport::waitsInPollWithoutTimeLimit;

namespace {

class ConsoleCommandReceiverTest : public ::testing::Test {
protected:
    size_t received() {
        size_t n = 0;
        for (const auto& line : logger.lines()) {
            if (line.message.rfind("Received console command: ", 0) == 0) ++n;
        }
        return n;
    }
    bool waitForReceived(size_t count) {
        return eventually([&] { return received() >= count; });
    }
    bool waitForThreads(int count) {
        return eventually([&] { return threadCount() == count; });
    }
    // Waits until the reading thread (every thread started since the test began) waits for
    // input: blocked in its poll of standard input, with nothing read and not yet taken.
    bool waitForWaitingReader() {
        return eventually([&] {
            std::set<int> started;
            for (int id : threadIds()) {
                if (threadsAtStart.count(id) == 0) started.insert(id);
            }
            if (started.empty() || input.unread() != 0) return false;
            for (int id : started) {
                if (!waitsInPollWithoutTimeLimit(id)) return false;
            }
            return true;
        });
    }

    EngineLogRecorder logger;
    PipedStdin input;
    boost::shared_ptr<CConcurrentQueue> queue = boost::make_shared<CConcurrentQueue>();
    const int threadsBefore = threadCount();
    const std::set<int> threadsAtStart = threadIds();
};

TEST_F(ConsoleCommandReceiverTest, QueuesEachNonEmptyLineAndEndsAtTheEndOfInput) {
    CConsoleCommandReceiver receiver(queue);
    receiver.start();
    EXPECT_TRUE(input.feed("status\n\nversion\n"));
    EXPECT_TRUE(input.feed("last line without a line end"));
    input.close();
    ASSERT_TRUE(waitForReceived(4)) << logger.dump();
    ASSERT_TRUE(waitForThreads(threadsBefore)) << "the reader ends at the end of input";
    // A quiet window: an ended input must not be read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    EXPECT_EQ(queue->pop(), "status");
    EXPECT_EQ(queue->pop(), "version");
    EXPECT_EQ(queue->pop(), "last line without a line end");
    EXPECT_EQ(queue->pop(), "");
    // An ended input is not read again and again.
    EXPECT_EQ(received(), 4u) << logger.dump();
    EXPECT_EQ(logger.count(EngineLogRecorder::Info, "Received console command: "), 1u);
    EXPECT_EQ(logger.count(EngineLogRecorder::Debug, "Pushing the command to the queue: status"),
              1u);
    EXPECT_EQ(logger.count(EngineLogRecorder::Info, "Start receiving commands"), 1u);
}

TEST_F(ConsoleCommandReceiverTest, StartAfterStopKeepsTheWaitingReader) {
    CConsoleCommandReceiver receiver(queue);
    receiver.start();
    ASSERT_TRUE(waitForThreads(threadsBefore + 1));
    receiver.stop();
    receiver.start();
    // A quiet window: no second reading thread may start.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(threadCount(), threadsBefore + 1) << "a second reading thread was started";

    EXPECT_TRUE(input.feed("pid\n"));
    ASSERT_TRUE(waitForReceived(1));
    EXPECT_TRUE(input.feed("state\n"));
    ASSERT_TRUE(waitForReceived(2)) << "the started receiver goes on reading";
    EXPECT_EQ(queue->pop(), "pid");
    EXPECT_EQ(queue->pop(), "state");
}

TEST_F(ConsoleCommandReceiverTest, ALineThatArrivesAfterStopIsStillQueued) {
    CConsoleCommandReceiver receiver(queue);
    receiver.start();
    EXPECT_TRUE(input.feed("first\n"));
    ASSERT_TRUE(waitForReceived(1));
    // The reader is back at its wait for input (a stop before that ends the reader at once).
    ASSERT_TRUE(waitForWaitingReader());
    receiver.stop();
    EXPECT_TRUE(input.feed("late\n"));
    ASSERT_TRUE(waitForReceived(2));
    ASSERT_TRUE(waitForThreads(threadsBefore)) << "a stopped receiver reads no further line";
    EXPECT_TRUE(input.feed("unread\n"));
    // A quiet window: the line must stay unread.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(received(), 2u);
    EXPECT_EQ(queue->pop(), "first");
    EXPECT_EQ(queue->pop(), "late");
    EXPECT_EQ(queue->pop(), "");
}

// The reader must not outlive the receiver, also while it waits for input that never comes.
TEST_F(ConsoleCommandReceiverTest, DestroyingTheReceiverEndsItsWaitingReader) {
    auto receiver = std::make_unique<CConsoleCommandReceiver>(queue);
    receiver->start();
    ASSERT_TRUE(waitForThreads(threadsBefore + 1));
    EXPECT_TRUE(input.feed("half a li"));
    // It has read the start of the line and waits for the rest.
    ASSERT_TRUE(waitForWaitingReader());
    receiver.reset();
    EXPECT_EQ(threadCount(), threadsBefore);
    EXPECT_EQ(received(), 0u);
}

TEST(ConsoleCommandReceiverConstructionTest, RefusesANullQueue) {
    EXPECT_EQ(testsupport::constructionError([] { CConsoleCommandReceiver(nullptr); }),
              "The AConcurrentQueue instance can not be NULL");
}

}  // namespace
