#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "fsevents/CFRunLoop.h"
#include "fsevents/FSEvents.h"
#include "utils/FileWatcher.h"

// Watches one file through the event stream of its directory, on a detached worker thread per
// start that runs the stream on its own run loop; the callback runs on that worker.
// Threading: start, stop and the destructor are called on one thread at a time (never from the
// callback); start and stop never block; the destructor blocks until every worker has released
// its stream and let go of the watcher. The fields are guarded by the watcher's lock, which is
// never held while the callback runs.
class OSXFileWatcher : public FileWatcher {
public:
    explicit OSXFileWatcher(void (*callback)());
    // Stops a running worker and waits until no worker uses the watcher any more.
    ~OSXFileWatcher() override;
    OSXFileWatcher(const OSXFileWatcher&) = delete;
    OSXFileWatcher& operator=(const OSXFileWatcher&) = delete;

    // Watches the directory part of `path` for the last component; false for an empty path (or
    // when no thread can be started). A worker still running from an earlier start is stopped.
    bool start(std::string path) override;
    // Stops the worker's run loop (also one that has not been stored yet) and clears the names;
    // the worker releases its stream and ends on its own.
    void stop() override;

    // The decision on one batch (path -> event flags): runs the callback at most once, when the
    // batch holds a modified event on a name containing the file name and an event on the file
    // name itself. Nothing while no file name is watched. Worker thread (any thread in tests).
    void notify(std::map<std::string, unsigned int> batch);

    // The stream's callback; `clientCallBackInfo` is the watcher. Lets no exception out.
    static void fsevents_callback(fse::ConstFSEventStreamRef streamRef, void* clientCallBackInfo,
                                  std::size_t numEvents, void* eventPaths,
                                  const fse::FSEventStreamEventFlags eventFlags[],
                                  const fse::FSEventStreamEventId eventIds[]);

    // The names the last start set, empty after stop. Caller's thread.
    std::string watchedDirectory() const;
    std::string watchedFileName() const;

private:
    struct Handover;

    // Body of the worker thread launched by the start numbered `generation`.
    void threadWorkerFunc(unsigned long generation);

    fse::FSEventStreamRef stream = nullptr;  // the newest worker's stream while it has one
    fse::CFRunLoopRef runLoop;               // the newest worker's loop until stop
    std::string directory;
    std::string fileName;
    // Shared with the workers so that the last of them can signal after the watcher is gone.
    const std::shared_ptr<Handover> handover;
};
