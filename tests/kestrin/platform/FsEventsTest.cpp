// The file-event stream on inotify: what other processes do in a directory arrives as one entry
// per path with the right flags, batched over the stream's latency, on the loop's own thread.

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Shell.h"
#include "corefoundation/CFArray.h"
#include "corefoundation/CFString.h"
#include "fsevents/CFRunLoop.h"
#include "fsevents/FSEvents.h"

namespace {

using namespace fse;
using Clock = std::chrono::steady_clock;
using Flags = std::map<std::string, FSEventStreamEventFlags>;

// These are short names for the item flags that the expectations combine with |.
constexpr FSEventStreamEventFlags kFile = kFSEventStreamEventFlagItemIsFile;
constexpr FSEventStreamEventFlags kCreated = kFSEventStreamEventFlagItemCreated;
constexpr FSEventStreamEventFlags kRemoved = kFSEventStreamEventFlagItemRemoved;
constexpr FSEventStreamEventFlags kRenamed = kFSEventStreamEventFlagItemRenamed;
constexpr FSEventStreamEventFlags kModified = kFSEventStreamEventFlagItemModified;

// Resolves symlinks in the path, and falls back to the path as given when realpath fails. The
// tests build every expected event path under this resolved directory and compare it with what the
// stream delivers.
std::string canonical(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? resolved : path;
}

// The one-element path array a stream over `directory` takes.
cf::CFArrayRef onePath(const std::string& directory) {
    // The array holds the directory as a CF string and is the path list passed to
    // FSEventStreamCreate.
    const cf::CFMutableArrayRef paths =
        cf::CFArrayCreateMutable(cf::kCFAllocatorDefault, 1, &cf::kCFTypeArrayCallBacks);
    cf::CFArrayAppendValue(paths, cf::CFSTR(directory.c_str()));
    return paths;
}

// This callback drops every batch. It serves streams whose events are never looked at.
void ignoreBatch(ConstFSEventStreamRef, void*, size_t, void*, const FSEventStreamEventFlags*,
                 const FSEventStreamEventId*) {}

// A stream over one directory, run on a thread of its own; records every delivered batch.
class WatchedDirectory {
public:
    // One delivery: when record ran, each path with its flags, and the thread the callback ran on.
    struct Batch {
        Clock::time_point at;
        Flags events;
        std::thread::id thread;
    };

    // The stream is made, scheduled, started and torn down on the worker thread. The constructor
    // waits on the promise until FSEventStreamStart has returned, so loop, loopThread and watching
    // are set before it ends. A stream that fails to start still leaves the worker in CFRunLoopRun
    // until destruction.
    WatchedDirectory(const std::string& directory, double latency) {
        std::promise<bool> started;
        auto ready = started.get_future();
        worker = std::thread([this, directory, latency, &started] {
            // info is this, which is how the static record finds the object whose batches it
            // fills.
            FSEventStreamContext context{0, this, nullptr, nullptr, nullptr};
            FSEventStreamRef stream = FSEventStreamCreate(
                cf::kCFAllocatorDefault, &WatchedDirectory::record, &context, onePath(directory),
                kFSEventStreamEventIdSinceNow, latency, kFSEventStreamCreateFlagFileEvents);
            loop = CFRunLoopGetCurrent();
            loopThread = std::this_thread::get_id();
            FSEventStreamScheduleWithRunLoop(stream, loop, kCFRunLoopDefaultMode);
            started.set_value(FSEventStreamStart(stream));
            // Blocks until the destructor's CFRunLoopStop. After that, the stream is stopped,
            // invalidated and released on the thread that scheduled it.
            CFRunLoopRun();
            FSEventStreamStop(stream);
            FSEventStreamInvalidate(stream);
            FSEventStreamRelease(stream);
        });
        watching = ready.get();
    }
    ~WatchedDirectory() {
        // This stop can come before the worker has entered CFRunLoopRun. The join then returns
        // only because a stop issued early still ends the next run, which
        // StopBeforeTheRunEndsTheNextRun checks.
        CFRunLoopStop(loop);
        worker.join();
    }

    // Holds the result of FSEventStreamStart, copied out of the promise by the constructor.
    bool watching = false;

    // The batches delivered so far, once `count` of them are there (or the time is up).
    std::vector<Batch> waitForBatches(size_t count, std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate guards against spurious wakeups. On timeout the batches so far are
        // returned, so callers check the size themselves. The vector is copied while the lock is
        // held.
        changed.wait_for(lock, timeout, [&] { return batches.size() >= count; });
        return batches;
    }
    std::thread::id loopThreadId() const { return loopThread; }

private:
    // Runs on the loop thread once per batch, with paths read as an array of C strings. The map is
    // keyed by path, so a path delivered twice in one batch keeps only its last flags.
    static void record(ConstFSEventStreamRef, void* info, size_t count, void* paths,
                       const FSEventStreamEventFlags flags[], const FSEventStreamEventId ids[]) {
        auto* self = static_cast<WatchedDirectory*>(info);
        Batch batch{Clock::now(), {}, std::this_thread::get_id()};
        for (size_t i = 0; i < count; ++i) {
            batch.events[static_cast<char**>(paths)[i]] = flags[i];
            if (i > 0) {
                EXPECT_GT(ids[i], ids[i - 1]) << "ids grow within a batch";
            }
        }
        // The lock covers only the append and the wakeup, so waitForBatches never sees a
        // half-built batch.
        std::lock_guard<std::mutex> lock(self->mutex);
        self->batches.push_back(batch);
        self->changed.notify_all();
    }

    std::thread worker;
    CFRunLoopRef loop;
    std::thread::id loopThread;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Batch> batches;
};

struct StreamCase {
    const char* name;
    // Every case starts from this one file, so commands that rename, truncate or remove it need no
    // setup of their own.
    const char* command;  // run by /bin/sh in the watched directory, which holds "resolv.conf"
    std::map<std::string, FSEventStreamEventFlags> expected;  // by name in the directory
};

TEST(FsEventsStreamTest, AnotherProcessesChangesArriveAsFlagsPerPath) {
    const std::vector<StreamCase> cases = {
        {"write", "printf b >> resolv.conf", {{"resolv.conf", kModified | kFile}}},
        {"truncation", "truncate -s 0 resolv.conf", {{"resolv.conf", kModified | kFile}}},
        {"rename into place",
         "printf c > resolv.conf.new && mv resolv.conf.new resolv.conf",
         {{"resolv.conf.new", kCreated | kModified | kRenamed | kFile},
          {"resolv.conf", kRenamed | kModified | kFile}}},
        {"removal", "rm resolv.conf", {{"resolv.conf", kRemoved | kFile}}},
        {"creation", "printf d > hosts", {{"hosts", kCreated | kModified | kFile}}},
        {"mode change",
         "chmod 600 resolv.conf",
         {{"resolv.conf", kFSEventStreamEventFlagItemInodeMetaMod | kFile}}},
        {"directory", "mkdir sub", {{"sub", kCreated | kFSEventStreamEventFlagItemIsDir}}},
        {"in a subdirectory: not seen, then a sibling",
         "mkdir deep && touch deep/resolv.conf && printf e >> resolv.conf",
         {{"deep", kCreated | kFSEventStreamEventFlagItemIsDir},
          {"resolv.conf", kModified | kFile}}},
    };
    // The latency is in seconds; each case checks that its batch came no sooner than this after
    // the command began.
    const double latency = 0.3;
    // Each case gets a new directory, file and stream, so nothing one command did is left for the
    // next case's batch.
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("quillon-fse");
        const std::string root = canonical(dir.path());
        testsupport::writeFile(dir.file("resolv.conf"), "nameserver 10.0.0.1\n");
        // The file is written before the stream exists and the stream starts from
        // kFSEventStreamEventIdSinceNow, so the setup write is not meant to appear in the batch.
        WatchedDirectory watched(dir.path(), latency);
        ASSERT_TRUE(watched.watching);

        const auto before = Clock::now();
        testsupport::runOrFail("cd " + testsupport::shellQuote(dir.path()) + " && " + c.command);
        const auto batches = watched.waitForBatches(1, std::chrono::seconds(10));
        // All of a command's events must fall into a single batch, which the one-entry-per-path
        // map then compares whole.
        ASSERT_EQ(batches.size(), 1u);
        Flags expected;
        for (const auto& [name, flags] : c.expected) expected[root + "/" + name] = flags;
        EXPECT_EQ(batches[0].events, expected);
        EXPECT_GE(batches[0].at - before, std::chrono::duration<double>(latency));
        EXPECT_EQ(batches[0].thread, watched.loopThreadId());
    }
}

TEST(FsEventsStreamTest, EventsWithinTheLatencyShareOneBatchAndOnePathOneEntry) {
    testsupport::TempDir dir("quillon-fse");
    const std::string root = canonical(dir.path());
    WatchedDirectory watched(dir.path(), 1.0);
    ASSERT_TRUE(watched.watching);

    const auto before = Clock::now();
    // a and b are created 0.4 s apart and a is then removed, all inside the 1 s window. So a
    // carries Created, Modified and Removed in the same entry.
    testsupport::runOrFail("cd " + testsupport::shellQuote(dir.path()) +
                           " && printf a > a && sleep 0.4 && printf b > b && rm a");
    auto batches = watched.waitForBatches(1, std::chrono::seconds(10));
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].events, (Flags{{root + "/a", kCreated | kModified | kRemoved | kFile},
                                        {root + "/b", kCreated | kModified | kFile}}));
    EXPECT_GE(batches[0].at - before, std::chrono::seconds(1));

    // Past the latency a new batch opens.
    testsupport::runOrFail("cd " + testsupport::shellQuote(dir.path()) + " && printf c >> b");
    batches = watched.waitForBatches(2, std::chrono::seconds(10));
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1].events, (Flags{{root + "/b", kModified | kFile}}));
}

TEST(FsEventsStreamTest, StartFailsWithoutTheDirectoryOrALoop) {
    testsupport::TempDir dir("quillon-fse");
    // A stream over a directory that does not exist fails to start, and watching stays false.
    WatchedDirectory missing(dir.file("absent"), 0.1);
    EXPECT_FALSE(missing.watching);

    FSEventStreamRef unscheduled =
        FSEventStreamCreate(cf::kCFAllocatorDefault, ignoreBatch, nullptr, onePath(dir.path()),
                            kFSEventStreamEventIdSinceNow, 1.0, 0);
    ASSERT_NE(unscheduled, nullptr);
    // A stream that was never scheduled on a run loop does not start.
    EXPECT_FALSE(FSEventStreamStart(unscheduled));
    FSEventStreamRelease(unscheduled);

    // An empty path list makes FSEventStreamCreate return null.
    EXPECT_EQ(FSEventStreamCreate(cf::kCFAllocatorDefault, ignoreBatch, nullptr,
                                  cf::CFArrayCreateMutable(cf::kCFAllocatorDefault, 0, nullptr),
                                  kFSEventStreamEventIdSinceNow, 1.0, 0),
              nullptr);
}

// The watcher relies on this: a stop from another thread that comes before the run still ends it.
TEST(FsEventsRunLoopTest, StopBeforeTheRunEndsTheNextRun) {
    testsupport::TempDir dir("quillon-fse");
    std::promise<CFRunLoopRef> stored;
    std::promise<void> stopped;
    std::promise<void> ran;
    auto stoppedFuture = stopped.get_future();
    auto ranFuture = ran.get_future();
    // The loop thread starts its stream, publishes its loop and then waits until the main thread
    // has already called CFRunLoopStop. Only after that does it enter CFRunLoopRun.
    std::thread loopThread([&] {
        FSEventStreamRef stream =
            FSEventStreamCreate(cf::kCFAllocatorDefault, ignoreBatch, nullptr, onePath(dir.path()),
                                kFSEventStreamEventIdSinceNow, 1.0, 0);
        FSEventStreamScheduleWithRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
        EXPECT_TRUE(FSEventStreamStart(stream));
        stored.set_value(CFRunLoopGetCurrent());
        stoppedFuture.wait();
        CFRunLoopRun();  // nothing happens in the directory: only the earlier stop ends it
        ran.set_value();
        FSEventStreamRelease(stream);
    });
    const CFRunLoopRef loop = stored.get_future().get();
    CFRunLoopStop(loop);
    stopped.set_value();
    // The 60 s bound keeps a lost stop from hanging the test.
    const bool ended = ranFuture.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the stop before the run was lost";
    // When the first stop was lost, a second one ends the run so that join returns.
    if (!ended) {
        CFRunLoopStop(loop);
    }
    loopThread.join();
    CFRunLoopStop(loop);  // the thread is gone; the handle still holds a stoppable loop
}

}  // namespace
