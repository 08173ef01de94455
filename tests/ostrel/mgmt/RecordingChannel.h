#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/ANotificationChannel.h"

namespace mgmttest {

// A notification channel that records every event synchronously, in the order raised.
class RecordingChannel : public ostrel::api::ANotificationChannel {
public:
    typedef std::pair<ostrel::api::ENotificationTypes, std::string> Event;

    void notifyTrafficStats(int bytesIn, int bytesOut) override;
    void notifyStateChanges(ostrel::api::ENotificationTypes type, std::string detail) override;
    void* subscribe(const ostrel::api::TrafficStatsCallback&) override { return this; }
    void* subscribe(const ostrel::api::StateChangesCallback&, bool) override { return this; }
    void unsubscribe(void*) override {}

    std::vector<Event> events() const;
    std::vector<ostrel::api::ENotificationTypes> kinds() const;
    std::vector<std::pair<int, int>> traffic() const;
    // Waits until an event of the kind has been raised; false when the time ran out.
    bool waitFor(ostrel::api::ENotificationTypes type, int timeoutMs) const;
    // Waits until `count` traffic events have been raised.
    bool waitForTraffic(size_t count, int timeoutMs) const;
    // The detail of the first event of the kind, empty when there is none.
    std::string detailOf(ostrel::api::ENotificationTypes type) const;
    void clear();

private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Event> recordedEvents;
    std::vector<std::pair<int, int>> recordedTraffic;
};

}  // namespace mgmttest
