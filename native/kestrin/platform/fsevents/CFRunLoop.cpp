/*
 * Runs a per-thread poll loop over registered sources, woken by an eventfd that stop writes to.
 * Each pass copies the source list under the mutex, then polls the wake descriptor and every
 * source's descriptor with a timeout set to the earliest deadline. It calls perform on each source
 * that became readable or whose deadline passed. The lock is not held across poll or perform, so
 * callbacks may add, remove or stop; the loop rechecks before each callback. run returns on stop,
 * when no sources remain, or when poll fails.
 */
#include "fsevents/CFRunLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "fsevents/RunLoopSource.h"

namespace fse {

const cf::CFStringRef kCFRunLoopDefaultMode = cf::CFSTR("kCFRunLoopDefaultMode");

namespace detail {

// Non-blocking, so reads of a zero counter return at once and writes to a full counter fail
// instead of waiting.
RunLoop::RunLoop() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

RunLoop::~RunLoop() { ::close(wakeFd); }

void RunLoop::add(const std::shared_ptr<RunLoopSource>& source) {
    std::lock_guard<std::mutex> lock(mutex);
    // Adding the same source twice keeps a single entry, so it is performed once per pass.
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) {
        sources.push_back(source);
    }
}

void RunLoop::remove(const RunLoopSource* source) {
    std::lock_guard<std::mutex> lock(mutex);
    sources.erase(std::remove_if(sources.begin(), sources.end(),
                                 [source](const auto& entry) { return entry.get() == source; }),
                  sources.end());
}

void RunLoop::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The flag is set under the lock before the wake, so the woken loop sees it at its next
        // check.
        stopRequested = true;
    }
    const std::uint64_t one = 1;
    // A full counter already wakes the loop, so a failed write loses nothing.
    [[maybe_unused]] ssize_t written = ::write(wakeFd, &one, sizeof one);
}

void RunLoop::run() {
    for (;;) {
        std::vector<std::shared_ptr<RunLoopSource>> current;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopRequested) {
                // The request is consumed, so a later run starts fresh. A stop made while no run
                // was active ends the next run at once.
                stopRequested = false;
                return;
            }
            // With no sources, the loop returns rather than wait on the wake descriptor alone.
            if (sources.empty()) {
                return;
            }
            current = sources;
        }

        std::vector<pollfd> waits{{wakeFd, POLLIN, 0}};
        std::optional<Clock::time_point> next;
        for (const auto& source : current) {
            waits.push_back({source->descriptor(), POLLIN, 0});  // poll skips a negative fd
            const auto due = source->deadline();
            if (due && (!next || *due < *next)) next = due;
        }
        int timeout = -1;
        if (next) {
            // Rounding up keeps poll from waking just before the deadline and spinning; an overdue
            // deadline gives 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
            timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
        }
        if (::poll(waits.data(), waits.size(), timeout) < 0) {
            // A signal restarts the pass; any other poll error ends run.
            if (errno == EINTR) continue;
            return;
        }
        if (waits[0].revents & POLLIN) {
            std::uint64_t count;
            // Reading resets the eventfd counter, so the same wake is not seen again on the next
            // pass.
            [[maybe_unused]] ssize_t drained = ::read(wakeFd, &count, sizeof count);
        }
        const auto now = Clock::now();
        for (std::size_t i = 0; i < current.size(); ++i) {
            {
                // A callback may have stopped the loop or removed a later source.
                std::lock_guard<std::mutex> lock(mutex);
                if (stopRequested) break;
                if (std::find(sources.begin(), sources.end(), current[i]) == sources.end()) {
                    continue;
                }
            }
            // Index i + 1, because waits[0] is the wake descriptor.
            const bool readable = (waits[i + 1].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            const auto due = current[i]->deadline();
            if (readable || (due && *due <= now)) {
                // perform runs without the lock; the shared_ptr in current keeps the source alive
                // even if a callback removes it.
                current[i]->perform(readable);
            }
        }
    }
}

}  // namespace detail

CFRunLoopRef CFRunLoopGetCurrent() {
    // One loop per thread, created on first use and kept for the thread's lifetime.
    thread_local const std::shared_ptr<detail::RunLoop> loop = std::make_shared<detail::RunLoop>();
    return CFRunLoopRef(loop);
}

void CFRunLoopRun() {
    const CFRunLoopRef current = CFRunLoopGetCurrent();
    current.loop()->run();
}

void CFRunLoopStop(const CFRunLoopRef& loop) {
    if (loop) loop.loop()->stop();
}

}  // namespace fse
