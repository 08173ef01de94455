/*
 * Keeps the lines in a shared State of mutex, condition variable and vector. The callback holds
 * its own shared_ptr, so any thread can append under the mutex, and each append wakes all waiters.
 * The waits test their condition against every line collected so far, so a line that arrived
 * before the wait began still counts. clear empties the list for all later waits.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/NotificationTypes.h"

namespace testsupport {

// Collects the output lines a process manager hands to its log subscribers.
class OutputCollector {
public:
    OutputCollector() : state(std::make_shared<State>()) {}

    // Shares the collected lines, so it may outlive this object.
    ostrel::api::LogStreamingCallback callback() const {
        std::shared_ptr<State> shared = state;
        // The line is copied into a std::string inside the lock, so the caller's buffer is not
        // kept.
        return [shared](const char* line) {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->lines.push_back(line);
            // notify_all wakes every waiter, because different waits wait for different
            // conditions.
            shared->changed.notify_all();
        };
    }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Returns a copy taken under the lock, so the caller may read it while more lines arrive.
        return state->lines;
    }

    bool waitForCount(size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(state->mutex);
        // Counts lines since the last clear: with 2 lines held, waitForCount(3) waits for one
        // more. It returns false if the timeout passes first.
        return state->changed.wait_for(lock, timeout, [&] { return state->lines.size() >= count; });
    }

    bool waitForLine(const std::string& line,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return waitUntil([&](const std::string& seen) { return seen == line; }, timeout);
    }

    bool waitForLineEndingWith(const std::string& ending,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return waitUntil(
            [&](const std::string& seen) {
                // The size check comes first so the start position cannot wrap around; an empty
                // `ending` matches any line.
                return seen.size() >= ending.size() &&
                       seen.compare(seen.size() - ending.size(), ending.size(), ending) == 0;
            },
            timeout);
    }

    void clear() {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->lines.clear();
    }

private:
    template <class Match>
    bool waitUntil(Match match, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(state->mutex);
        // On each wakeup the predicate scans every stored line, not only the new one.
        return state->changed.wait_for(lock, timeout, [&] {
            for (const std::string& seen : state->lines) {
                if (match(seen)) return true;
            }
            return false;
        });
    }

    // Held by shared_ptr so callbacks handed out earlier keep it alive after the collector is
    // gone.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state;
};

}  // namespace testsupport
