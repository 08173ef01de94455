/*
 * Records state-change notifications for tests, whether raised on this channel or delivered by a
 * real channel to the callback from subscriber. Both paths end in Records::add, which appends
 * under the mutex and wakes any waitFor. The records sit behind a shared_ptr that each callback
 * copies, so a callback registered elsewhere can keep firing after the channel is destroyed.
 * Queries copy out under the same lock.
 */
#include "EventRecordingChannel.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace testsupport {

struct EventRecordingChannel::Records {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;

    void add(ostrel::api::ENotificationTypes kind, const std::string& detail) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(Event{kind, detail});
        changed.notify_all();
    }
};

EventRecordingChannel::EventRecordingChannel() : records(std::make_shared<Records>()) {}

// Traffic statistics are dropped; only state changes are recorded.
void EventRecordingChannel::notifyTrafficStats(int, int) {}

void EventRecordingChannel::notifyStateChanges(ostrel::api::ENotificationTypes kind,
                                               std::string detail) {
    records->add(kind, detail);
}

void* EventRecordingChannel::subscribe(const ostrel::api::TrafficStatsCallback&) {
    throw std::logic_error("EventRecordingChannel takes no subscribers");
}

void* EventRecordingChannel::subscribe(const ostrel::api::StateChangesCallback&, bool) {
    throw std::logic_error("EventRecordingChannel takes no subscribers");
}

void EventRecordingChannel::unsubscribe(void*) {}

ostrel::api::StateChangesCallback EventRecordingChannel::subscriber() const {
    std::shared_ptr<Records> shared = records;
    // A null detail is recorded as an empty string, so std::string is never built from null.
    return [shared](ostrel::api::ENotificationTypes kind, const char* detail) {
        shared->add(kind, detail != nullptr ? detail : "");
    };
}

std::vector<EventRecordingChannel::Event> EventRecordingChannel::events() const {
    std::lock_guard<std::mutex> lock(records->mutex);
    return records->events;
}

std::vector<std::string> EventRecordingChannel::details(
    ostrel::api::ENotificationTypes kind) const {
    std::lock_guard<std::mutex> lock(records->mutex);
    std::vector<std::string> found;
    for (const Event& event : records->events) {
        if (event.kind == kind) found.push_back(event.detail);
    }
    return found;
}

size_t EventRecordingChannel::count(ostrel::api::ENotificationTypes kind) const {
    // Counts by building the full list of details for the kind.
    return details(kind).size();
}

bool EventRecordingChannel::waitFor(ostrel::api::ENotificationTypes kind, size_t count,
                                    std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(records->mutex);
    // Matches are counted again on each wake; with count 0 the predicate holds at once.
    return records->changed.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const Event& event : records->events) {
            n += event.kind == kind;
        }
        return n >= count;
    });
}

// Clearing wakes no one, and a later waitFor counts only events recorded after it.
void EventRecordingChannel::clear() {
    std::lock_guard<std::mutex> lock(records->mutex);
    records->events.clear();
}

}  // namespace testsupport
