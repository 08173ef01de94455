#pragma once

// FSEvents: a stream of file-system events under a set of directories, delivered in batches to a
// callback on the run loop the stream is scheduled on. On Linux a stream is an inotify instance
// with one watch per directory. Events are reported per file (as with
// kFSEventStreamCreateFlagFileEvents, whether or not it is given): one entry per path and batch,
// its flags the union of what happened to that path, the batch delivered `latency` seconds after
// its first event. Paths are the directory's canonical path followed by "/" and the name.
//
// Differences from the system service, none of which the system's code depends on:
// - only the named directories themselves are watched, not their subdirectories;
// - kFSEventStreamCreateFlagIgnoreSelf has no inotify equivalent: it is accepted, and events
//   caused by this process are reported like any other;
// - a stream starts "since now" whatever `sinceWhen` says (there is no event history);
// - a file renamed into a watched directory is reported as renamed and modified, since inotify
//   cannot tell whether it replaced a file there; a truncation is reported as modified.
//
// Threading: create anywhere; schedule, start, stop, invalidate and release a stream on the thread
// that runs the loop it is scheduled on (its callback runs there too). No lock is taken.

#include <cstddef>
#include <cstdint>

#include "corefoundation/CFArray.h"
#include "corefoundation/CFString.h"
#include "fsevents/CFRunLoop.h"

namespace fse {

using FSEventStreamEventId = std::uint64_t;
using FSEventStreamEventFlags = std::uint32_t;
using FSEventStreamCreateFlags = std::uint32_t;
using CFTimeInterval = double;

inline constexpr FSEventStreamEventId kFSEventStreamEventIdSinceNow = 0xFFFFFFFFFFFFFFFFULL;

inline constexpr FSEventStreamCreateFlags kFSEventStreamCreateFlagNone = 0x00;
inline constexpr FSEventStreamCreateFlags kFSEventStreamCreateFlagIgnoreSelf = 0x08;
inline constexpr FSEventStreamCreateFlags kFSEventStreamCreateFlagFileEvents = 0x10;

inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagNone = 0x0;
// Events were lost (the kernel's queue overflowed): the directory must be read again.
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagMustScanSubDirs = 0x1;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemCreated = 0x100;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemRemoved = 0x200;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemInodeMetaMod = 0x400;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemRenamed = 0x800;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemModified = 0x1000;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemIsFile = 0x10000;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemIsDir = 0x20000;

class FSEventStream;
using FSEventStreamRef = FSEventStream*;
using ConstFSEventStreamRef = const FSEventStream*;

// `info` is handed to the callback; `retain` (when set) is called on it at creation and
// `release` at the stream's release. `copyDescription` is never called.
struct FSEventStreamContext {
    cf::CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    cf::CFStringRef (*copyDescription)(const void* info);
};

// One batch: `eventPaths` is an array of `numEvents` zero-terminated texts (char**), valid only
// during the call, as are the flags and ids.
using FSEventStreamCallback = void (*)(ConstFSEventStreamRef streamRef, void* clientCallBackInfo,
                                       std::size_t numEvents, void* eventPaths,
                                       const FSEventStreamEventFlags eventFlags[],
                                       const FSEventStreamEventId eventIds[]);

// A stream over the directories named by the strings of `pathsToWatch`. Null when the callback
// is null, the array is empty or holds something other than a string. `context` is copied.
FSEventStreamRef FSEventStreamCreate(cf::CFAllocatorRef allocator, FSEventStreamCallback callback,
                                     const FSEventStreamContext* context,
                                     const cf::CFArrayRef& pathsToWatch,
                                     FSEventStreamEventId sinceWhen, CFTimeInterval latency,
                                     FSEventStreamCreateFlags flags);

// Makes `runLoop` wait for the stream (in its one mode, whatever `runLoopMode` names).
void FSEventStreamScheduleWithRunLoop(FSEventStreamRef stream, const CFRunLoopRef& runLoop,
                                      const cf::CFStringRef& runLoopMode);

// Starts watching. False when the stream is null, not scheduled, already started, or a
// directory cannot be watched (then nothing is).
cf::Boolean FSEventStreamStart(FSEventStreamRef stream);

// Stops watching; events not yet delivered are dropped and the callback is not called again
// until the stream is started anew.
void FSEventStreamStop(FSEventStreamRef stream);

// Stops the stream and takes it off its run loop for good.
void FSEventStreamInvalidate(FSEventStreamRef stream);

// Frees the stream (invalidating it first if needed). The handle is dangling afterwards.
void FSEventStreamRelease(FSEventStreamRef stream);

}  // namespace fse
