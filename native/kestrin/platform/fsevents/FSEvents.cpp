/*
 * Implements the stream functions on top of inotify. Each FSEventStream handle shares one
 * EventStream with the run loop it is scheduled on, and the stream keeps only a weak reference
 * back to that loop. The order of calls is create, schedule, start: start fails until the stream
 * has been scheduled. While started, the loop calls perform, which reads kernel events into a
 * batch with one entry per path and hands the whole batch to the callback once the latency after
 * its first event has passed. Stop drops the watches and any pending batch; invalidate also takes
 * the stream off its loop; release invalidates, releases the context's info and deletes the
 * handle.
 */
#include "fsevents/FSEvents.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fsevents/RunLoopSource.h"

namespace fse {

namespace {

// Only entries of each named directory are reported, because every directory gets one watch and no
// watch is added for its subdirectories.
constexpr std::uint32_t kWatchMask =
    IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// Ids grow across every stream of the process, as the system's event ids do.
std::atomic<FSEventStreamEventId> lastEventId{0};

// When realpath fails, the path is returned as given, so the watch is still attempted on it and
// inotify_add_watch decides the outcome.
std::string canonical(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// Keeps the separator single: "/tmp" with "a" gives "/tmp/a", and "/" with "a" gives "/a" rather
// than "//a".
std::string join(const std::string& directory, const char* name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

// Returns 0 when none of the mapped bits is set, and IsFile or IsDir is added only to a nonzero
// result. An event such as IN_IGNORED is therefore dropped by readEvents. IN_CREATE with IN_ISDIR
// gives ItemCreated and ItemIsDir.
FSEventStreamEventFlags flagsOf(std::uint32_t mask) {
    FSEventStreamEventFlags flags = 0;
    if (mask & IN_CREATE) flags |= kFSEventStreamEventFlagItemCreated;
    if (mask & IN_DELETE) flags |= kFSEventStreamEventFlagItemRemoved;
    if (mask & IN_MODIFY) flags |= kFSEventStreamEventFlagItemModified;
    if (mask & IN_ATTRIB) flags |= kFSEventStreamEventFlagItemInodeMetaMod;
    if (mask & IN_MOVED_FROM) flags |= kFSEventStreamEventFlagItemRenamed;
    // Renamed into place: the name now holds other content.
    if (mask & IN_MOVED_TO) {
        flags |= kFSEventStreamEventFlagItemRenamed | kFSEventStreamEventFlagItemModified;
    }
    if (flags == 0) return 0;
    return flags | ((mask & IN_ISDIR) ? kFSEventStreamEventFlagItemIsDir
                                      : kFSEventStreamEventFlagItemIsFile);
}

}  // namespace

namespace detail {

// The stream proper; the run loop shares it while it is scheduled, so a callback that releases
// the stream does not pull it from under the loop.
class EventStream : public RunLoopSource {
public:
    // The latency arrives in seconds and is kept in clock ticks; 0.5 becomes 500 ms. A negative
    // latency is clamped to 0, which makes every batch due as soon as the loop checks.
    EventStream(FSEventStreamRef handle, FSEventStreamCallback callback,
                const FSEventStreamContext& context, std::vector<std::string> paths,
                CFTimeInterval latency)
        : handle(handle),
          callback(callback),
          context(context),
          paths(std::move(paths)),
          latency(std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(latency > 0 ? latency : 0))) {}
    ~EventStream() override { closeWatches(); }

    int descriptor() const override { return fd; }
    std::optional<Clock::time_point> deadline() const override { return due; }

    // Reading comes first so that events already queued join the pending batch before the deadline
    // is tested. The loop also calls this with readable false when only the deadline has passed.
    void perform(bool readable) override {
        if (readable) readEvents();
        if (due && *due <= Clock::now()) deliver();
    }

    // Does nothing after invalidation or with a null loop. The loop holds the shared pointer and
    // the stream holds a weak one, so neither keeps the other alive.
    void schedule(const std::shared_ptr<EventStream>& self, const CFRunLoopRef& runLoop) {
        if (invalidated || !runLoop) return;
        runLoop.loop()->add(self);
        loop = runLoop.loop();
    }

    // Returns false when the stream is already started, invalidated, never scheduled, or its loop
    // has ended. If any single watch fails, the instance is closed and roots is cleared, so
    // nothing is watched.
    bool start() {
        if (fd >= 0 || invalidated || loop.expired()) return false;
        fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) return false;
        for (const std::string& path : paths) {
            const std::string root = canonical(path);
            const int wd = ::inotify_add_watch(fd, root.c_str(), kWatchMask);
            if (wd < 0) {
                closeWatches();
                return false;
            }
            // inotify gives the same watch descriptor for two paths that resolve to one directory,
            // so that directory appears once in roots.
            roots[wd] = root;
        }
        return true;
    }

    // The stream stays on its loop, so start can be called again. Clearing due removes its
    // deadline from the loop's wait.
    void stop() {
        closeWatches();
        batch.clear();
        positions.clear();
        due.reset();
    }

    // Resetting loop and setting invalidated make any later schedule or start fail.
    void invalidate() {
        stop();
        if (auto scheduled = loop.lock()) scheduled->remove(this);
        loop.reset();
        invalidated = true;
    }

    // Pairs with the retain done at creation; only FSEventStreamRelease calls it.
    void releaseInfo() {
        if (context.release != nullptr) context.release(context.info);
    }

private:
    struct Entry {
        std::string path;
        FSEventStreamEventFlags flags;
        FSEventStreamEventId id;
    };

    void closeWatches() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        roots.clear();
    }

    // positions maps each path to its index in batch, so repeated events on one path merge their
    // flags. Only the first entry sets due, so later events do not postpone delivery. With a
    // latency of 1 s and events on a.txt at 0 s and 0.8 s, one entry is delivered at 1 s.
    void add(const std::string& path, FSEventStreamEventFlags flags) {
        const auto found = positions.find(path);
        if (found != positions.end()) {
            // The entry keeps the id of its first event, so ids grow along the batch.
            batch[found->second].flags |= flags;
            return;
        }
        positions.emplace(path, batch.size());
        batch.push_back({path, flags, ++lastEventId});
        if (!due) due = Clock::now() + latency;
    }

    // The descriptor is nonblocking, so reads continue until the queue is drained. Each record is
    // a header plus len name bytes, and offset moves past the record before it is inspected. On
    // overflow it is unknown which directories changed, so every root is marked for rescanning. A
    // record whose len is 0 concerns the watched directory itself.
    void readEvents() {
        alignas(inotify_event) char buffer[16 * 1024];
        for (;;) {
            const ssize_t length = ::read(fd, buffer, sizeof buffer);
            if (length <= 0) return;  // drained (EAGAIN), or the descriptor failed
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    for (const auto& [wd, root] : roots) {
                        add(root, kFSEventStreamEventFlagMustScanSubDirs);
                    }
                    continue;
                }
                const auto root = roots.find(event->wd);
                const FSEventStreamEventFlags flags = flagsOf(event->mask);
                if (root == roots.end() || flags == 0) continue;
                add(event->len > 0 ? join(root->second, event->name) : root->second, flags);
            }
        }
    }

    // The batch is moved out and the state is reset before the callback runs, so events read
    // afterwards start a new batch. The text pointers borrow from delivered, which lives until the
    // call returns.
    void deliver() {
        const std::vector<Entry> delivered = std::move(batch);
        batch.clear();
        positions.clear();
        due.reset();
        std::vector<const char*> texts;
        std::vector<FSEventStreamEventFlags> flags;
        std::vector<FSEventStreamEventId> ids;
        for (const Entry& entry : delivered) {
            texts.push_back(entry.path.c_str());
            flags.push_back(entry.flags);
            ids.push_back(entry.id);
        }
        callback(handle, context.info, delivered.size(), static_cast<void*>(texts.data()),
                 flags.data(), ids.data());
    }

    const FSEventStreamRef handle;
    const FSEventStreamCallback callback;
    const FSEventStreamContext context;
    const std::vector<std::string> paths;
    const Clock::duration latency;

    std::weak_ptr<RunLoop> loop;
    bool invalidated = false;
    int fd = -1;
    // Watch descriptor to canonical directory path; used to turn each record back into a full
    // path.
    std::map<int, std::string> roots;
    std::vector<Entry> batch;
    std::map<std::string, std::size_t> positions;
    // The delivery time of the pending batch; empty while no batch is pending.
    std::optional<Clock::time_point> due;
};

}  // namespace detail

// The public handle. Its only member shares the core, so deleting the handle drops one reference.
class FSEventStream {
public:
    std::shared_ptr<detail::EventStream> core;
};

// Every element must be a string before anything is allocated or retained. The allocator,
// sinceWhen and creation flags are ignored. The handle keeps the info value that retain returns,
// not the one passed in.
FSEventStreamRef FSEventStreamCreate(cf::CFAllocatorRef, FSEventStreamCallback callback,
                                     const FSEventStreamContext* context,
                                     const cf::CFArrayRef& pathsToWatch, FSEventStreamEventId,
                                     CFTimeInterval latency, FSEventStreamCreateFlags) {
    const cf::CFIndex count = cf::CFArrayGetCount(pathsToWatch);
    if (callback == nullptr || count == 0) return nullptr;
    std::vector<std::string> paths;
    for (cf::CFIndex i = 0; i < count; ++i) {
        const cf::CFStringRef path(cf::CFArrayGetValueAtIndex(pathsToWatch, i));
        if (!path) return nullptr;
        paths.push_back(path.utf8());
    }
    FSEventStreamContext copied = context != nullptr ? *context : FSEventStreamContext{};
    if (copied.retain != nullptr) copied.info = const_cast<void*>(copied.retain(copied.info));
    auto* stream = new FSEventStream();
    stream->core =
        std::make_shared<detail::EventStream>(stream, callback, copied, std::move(paths), latency);
    return stream;
}

void FSEventStreamScheduleWithRunLoop(FSEventStreamRef stream, const CFRunLoopRef& runLoop,
                                      const cf::CFStringRef&) {
    if (stream != nullptr) stream->core->schedule(stream->core, runLoop);
}

cf::Boolean FSEventStreamStart(FSEventStreamRef stream) {
    return stream != nullptr && stream->core->start();
}

void FSEventStreamStop(FSEventStreamRef stream) {
    if (stream != nullptr) stream->core->stop();
}

void FSEventStreamInvalidate(FSEventStreamRef stream) {
    if (stream != nullptr) stream->core->invalidate();
}

// Invalidation comes first so the watches are closed and the loop lets go of the stream before the
// info is released.
void FSEventStreamRelease(FSEventStreamRef stream) {
    if (stream == nullptr) return;
    stream->core->invalidate();
    stream->core->releaseInfo();
    delete stream;
}

}  // namespace fse
