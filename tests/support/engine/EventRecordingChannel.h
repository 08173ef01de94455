#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "api/ANotificationChannel.h"

namespace testsupport {

// A notification channel that records every state change and traffic count raised through it,
// in order and on the raiser's thread. `subscriber()` records the state-change deliveries of a
// real channel the same way; it shares the records, so it stays valid after this object is gone.
// Every operation may be called from any thread and takes the records' lock briefly; only the
// waits block (until what they wait for is there or the time ran out).
class EventRecordingChannel : public ostrel::api::ANotificationChannel {
public:
    struct Event {
        ostrel::api::ENotificationTypes kind;
        std::string detail;
        bool operator==(const Event& other) const {
            return kind == other.kind && detail == other.detail;
        }
        // How a failed expectation prints it.
        friend std::ostream& operator<<(std::ostream& out, const Event& event) {
            return out << "{" << int(event.kind) << ", \"" << event.detail << "\"}";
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
    std::vector<ostrel::api::ENotificationTypes> kinds() const;
    std::vector<std::string> details(ostrel::api::ENotificationTypes kind) const;
    // The detail of the first event of `kind`, empty when there is none.
    std::string detailOf(ostrel::api::ENotificationTypes kind) const;
    size_t count(ostrel::api::ENotificationTypes kind) const;
    // Waits until at least `count` events of `kind` have been recorded.
    bool waitFor(ostrel::api::ENotificationTypes kind, size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // The traffic counts raised, as (bytes in, bytes out).
    std::vector<std::pair<int, int>> traffic() const;
    // Waits until at least `count` traffic counts have been raised.
    bool waitForTraffic(size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Forgets the events and traffic counts recorded so far.
    void clear();

    // The remote queries put to the channel are recorded, in order, and answered by the handler
    // set last (Accept without one), on the asking thread.
    ostrel::api::RemoteAnswer askRemote(const ostrel::api::RemoteQuery& query) override;
    void setRemoteQueryHandler(const ostrel::api::RemoteQueryCallback& handler) override;
    // The queries so far, each as "host|port|protocol".
    std::vector<std::string> remoteQueries() const;

private:
    struct Records;
    std::shared_ptr<Records> records;
};

}  // namespace testsupport
