// The watcher's decision on one batch of events, the names it takes from a path, and what a
// failing callback does.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "KestrinLogRecorder.h"
#include "Shell.h"
#include "utils/osx/OSXFileWatcher.h"

namespace {

using Batch = std::map<std::string, unsigned int>;
// Flag bits from the event stream, OR-ed together in the cases below; a Batch maps each full path
// to its flags.
constexpr unsigned int kModified = fse::kFSEventStreamEventFlagItemModified;
constexpr unsigned int kCreated = fse::kFSEventStreamEventFlagItemCreated;
constexpr unsigned int kRemoved = fse::kFSEventStreamEventFlagItemRemoved;
constexpr unsigned int kRenamed = fse::kFSEventStreamEventFlagItemRenamed;
constexpr unsigned int kFile = fse::kFSEventStreamEventFlagItemIsFile;

// Shared by every watcher in this file, so SetUp and each case loop set it back to zero before
// counting.
std::atomic<int> calls{0};
void count() { ++calls; }

// A watcher started on "<scratch>/resolv.conf"; its worker watches a directory nobody changes.
class DecisionTest : public ::testing::Test {
protected:
    // A count left by an earlier test is cleared before start, and a failed start ends the test
    // here.
    void SetUp() override {
        calls = 0;
        ASSERT_TRUE(watcher.start(dir.file("resolv.conf")));
    }
    void TearDown() override { watcher.stop(); }

    // Batches carry full paths inside the scratch directory, since a bare name without a slash is
    // skipped by notify.
    std::string at(const std::string& name) const { return dir.file(name); }

    // Declared before the watcher, so the watcher is destroyed first, before the directory goes.
    testsupport::TempDir dir{"quillon-watch"};
    OSXFileWatcher watcher{&count};
};

// Events go into a map keyed by path, so the map sorts them and a repeated name would keep its
// last flags.
struct DecisionCase {
    const char* name;
    std::vector<std::pair<std::string, unsigned int>> events;  // name in the directory, flags
    int expectedCalls;
};

// As the cases show, a batch qualifies when the file itself is modified, or when a modified name
// containing "resolv.conf" comes with the file in the same batch, even with flags 0; a qualifying
// batch runs the callback once however many events qualify.
TEST_F(DecisionTest, RunsTheCallbackOncePerQualifyingBatch) {
    const std::vector<DecisionCase> cases = {
        {"modified file alone", {{"resolv.conf", kModified | kFile}}, 1},
        {"other event on the file alone", {{"resolv.conf", kCreated | kFile}}, 0},
        {"modified copy after the file",
         {{"resolv.conf", kRemoved}, {"resolv.conf.tmp", kModified}},
         1},
        {"modified copy before the file",
         {{".resolv.conf.swp", kModified}, {"resolv.conf", kRenamed}},
         1},
        {"modified neighbour containing the name",
         {{"xresolv.conf", kModified}, {"resolv.conf", 0}},
         1},
        {"modified neighbour alone", {{"resolv.conf.bak", kModified | kCreated}}, 0},
        {"modified unrelated name and the file",
         {{"hosts", kModified}, {"resolv.conf", kRemoved}},
         0},
        {"many qualifying events",
         {{"resolv.conf", kModified}, {"resolv.conf.a", kModified}, {"resolv.conf.b", kModified}},
         1},
        {"same name in a subdirectory", {{"sub/resolv.conf", kModified}}, 1},
        {"empty batch", {}, 0},
    };
    for (const DecisionCase& c : cases) {
        SCOPED_TRACE(c.name);
        calls = 0;
        Batch batch;
        // For example, {"resolv.conf", kRemoved} becomes the entry at("resolv.conf") with the
        // value kRemoved.
        for (const auto& [name, flags] : c.events) batch[at(name)] = flags;
        watcher.notify(batch);
        EXPECT_EQ(calls, c.expectedCalls);
    }
}

TEST_F(DecisionTest, TheNextBatchRunsItAgainAndAStoppedWatcherNever) {
    watcher.notify({{"resolv.conf", kModified}});  // a path without a slash is skipped
    EXPECT_EQ(calls, 0);
    const Batch modified{{at("resolv.conf"), kModified}};
    // Nothing suppresses a repeated batch: two identical notifies give two calls.
    watcher.notify(modified);
    watcher.notify(modified);
    EXPECT_EQ(calls, 2);

    watcher.stop();
    // After stop, a qualifying batch is ignored.
    watcher.notify(modified);
    EXPECT_EQ(calls, 2);
}

TEST_F(DecisionTest, TheStreamCallbackKeepsTheFirstFlagsOfARepeatedPath) {
    const std::string file = at("resolv.conf");
    const char* paths[] = {file.c_str(), file.c_str()};
    const fse::FSEventStreamEventFlags flags[] = {kCreated, kModified};
    const fse::FSEventStreamEventId ids[] = {1, 2};
    // The watcher arrives through the callback's second argument; the first argument is not needed
    // here. Only the first flags seen for a path are kept, so created then modified counts as
    // created and gives no call.
    OSXFileWatcher::fsevents_callback(nullptr, &watcher, 2, paths, flags, ids);
    EXPECT_EQ(calls, 0);
    const fse::FSEventStreamEventFlags reversed[] = {kModified, kCreated};
    OSXFileWatcher::fsevents_callback(nullptr, &watcher, 2, paths, reversed, ids);
    EXPECT_EQ(calls, 1);
    // With no watcher given, the callback runs nothing and does not crash.
    OSXFileWatcher::fsevents_callback(nullptr, nullptr, 2, paths, reversed, ids);
    EXPECT_EQ(calls, 1);
}

TEST(WatcherNamesTest, StartSplitsThePathAtItsLastSlash) {
    struct Case {
        const char* path;
        const char* directory;
        const char* fileName;
    };
    const std::vector<Case> cases = {
        {"/var/run/resolv.conf", "/var/run", "resolv.conf"},
        {"resolv.conf", ".", "resolv.conf"},
        {"run/resolv.conf", "run", "resolv.conf"},
        {"/resolv.conf", "/", "resolv.conf"},  // the root, not an unwatchable ""
        {"/var/run/", "/var/run", ""},
    };
    testsupport::KestrinLogRecorder log;
    // One watcher is restarted for every case; stop clears both names, and the final counts show
    // one start line and one stop line per case.
    OSXFileWatcher watcher(&count);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Only an empty path is refused: "/var/run/" starts with an empty file name.
        EXPECT_TRUE(watcher.start(c.path));
        EXPECT_EQ(watcher.watchedDirectory(), c.directory);
        EXPECT_EQ(watcher.watchedFileName(), c.fileName);
        watcher.stop();
        EXPECT_EQ(watcher.watchedDirectory(), "");
        EXPECT_EQ(watcher.watchedFileName(), "");
    }
    EXPECT_EQ(log.count(ALogger::Debug, "Starting monitor..."), cases.size());
    EXPECT_EQ(log.count(ALogger::Debug, "Stopping monitor..."), cases.size());
}

TEST(WatcherNamesTest, AnEmptyPathIsRefusedWithAnError) {
    testsupport::KestrinLogRecorder log;
    OSXFileWatcher watcher(&count);
    EXPECT_FALSE(watcher.start(""));
    using Line = testsupport::KestrinLogRecorder::Line;
    // The error follows the start line, and both come from start.
    EXPECT_EQ(log.lines(),
              (std::vector<Line>{{ALogger::Debug, "OSXFileWatcher::start", "Starting monitor..."},
                                 {ALogger::Error, "OSXFileWatcher::start",
                                  "No file name provided for monitoring"}}));
    EXPECT_EQ(watcher.watchedDirectory(), "");
}

// One callback throws a standard exception and the other throws an int.
void throwsStandard() { throw std::runtime_error("resolver gone"); }
void throwsOther() { throw 7; }

TEST(WatcherCallbackTest, AStandardFailureIsLoggedAndNoFailureLeavesTheStreamCallback) {
    testsupport::KestrinLogRecorder log;
    testsupport::TempDir dir("quillon-watch");
    const std::string file = dir.file("resolv.conf");
    const char* paths[] = {file.c_str()};
    const fse::FSEventStreamEventFlags flags[] = {kModified};
    const fse::FSEventStreamEventId ids[] = {1};

    OSXFileWatcher standard(&throwsStandard);
    ASSERT_TRUE(standard.start(file));
    // executeEventFunc catches the standard exception and logs its message at Debug.
    EXPECT_NO_THROW(standard.executeEventFunc());
    EXPECT_EQ(log.count(ALogger::Debug, "Callback function failed with error: resolver gone"), 1u);
    // The stream callback goes through the same handling, so the count reaches 2.
    EXPECT_NO_THROW(OSXFileWatcher::fsevents_callback(nullptr, &standard, 1, paths, flags, ids));
    EXPECT_EQ(log.count(ALogger::Debug, "Callback function failed with error: resolver gone"), 2u);

    OSXFileWatcher other(&throwsOther);
    ASSERT_TRUE(other.start(file));
    // An int leaves executeEventFunc, but the stream callback still keeps it from escaping.
    EXPECT_THROW(other.executeEventFunc(), int);
    EXPECT_NO_THROW(OSXFileWatcher::fsevents_callback(nullptr, &other, 1, paths, flags, ids));
}

}  // namespace
