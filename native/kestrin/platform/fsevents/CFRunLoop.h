#pragma once

// CFRunLoop: one loop per thread that waits for its scheduled sources (file-event streams) and
// runs their callbacks on that thread until it is stopped. On Linux a loop is a poll over the
// sources' descriptors and an eventfd through which any thread can stop it.

#include <memory>

#include "corefoundation/CFString.h"

namespace fse {

namespace detail {
class RunLoop;
}

// A handle that shares one thread's loop, as a retained reference would: a loop stays valid (and
// stoppable) after its thread has ended. Null by default. Handles may be copied and used on any
// thread.
class CFRunLoopRef {
public:
    CFRunLoopRef() = default;
    CFRunLoopRef(std::nullptr_t) {}
    explicit CFRunLoopRef(std::shared_ptr<detail::RunLoop> loop) : loop_(std::move(loop)) {}

    explicit operator bool() const { return loop_ != nullptr; }
    friend bool operator==(const CFRunLoopRef& a, std::nullptr_t) { return !a.loop_; }
    friend bool operator!=(const CFRunLoopRef& a, std::nullptr_t) { return a.loop_ != nullptr; }
    friend bool operator==(const CFRunLoopRef& a, const CFRunLoopRef& b) {
        return a.loop_ == b.loop_;
    }

    // The layer's own access to the loop.
    const std::shared_ptr<detail::RunLoop>& loop() const { return loop_; }

private:
    std::shared_ptr<detail::RunLoop> loop_;
};

// The one mode there is: every source is scheduled in it, whatever mode is named.
extern const cf::CFStringRef kCFRunLoopDefaultMode;

// The calling thread's loop, made on first use; the thread keeps it while it lives.
CFRunLoopRef CFRunLoopGetCurrent();

// Runs the calling thread's loop: waits for its sources and runs their callbacks on this thread.
// Returns when the loop is stopped, when no source is scheduled in it, or when waiting fails.
// Blocks. An exception thrown by a callback leaves through this call (the loop is then not
// running).
void CFRunLoopRun();

// Makes the loop's current run return (it wakes the loop's thread). Any thread; never blocks.
// A stop that comes while the loop is not running makes its next run return at once. Null: no-op.
void CFRunLoopStop(const CFRunLoopRef& loop);

}  // namespace fse
