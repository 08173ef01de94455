/*
 * Records traffic counts and state-change events under one mutex, and wakes every waiter on the
 * condition variable after each record so that waitFor and waitForTraffic can block until another
 * thread reports something. Readers get copies of the vectors, so a test can inspect them while
 * more events arrive. kinds and detailOf build on events(), so they hold the lock only while
 * copying.
 */
#include "RecordingChannel.h"

#include <algorithm>
#include <chrono>

namespace mgmttest {

void RecordingChannel::notifyTrafficStats(int bytesIn, int bytesOut) {
    std::lock_guard<std::mutex> lock(mutex);
    recordedTraffic.emplace_back(bytesIn, bytesOut);
    // Notifying while still holding the lock means a waiter that wakes sees the new element at
    // once when it re-checks its predicate.
    changed.notify_all();
}

void RecordingChannel::notifyStateChanges(ostrel::api::ENotificationTypes type,
                                          std::string detail) {
    std::lock_guard<std::mutex> lock(mutex);
    recordedEvents.emplace_back(type, detail);
    changed.notify_all();
}

std::vector<RecordingChannel::Event> RecordingChannel::events() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recordedEvents;
}

std::vector<ostrel::api::ENotificationTypes> RecordingChannel::kinds() const {
    std::vector<ostrel::api::ENotificationTypes> result;
    // events() returns a copy taken under the lock, so this loop runs unlocked; locking mutex here
    // as well would deadlock, because std::mutex is not recursive.
    for (const Event& event : events()) {
        result.push_back(event.first);
    }
    return result;
}

std::vector<std::pair<int, int>> RecordingChannel::traffic() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recordedTraffic;
}

bool RecordingChannel::waitFor(ostrel::api::ENotificationTypes type, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked before any wait and scans all events since the last clear, so an
    // event raised before this call returns true at once.
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return std::any_of(recordedEvents.begin(), recordedEvents.end(),
                           [&](const Event& event) { return event.first == type; });
    });
}

bool RecordingChannel::waitForTraffic(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex);
    // The count is cumulative: after two traffic reports, waitForTraffic(1, ...) returns true
    // without waiting.
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return recordedTraffic.size() >= count; });
}

std::string RecordingChannel::detailOf(ostrel::api::ENotificationTypes type) const {
    for (const Event& event : events()) {
        if (event.first == type) {
            return event.second;
        }
    }
    return std::string();
}

// Clearing does not notify, so a waiter keeps waiting for events that arrive after the clear.
void RecordingChannel::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    recordedEvents.clear();
    recordedTraffic.clear();
}

}  // namespace mgmttest
