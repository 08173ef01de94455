// The watcher on real files changed by other processes, through its own class and through the
// route manager's subscription, and its threads and descriptors over many start/stop cycles.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "IsolatedNamespace.h"
#include "KestrinLogRecorder.h"
#include "ProcessThreads.h"
#include "Shell.h"
#include "management/osx/OSXRouteManager.h"
#include "utils/osx/OSXFileWatcher.h"

namespace {

using testsupport::KestrinLogRecorder;
using Line = KestrinLogRecorder::Line;

std::atomic<int> modifications{0};
void countModification() { ++modifications; }

// Longer than the stream's one-second latency: a batch due has been delivered by then.
constexpr auto kBatchDelivered = std::chrono::milliseconds(1600);

// The threads of this process that are not in `before`.
std::set<int> threadsSince(const std::set<int>& before) {
    std::set<int> started;
    for (int id : testsupport::threadIds()) {
        if (before.count(id) == 0) started.insert(id);
    }
    return started;
}

// Waits until every event written so far has been read and its batch delivered: each of the
// `workers` waits again with nothing due.
bool waitForBatchesDelivered(const std::set<int>& workers) {
    return testsupport::eventually(
        [&] {
            if (testsupport::unreadInotifyBytes() != 0) return false;
            for (int id : workers) {
                if (!testsupport::waitsInPollWithoutTimeLimit(id)) return false;
            }
            return true;
        },
        std::chrono::seconds(10));
}

struct Step {
    const char* what;
    const char* command;  // run by /bin/sh in the watched directory
    int callbacks;        // expected from this step's batch
};

TEST(WatcherTest, AnotherProcessesChangesRunTheCallbackOncePerQualifyingBatch) {
    const std::vector<Step> steps = {
        {"modified in place", "printf 'nameserver 10.0.0.2\\n' >> resolv.conf", 1},
        {"renamed over", "printf 'nameserver 10.0.0.3\\n' > .new && mv .new resolv.conf", 1},
        {"truncated", "truncate -s 0 resolv.conf", 1},
        {"neighbour modified alone", "printf x >> resolv.conf.bak", 0},
        {"neighbour created alone", "printf x > xresolv.conf", 0},
        {"neighbour renamed alone", "mv resolv.conf.bak resolv.conf.old", 0},
        {"removed", "rm resolv.conf", 0},
        {"created again", "printf 'nameserver 10.0.0.4\\n' > resolv.conf", 1},
        {"neighbour modified with a mode change of the file",
         "printf y >> xresolv.conf && chmod 600 resolv.conf", 1},
        {"several writes in one batch",
         "printf a >> resolv.conf && printf b >> resolv.conf && printf c >> resolv.conf.old", 1},
    };
    testsupport::TempDir dir("quillon-watch");
    testsupport::writeFile(dir.file("resolv.conf"), "nameserver 10.0.0.1\n");
    modifications = 0;
    const std::set<int> threadsBefore = testsupport::threadIds();
    OSXFileWatcher watcher(&countModification);
    ASSERT_TRUE(watcher.start(dir.file("resolv.conf")));
    const std::set<int> worker = threadsSince(threadsBefore);
    ASSERT_EQ(worker.size(), 1u) << "the watcher's worker";
    // The worker has its stream once a first change is reported.
    ASSERT_TRUE(testsupport::eventually([&] {
        testsupport::runOrFail("printf '#\\n' >> " +
                               testsupport::shellQuote(dir.file("resolv.conf")));
        return testsupport::eventually([] { return modifications > 0; }, kBatchDelivered);
    }));
    ASSERT_TRUE(waitForBatchesDelivered(worker)) << "a second probe's batch went by";
    int expected = modifications;

    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        testsupport::runOrFail("cd " + testsupport::shellQuote(dir.path()) + " && " + step.command);
        expected += step.callbacks;
        if (step.callbacks > 0) {
            EXPECT_TRUE(testsupport::eventually([&] { return modifications >= expected; }));
        }
        std::this_thread::sleep_for(kBatchDelivered);  // nothing more may come of this step
        EXPECT_EQ(modifications, expected);
        expected = modifications;
    }
    watcher.stop();
}

TEST(WatcherTest, ABareFileNameIsWatchedInTheWorkingDirectory) {
    testsupport::TempDir dir("quillon-watch");
    testsupport::writeFile(dir.file("resolv.conf"), "nameserver 10.0.0.1\n");
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    modifications = 0;
    {
        OSXFileWatcher watcher(&countModification);
        ASSERT_TRUE(watcher.start("resolv.conf"));
        EXPECT_TRUE(testsupport::eventually([&] {
            testsupport::runOrFail("printf '#\\n' >> " + dir.file("resolv.conf"));
            return testsupport::eventually([] { return modifications > 0; }, kBatchDelivered);
        }));
    }
    ASSERT_EQ(::chdir(previous), 0);
}

// A restart on the same watcher watches again: once its new worker watches the directory (and
// the stopped one no longer does), one write by another process runs the callback exactly once.
TEST(WatcherRestartTest, OneWriteAfterARestartOnTheSameWatcherRunsTheCallbackOnce) {
    testsupport::TempDir dir("quillon-watch");
    const std::string file = dir.file("resolv.conf");
    testsupport::writeFile(file, "nameserver 10.0.0.1\n");
    const char* const original = resolvConfPath;
    resolvConfPath = file.c_str();
    KestrinLogRecorder quiet;
    OSXRouteManager manager;
    struct Step {
        const char* what;
        std::function<void(OSXFileWatcher&)> restart;
    };
    // The manager restarts the watcher it holds; a counting one stands in for its empty callback.
    const std::vector<Step> steps = {
        {"started", [](OSXFileWatcher& w) { w.start(resolvConfPath); }},
        {"stopped and started again",
         [](OSXFileWatcher& w) {
             w.stop();
             w.start(resolvConfPath);
         }},
        {"subscribed", [&](OSXFileWatcher&) { EXPECT_EQ(manager.SubscribeDNSChanges(), 0); }},
        {"unsubscribed and subscribed again on the same watcher",
         [&](OSXFileWatcher& w) {
             w.stop();  // what the unsubscription does before it deletes the watcher
             EXPECT_EQ(manager.SubscribeDNSChanges(), 0);
         }},
        {"subscribed a second time without an unsubscription",
         [&](OSXFileWatcher&) { EXPECT_EQ(manager.SubscribeDNSChanges(), 0); }},
    };
    modifications = 0;
    auto* const watcher = new OSXFileWatcher(&countModification);
    UnixRouteManager::s_fileWatcher = watcher;
    int line = 2;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.restart(*watcher);
        ASSERT_EQ(UnixRouteManager::s_fileWatcher, watcher);
        EXPECT_TRUE(
            testsupport::eventually([&] { return testsupport::inotifyWatchCount(dir.path()) == 1; },
                                    std::chrono::seconds(10)))
            << testsupport::inotifyWatchCount(dir.path()) << " watches on the directory";
        const int before = modifications;
        testsupport::runOrFail("printf 'nameserver 10.0.0." + std::to_string(line++) + "\\n' >> " +
                               testsupport::shellQuote(file));
        EXPECT_TRUE(testsupport::eventually([&] { return modifications > before; }));
        std::this_thread::sleep_for(kBatchDelivered);  // nothing more may come of the write
        EXPECT_EQ(modifications, before + 1);
    }
    EXPECT_EQ(manager.UnsubscribeDNSChanges(), 0);  // stops and deletes the counting watcher
    EXPECT_EQ(UnixRouteManager::s_fileWatcher, nullptr);
    resolvConfPath = original;
}

// The installed callback does nothing, so the subscription shows in its log lines and in the
// watcher it keeps; the resolver file is the real path, in a private /var/run.
TEST(SubscriptionTest, SubscribeRestartsAndUnsubscribeEndsTheOneWatcher) {
    REQUIRE_NET_ADMIN();
    testsupport::IsolatedNamespace::run([](testsupport::IsolatedNamespace& ns) {
        ns.mountTmpfs("/var/run");
        testsupport::writeFile("/var/run/resolv.conf", "nameserver 10.0.0.1\n");
        KestrinLogRecorder log;
        const Line starting{ALogger::Debug, "OSXFileWatcher::start", "Starting monitor..."};
        const Line stopping{ALogger::Debug, "OSXFileWatcher::start", "Stopping monitor..."};
        const std::set<int> threadsBefore = testsupport::threadIds();
        {
            OSXRouteManager subscriber;
            EXPECT_EQ(subscriber.SubscribeDNSChanges(), 0);
        }
        // The watcher outlives the manager that subscribed.
        FileWatcher* const first = UnixRouteManager::s_fileWatcher;
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(static_cast<OSXFileWatcher*>(first)->watchedDirectory(), "/var/run");
        const std::set<int> worker = threadsSince(threadsBefore);
        ASSERT_EQ(worker.size(), 1u) << "the subscription's worker";

        OSXRouteManager manager;
        testsupport::runOrFail("printf 'nameserver 10.0.0.2\\n' >> /var/run/resolv.conf");
        // The empty callback ran: the write's batch has been delivered.
        EXPECT_TRUE(waitForBatchesDelivered(worker));
        EXPECT_EQ(manager.SubscribeDNSChanges(), 0);
        EXPECT_EQ(UnixRouteManager::s_fileWatcher, first);
        EXPECT_EQ(manager.UnsubscribeDNSChanges(), 0);
        EXPECT_EQ(UnixRouteManager::s_fileWatcher, nullptr);
        EXPECT_EQ(manager.UnsubscribeDNSChanges(), 0);
        EXPECT_EQ(log.lines(), (std::vector<Line>{starting, stopping, starting, stopping}))
            << log.dump();
    });
}

TEST(SubscriptionTest, TheResolverPathIsReadAtEverySubscription) {
    testsupport::TempDir dir("quillon-watch");
    const char* const original = resolvConfPath;
    const std::string redirected = dir.file("resolv.conf");
    KestrinLogRecorder log;
    OSXRouteManager manager;

    resolvConfPath = redirected.c_str();
    EXPECT_EQ(manager.SubscribeDNSChanges(), 0);
    auto* watcher = static_cast<OSXFileWatcher*>(UnixRouteManager::s_fileWatcher);
    ASSERT_NE(watcher, nullptr);
    EXPECT_EQ(watcher->watchedDirectory(), dir.path());

    resolvConfPath = nullptr;  // a host's null path is no path: refused, not a crash
    EXPECT_EQ(manager.SubscribeDNSChanges(), 0);
    EXPECT_EQ(log.count(ALogger::Error, "No file name provided for monitoring"), 1u);
    EXPECT_EQ(watcher->watchedFileName(), "");

    resolvConfPath = original;
    EXPECT_EQ(manager.UnsubscribeDNSChanges(), 0);
}

// Stop and delete come at every point of a worker's start: none may be lost, crash or leak.
TEST(WatcherCyclesTest, ManyCyclesLeaveThreadsAndDescriptorsAsTheyWere) {
    testsupport::TempDir dir("quillon-watch");
    testsupport::writeFile(dir.file("resolv.conf"), "nameserver 10.0.0.1\n");
    const char* const original = resolvConfPath;
    const std::string redirected = dir.file("resolv.conf");
    resolvConfPath = redirected.c_str();
    const int threads = testsupport::threadCount();
    const int descriptors = testsupport::openDescriptorCount();
    {
        KestrinLogRecorder quiet;
        OSXRouteManager manager;
        for (int i = 0; i < 300; ++i) {
            manager.SubscribeDNSChanges();
            if (i % 3 == 0) manager.SubscribeDNSChanges();  // a restart on the same watcher
            if (i % 5 == 0) std::this_thread::yield();
            manager.UnsubscribeDNSChanges();
        }
        OSXFileWatcher watcher(&countModification);
        for (int i = 0; i < 300; ++i) {
            watcher.start(redirected);
            if (i % 2 == 0) watcher.stop();  // else the next start stops it
        }
        // Deleted while running: the destructor stops it and waits for its worker.
    }
    resolvConfPath = original;
    EXPECT_TRUE(testsupport::waitForThreadCountAtMost(threads, std::chrono::seconds(10)))
        << testsupport::threadCount() << " threads, " << threads << " before";
    EXPECT_TRUE(testsupport::eventually([&] {
        return testsupport::openDescriptorCount() == descriptors;
    })) << testsupport::openDescriptorCount()
        << " descriptors, " << descriptors << " before";
}

}  // namespace
