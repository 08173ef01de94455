/*
 * Records what the engine reports through its notification channel: state events, traffic samples
 * and remote queries. All of it sits in one shared Records under a single mutex. Every change
 * wakes its condition variable, so waitFor() and waitForTraffic() re-check their counts as soon as
 * anything lands. subscriber() returns a callback that feeds the same records. The subscribe()
 * overloads throw instead of taking callers.
 */
#include "EventRecordingChannel.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace testsupport {

// Held through a shared_ptr so callbacks made by subscriber() keep the records alive, and still
// record, after the channel itself is destroyed.
struct EventRecordingChannel::Records {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
    std::vector<std::pair<int, int>> traffic;
    std::vector<std::string> remoteQueries;
    ostrel::api::RemoteQueryCallback remoteHandler;

    void add(ostrel::api::ENotificationTypes kind, const std::string& detail) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(Event{kind, detail});
        changed.notify_all();
    }
};

EventRecordingChannel::EventRecordingChannel() : records(std::make_shared<Records>()) {}

ostrel::api::RemoteAnswer EventRecordingChannel::askRemote(const ostrel::api::RemoteQuery& query) {
    ostrel::api::RemoteQueryCallback handler;
    {
        std::lock_guard<std::mutex> lock(records->mutex);
        records->remoteQueries.push_back(query.host + "|" + query.port + "|" + query.protocol);
        records->changed.notify_all();
        // The handler is copied under the lock and called after it is released. This lets a
        // handler call back into this channel without deadlocking on the non-recursive mutex.
        handler = records->remoteHandler;
    }
    // When no handler is set, every query is accepted.
    return handler ? handler(query) : ostrel::api::RemoteAnswer::accept();
}

void EventRecordingChannel::setRemoteQueryHandler(const ostrel::api::RemoteQueryCallback& handler) {
    std::lock_guard<std::mutex> lock(records->mutex);
    records->remoteHandler = handler;
}

std::vector<std::string> EventRecordingChannel::remoteQueries() const {
    std::lock_guard<std::mutex> lock(records->mutex);
    return records->remoteQueries;
}

void EventRecordingChannel::notifyTrafficStats(int bytesIn, int bytesOut) {
    std::lock_guard<std::mutex> lock(records->mutex);
    records->traffic.emplace_back(bytesIn, bytesOut);
    records->changed.notify_all();
}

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

// Nothing to undo, since neither subscribe() overload returns a handle.
void EventRecordingChannel::unsubscribe(void*) {}

ostrel::api::StateChangesCallback EventRecordingChannel::subscriber() const {
    std::shared_ptr<Records> shared = records;
    return [shared](ostrel::api::ENotificationTypes kind, const char* detail) {
        // A null detail is stored as an empty string.
        shared->add(kind, detail != nullptr ? detail : "");
    };
}

std::vector<EventRecordingChannel::Event> EventRecordingChannel::events() const {
    std::lock_guard<std::mutex> lock(records->mutex);
    return records->events;
}

std::vector<ostrel::api::ENotificationTypes> EventRecordingChannel::kinds() const {
    std::vector<ostrel::api::ENotificationTypes> found;
    for (const Event& event : events()) {
        found.push_back(event.kind);
    }
    return found;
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

std::string EventRecordingChannel::detailOf(ostrel::api::ENotificationTypes kind) const {
    const std::vector<std::string> found = details(kind);
    // An empty result means either no event of that kind or a first event whose detail was empty.
    return found.empty() ? std::string() : found.front();
}

size_t EventRecordingChannel::count(ostrel::api::ENotificationTypes kind) const {
    return details(kind).size();
}

bool EventRecordingChannel::waitFor(ostrel::api::ENotificationTypes kind, size_t count,
                                    std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(records->mutex);
    // The predicate counts every event of `kind` since construction or the last clear(), not since
    // the call. It returns false if `count` is not reached before `timeout`.
    return records->changed.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const Event& event : records->events) {
            n += event.kind == kind;
        }
        return n >= count;
    });
}

std::vector<std::pair<int, int>> EventRecordingChannel::traffic() const {
    std::lock_guard<std::mutex> lock(records->mutex);
    return records->traffic;
}

bool EventRecordingChannel::waitForTraffic(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(records->mutex);
    return records->changed.wait_for(lock, timeout,
                                     [&] { return records->traffic.size() >= count; });
}

// Remote queries and the remote handler survive this; only events and traffic are emptied.
void EventRecordingChannel::clear() {
    std::lock_guard<std::mutex> lock(records->mutex);
    records->events.clear();
    records->traffic.clear();
}

}  // namespace testsupport
