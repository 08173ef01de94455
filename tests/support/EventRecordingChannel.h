#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/ANotificationChannel.h"

namespace testsupport {

// A notification channel that records every state change raised through it, in order and on
// the raiser's thread. `subscriber()` records the deliveries of a real channel the same way;
// it shares the records, so it stays valid after this object is gone.
class EventRecordingChannel : public ostrel::api::ANotificationChannel {
public:
    struct Event {
        ostrel::api::ENotificationTypes kind;
        std::string detail;
        bool operator==(const Event& other) const {
            return kind == other.kind && detail == other.detail;
        }
    };

    EventRecordingChannel();

    void notifyTrafficStats(int bytesIn, int bytesOut) override;
    void notifyStateChanges(ostrel::api::ENotificationTypes kind, std::string detail) override;
    // Subscriptions are not what this fake is for: they throw std::logic_error.
    void* subscribe(const ostrel::api::TrafficStatsCallback& callback) override;
    void* subscribe(const ostrel::api::StateChangesCallback& callback, bool atFront) override;
    void unsubscribe(void* handle) override;

    ostrel::api::StateChangesCallback subscriber() const;

    std::vector<Event> events() const;
    std::vector<std::string> details(ostrel::api::ENotificationTypes kind) const;
    size_t count(ostrel::api::ENotificationTypes kind) const;
    // Waits until at least `count` events of `kind` have been recorded.
    bool waitFor(ostrel::api::ENotificationTypes kind, size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear();

private:
    struct Records;
    std::shared_ptr<Records> records;
};

}  // namespace testsupport
