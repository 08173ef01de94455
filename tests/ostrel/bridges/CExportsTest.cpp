/*
 * Drives the C exports against a VpnManager built on fake components, and checks what reaches the
 * fake journal, the engine's error log and the C callbacks. SetUp builds a fresh manager for each
 * test and hands it on as a void* made from an AManager*, the form a host holds. TearDown gives it
 * back through ReleaseDefaultManager. C callbacks cannot carry state, so they record into the
 * file-wide Received object, which SetUp empties before every test. Log-streaming tests can hold
 * onLine at a Latch to show that deliveries run on threads other than the caller's.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineLogRecorder.h"
#include "FakeEngine.h"
#include "Shell.h"
#include "api/bridges/sharp-bridge.h"
#include "management/VpnManager.h"

using ostrel::api::AManager;
using testsupport::eventually;
using testsupport::FakeBuilder;
using testsupport::Latch;

namespace {

// What the C functions below received; C function pointers cannot carry state of their own.
struct Received {
    // Guards calls and logThreads, which callbacks fill from delivery threads while the test
    // thread reads them.
    std::mutex mutex;
    std::vector<std::string> calls;
    // Holds the thread of each onLine call, in arrival order, so a test can check that lines came
    // on distinct threads and not on the test's own.
    std::vector<std::thread::id> logThreads;
    // When set, onLine blocks here before recording anything, so a test can see that raising
    // returned while the host still holds the lines. SetUp resets it to null.
    Latch* logGate = nullptr;

    void add(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    // Sorts a copy because callbacks on separate threads may land in any order; tests compare it
    // with an expected list that is already sorted.
    std::vector<std::string> sorted() {
        std::lock_guard<std::mutex> lock(mutex);
        auto copy = calls;
        std::sort(copy.begin(), copy.end());
        return copy;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
} received;

// For example, 100 and 200 become "traffic 100/200".
void onTraffic(int in, int out) {
    received.add("traffic " + std::to_string(in) + "/" + std::to_string(out));
}
void onState(int type, const char* detail) {
    received.add("state " + std::to_string(type) + " " + detail);
}
void onLine(const char* line) {
    // Waits before touching any shared state, so a held line leaves no trace until the gate opens.
    if (received.logGate != nullptr) {
        received.logGate->waitOpen();
    }
    {
        // Taken and dropped before add, because add locks the same non-recursive mutex and would
        // deadlock if it were still held.
        std::lock_guard<std::mutex> lock(received.mutex);
        received.logThreads.push_back(std::this_thread::get_id());
    }
    received.add(std::string("line ") + line);
}

// A manager of fake components behind the C handle, as CreateDefaultManager hands it out.
class CExportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            // received outlives each test, so every test starts with no calls, no thread ids and
            // no gate.
            std::lock_guard<std::mutex> lock(received.mutex);
            received.calls.clear();
            received.logThreads.clear();
            received.logGate = nullptr;
        }
        builder = boost::make_shared<FakeBuilder>();
        // Casting up to AManager* first gives the exact pointer value a host receives for a
        // manager.
        handle =
            static_cast<void*>(static_cast<AManager*>(new ostrel::management::VpnManager(builder)));
        builder->journalPayloads();
    }
    // Releases through the export itself, as a host does. A null handle is ignored, as
    // ANullManagerIsIgnoredByEveryExport shows.
    void TearDown() override { ReleaseDefaultManager(handle); }

    bool journaled(const std::string& entry) { return builder->journal->contains(entry); }

    // Exports report a caught exception as an Error line under their own name, so filtering by
    // level and category isolates one export's failures.
    std::vector<std::string> errorsUnder(const std::string& category) {
        std::vector<std::string> found;
        for (const auto& line : logger.lines()) {
            if (line.level == testsupport::EngineLogRecorder::Error && line.category == category) {
                found.push_back(line.message);
            }
        }
        return found;
    }

    testsupport::EngineLogRecorder logger;
    boost::shared_ptr<FakeBuilder> builder;
    void* handle = nullptr;
};

// Journal entries read "start WORKDIR|OPENVPN|CACERT|CONFIG|ROUTING". The plain start leaves the
// certificate empty, and routing shows as 1 or 0.
TEST_F(CExportsTest, StartExportsFillTheStartArguments) {
    StartOpenVpnProc(handle, "/w", "/bin/ovpn", "config A");
    EXPECT_TRUE(journaled("start /w|/bin/ovpn||config A|0"));
    // Marks the fake process as ended before the next start.
    builder->process->isRunning = false;
    StartOpenVpnProcExtCert(handle, "/w", "/bin/ovpn", "ca.crt", "config B");
    EXPECT_TRUE(journaled("start /w|/bin/ovpn|ca.crt|config B|0"));
    builder->process->isRunning = false;
    StartOpenVpnProcExtCertConfigRouting(handle, "/w", "/bin/ovpn", "ca.crt", "config C", true);
    EXPECT_TRUE(journaled("start /w|/bin/ovpn|ca.crt|config C|1"));
    StartOpenVpnProcExtCertConfigRouting(handle, "/w", "/bin/ovpn", "ca.crt", "config D", false);
    EXPECT_TRUE(journaled("start /w|/bin/ovpn|ca.crt|config D|0"));
}

// Each session export appears as its command number, followed by whatever the fake records.
// SetManagementPort adds nothing, and the space in "pass word" passes through unchanged.
TEST_F(CExportsTest, SessionExportsReachTheManager) {
    SetManagementPort(handle, 23456);
    ConnectToMgmtInterface(handle, "user", "pass word");
    DisconnectFromMgmtInterface(handle);
    StopOpenVpnProc(handle);
    const std::vector<std::string> expected = {"command 2",      "connect user|pass word",
                                               "receiver start", "receiver stop",
                                               "command 3",      "disconnect",
                                               "command 1",      "stop"};
    EXPECT_EQ(expected, builder->journal->entries());
}

// Every export, ReleaseDefaultManager included, must return on a null manager without reaching the
// fake components.
TEST_F(CExportsTest, ANullManagerIsIgnoredByEveryExport) {
    SetManagementPort(nullptr, 1);
    StartOpenVpnProc(nullptr, "/w", "/p", "c");
    StartOpenVpnProcExtCert(nullptr, "/w", "/p", "ca", "c");
    StartOpenVpnProcExtCertConfigRouting(nullptr, "/w", "/p", "ca", "c", true);
    StopOpenVpnProc(nullptr);
    ConnectToMgmtInterface(nullptr, "u", "p");
    DisconnectFromMgmtInterface(nullptr);
    WaitForFirstError(nullptr);
    SubscribeOnTrafficStats(nullptr, onTraffic);
    SubscribeOnStateChanges(nullptr, onState);
    SubscribeOnLogStreaming(nullptr, onLine);
    ReleaseDefaultManager(nullptr);
    EXPECT_TRUE(builder->journal->entries().empty());
}

TEST_F(CExportsTest, ANullTextIsRefusedByTheStartExports) {
    const char* const text = "t";
    struct Case {
        const char *workDir, *openVpnPath, *caCertName, *configText;
    };
    // Each case leaves exactly one text null.
    const Case cases[] = {{nullptr, text, text, text},
                          {text, nullptr, text, text},
                          {text, text, nullptr, text},
                          {text, text, text, nullptr}};
    for (const Case& c : cases) {
        StartOpenVpnProcExtCertConfigRouting(handle, c.workDir, c.openVpnPath, c.caCertName,
                                             c.configText, false);
        StartOpenVpnProcExtCert(handle, c.workDir, c.openVpnPath, c.caCertName, c.configText);
        // StartOpenVpnProc has no certificate argument, so in the case whose only null is the
        // certificate it would get every text and really start. That case is skipped for it.
        if (c.caCertName != nullptr) {
            StartOpenVpnProc(handle, c.workDir, c.openVpnPath, c.configText);
        }
    }
    EXPECT_TRUE(builder->journal->entries().empty());
    // The same manager still starts with every text given.
    StartOpenVpnProc(handle, "/w", "/bin/ovpn", "config");
    EXPECT_TRUE(journaled("start /w|/bin/ovpn||config|0"));
}

TEST_F(CExportsTest, InitLoggerRefusesALevelOutsideTheEnumeration) {
    testsupport::TempDir dir("initlogger");
    const std::string path = dir.path() + "/refused/log.txt";
    // 3 sits just past the highest level, 2 (debug); 99 and -7 lie far outside the range.
    for (int level : {99, -7, 3}) {
        InitLogger(level, path.c_str());
    }
    const std::vector<std::string> errors = errorsUnder("InitLogger");
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0],
              "Failed with an exception: The logger level 99 is not one of 0 (error), 1 (info) and "
              "2 (debug)");
    EXPECT_NE(errors[1].find("The logger level -7 is not"), std::string::npos);
    struct stat info;
    // stat failing means the directory under the log path was never created, so no refused level
    // configured the logger.
    EXPECT_NE(::stat((dir.path() + "/refused").c_str(), &info), 0) << "the logger was configured";
}

TEST_F(CExportsTest, NoExceptionLeavesAnExport) {
    // Makes the fake launch throw, so the export has to catch the exception and log it.
    builder->launchFailure = "Cannot launch /bin/ovpn";
    StartOpenVpnProc(handle, "/w", "/bin/ovpn", "config");
    EXPECT_EQ(std::vector<std::string>{"Failed with an exception: Cannot launch /bin/ovpn"},
              errorsUnder("StartOpenVpnProc"));

    builder->launchFailure.clear();
    // A null user is refused inside the export before any command is queued, so "command 2" never
    // reaches the journal.
    ConnectToMgmtInterface(handle, nullptr, "p");
    EXPECT_EQ(1u, errorsUnder("ConnectToMgmtInterface").size());
    EXPECT_FALSE(journaled("command 2"));
}

TEST_F(CExportsTest, SubscribersGetEveryEventAndEachSubscriptionCounts) {
    SubscribeOnTrafficStats(handle, onTraffic);
    SubscribeOnStateChanges(handle, onState);
    SubscribeOnStateChanges(handle, onState);
    SubscribeOnLogStreaming(handle, onLine);
    // A null callback is not stored, so no extra traffic call appears below.
    SubscribeOnTrafficStats(handle, nullptr);  // ignored

    builder->channel->notifyTrafficStats(100, 200);
    builder->channel->notifyStateChanges(ostrel::api::TunnelIpAssigned, "10.8.0.6");
    {
        std::string line = "Initialization Sequence Completed\r\n";
        builder->process->lines(line.c_str());
        // Overwrites the caller's buffer once lines has returned; the expected text shows the
        // subscriber still saw the original.
        line.assign(line.size(), 'x');  // the subscriber works on its own copy
    }
    // Four calls: one traffic, two state changes (one for each subscription) and one line.
    ASSERT_TRUE(eventually([] { return received.size() == 4; }));
    const std::vector<std::string> expected = {"line Initialization Sequence Completed\r\n",
                                               "state 7 10.8.0.6", "state 7 10.8.0.6",
                                               "traffic 100/200"};
    EXPECT_EQ(expected, received.sorted());
}

TEST_F(CExportsTest, EachLogLineReachesTheHostOnAThreadOfItsOwn) {
    Latch gate;
    received.logGate = &gate;
    SubscribeOnLogStreaming(handle, onLine);
    // The reader goes on while the host still holds the earlier lines.
    builder->process->lines("one\r\n");
    builder->process->lines("two\r\n");
    // Both lines were raised and lines returned, yet nothing is recorded: each delivery is waiting
    // at the gate on its own thread.
    EXPECT_EQ(0u, received.size());
    gate.open();
    ASSERT_TRUE(eventually([] { return received.size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"line one\r\n", "line two\r\n"}), received.sorted());
    std::lock_guard<std::mutex> lock(received.mutex);
    // Two held lines at once could only come from two threads; neither may be the test thread.
    EXPECT_NE(received.logThreads[0], received.logThreads[1]);
    EXPECT_NE(std::this_thread::get_id(), received.logThreads[0]);
}

TEST_F(CExportsTest, WaitForFirstErrorReturnsOnceTheLinkFailed) {
    // Runs on a background thread because WaitForFirstError blocks until the link reports a
    // failure.
    testsupport::Background waiting([this] { WaitForFirstError(handle); });
    builder->channel->notifyStateChanges(ostrel::api::MgmtConnectionError, "reset");
    EXPECT_TRUE(waiting.finishedWithin(std::chrono::seconds(10)));
    // The fake journals the failure with its detail, here "reset".
    EXPECT_TRUE(journaled("link failure reset"));
}

TEST(CExportsDefaultTest, TheDefaultManagerIsCreatedSubscribedAndReleased) {
    // Builds the real default manager rather than the fakes, so this only checks that creating it,
    // subscribing and releasing it succeed.
    void* manager = CreateDefaultManager();
    ASSERT_NE(nullptr, manager);
    SubscribeOnTrafficStats(manager, onTraffic);
    SubscribeOnStateChanges(manager, onState);
    SubscribeOnLogStreaming(manager, onLine);
    ReleaseDefaultManager(manager);
}

}  // namespace
