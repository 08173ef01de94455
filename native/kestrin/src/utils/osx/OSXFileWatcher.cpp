#include "utils/osx/OSXFileWatcher.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "corefoundation/CFArray.h"
#include "corefoundation/CFString.h"
#include "utils/ALogger.h"

namespace {

const std::string kMonitorCategory = "OSXFileWatcher::start";

// Stops, invalidates and releases a stream, also when the worker leaves by an exception.
struct ReleaseStream {
    void operator()(fse::FSEventStream* stream) const {
        fse::FSEventStreamStop(stream);
        fse::FSEventStreamInvalidate(stream);
        fse::FSEventStreamRelease(stream);
    }
};
using OwnedStream = std::unique_ptr<fse::FSEventStream, ReleaseStream>;

}  // namespace

struct OSXFileWatcher::Handover {
    std::mutex mutex;
    std::condition_variable idle;
    unsigned long generation = 0;  // numbers the starts; a worker of an older one must not run
    bool stopped = true;
    int workers = 0;  // launched and not yet done with the watcher
};

OSXFileWatcher::OSXFileWatcher(void (*callback)())
    : FileWatcher(callback), handover(std::make_shared<Handover>()) {}

OSXFileWatcher::~OSXFileWatcher() {
    std::unique_lock<std::mutex> lock(handover->mutex);
    handover->stopped = true;
    ++handover->generation;
    const fse::CFRunLoopRef loop = runLoop;
    runLoop = nullptr;
    fse::CFRunLoopStop(loop);
    handover->idle.wait(lock, [this] { return handover->workers == 0; });
}

bool OSXFileWatcher::start(std::string path) {
    ALogger::instance()->debug(kMonitorCategory, "Starting monitor...");
    if (path.empty()) {
        ALogger::instance()->error(kMonitorCategory, "No file name provided for monitoring");
        return false;
    }

    std::string newDirectory = ".";
    std::string newFileName = path;
    const std::string::size_type slash = path.rfind('/');
    if (slash != std::string::npos) {
        // A file at the root lives in "/", not in the empty (unwatchable) directory name.
        newDirectory = slash == 0 ? "/" : path.substr(0, slash);
        newFileName = path.substr(slash + 1);
    }

    unsigned long generation;
    {
        std::lock_guard<std::mutex> lock(handover->mutex);
        // A worker of an earlier start that was never stopped would run on unseen.
        fse::CFRunLoopStop(runLoop);
        runLoop = nullptr;
        directory = newDirectory;
        fileName = newFileName;
        generation = ++handover->generation;
        handover->stopped = false;
        ++handover->workers;
    }
    try {
        std::thread([this, generation] { threadWorkerFunc(generation); }).detach();
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(handover->mutex);
        --handover->workers;
        handover->idle.notify_all();
        return false;
    }
    return true;
}

void OSXFileWatcher::stop() {
    ALogger::instance()->debug(kMonitorCategory, "Stopping monitor...");
    std::lock_guard<std::mutex> lock(handover->mutex);
    // A worker that has not stored its loop yet sees the flag and does not run it.
    handover->stopped = true;
    fse::CFRunLoopStop(runLoop);
    runLoop = nullptr;
    directory.clear();
    fileName.clear();
}

void OSXFileWatcher::threadWorkerFunc(unsigned long generation) {
    // Outlives the watcher, which may be deleted as soon as the count below drops.
    const std::shared_ptr<Handover> shared = handover;
    const auto current = [&] { return generation == shared->generation && !shared->stopped; };
    try {
        std::string watched;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (current()) watched = directory;
        }
        if (!watched.empty()) {
            const cf::CFStringRef path = cf::CFStringCreateWithCString(
                cf::kCFAllocatorDefault, watched.c_str(), cf::kCFStringEncodingUTF8);
            const cf::CFMutableArrayRef paths =
                cf::CFArrayCreateMutable(cf::kCFAllocatorDefault, 1, &cf::kCFTypeArrayCallBacks);
            cf::CFArrayAppendValue(paths, path);
            fse::FSEventStreamContext context{0, this, nullptr, nullptr, nullptr};
            OwnedStream own(fse::FSEventStreamCreate(
                cf::kCFAllocatorDefault, &OSXFileWatcher::fsevents_callback, &context, paths,
                fse::kFSEventStreamEventIdSinceNow, 1.0,
                fse::kFSEventStreamCreateFlagIgnoreSelf | fse::kFSEventStreamCreateFlagFileEvents));
            const fse::CFRunLoopRef loop = fse::CFRunLoopGetCurrent();
            bool run = false;
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                if (current()) {
                    stream = own.get();
                    runLoop = loop;
                    run = true;
                }
            }
            if (run) {
                fse::FSEventStreamScheduleWithRunLoop(own.get(), loop, fse::kCFRunLoopDefaultMode);
                fse::FSEventStreamStart(own.get());
                // A stop that came since the loop was stored makes this return at once.
                fse::CFRunLoopRun();
                std::lock_guard<std::mutex> lock(shared->mutex);
                // A restarted watcher holds a newer worker's stream: that one is not ours to clear.
                if (stream == own.get()) stream = nullptr;
            }
        }
    } catch (...) {
        // Nothing may leave a detached thread; the watcher then simply reports nothing.
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    --shared->workers;
    shared->idle.notify_all();
}

void OSXFileWatcher::fsevents_callback(fse::ConstFSEventStreamRef, void* clientCallBackInfo,
                                       std::size_t numEvents, void* eventPaths,
                                       const fse::FSEventStreamEventFlags eventFlags[],
                                       const fse::FSEventStreamEventId[]) {
    if (clientCallBackInfo == nullptr) return;
    try {
        const auto* const* paths = static_cast<const char* const*>(eventPaths);
        std::map<std::string, unsigned int> batch;
        for (std::size_t i = 0; i < numEvents; ++i) {
            batch.emplace(paths[i], eventFlags[i]);  // a repeated path keeps its first flags
        }
        static_cast<OSXFileWatcher*>(clientCallBackInfo)->notify(batch);
    } catch (...) {
        // A callback's failure of any kind must not end the watching thread.
    }
}

void OSXFileWatcher::notify(std::map<std::string, unsigned int> batch) {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(handover->mutex);
        name = fileName;
    }
    if (name.empty()) return;

    bool modifiedSeen = false;
    bool nameSeen = false;
    for (const auto& [path, flags] : batch) {
        const std::string::size_type slash = path.rfind('/');
        if (slash == std::string::npos) continue;
        const std::string last = path.substr(slash + 1);
        if ((flags & fse::kFSEventStreamEventFlagItemModified) != 0 &&
            last.find(name) != std::string::npos) {
            if (nameSeen) {
                executeEventFunc();
                return;
            }
            modifiedSeen = true;
        }
        if (last == name) {
            if (modifiedSeen) {
                executeEventFunc();
                return;
            }
            nameSeen = true;
        }
    }
}

std::string OSXFileWatcher::watchedDirectory() const {
    std::lock_guard<std::mutex> lock(handover->mutex);
    return directory;
}

std::string OSXFileWatcher::watchedFileName() const {
    std::lock_guard<std::mutex> lock(handover->mutex);
    return fileName;
}
