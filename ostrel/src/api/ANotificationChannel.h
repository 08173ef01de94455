#pragma once

#include <string>

#include "api/NotificationTypes.h"

namespace ostrel {
namespace api {

// Fans engine events out to subscribers, each event on a thread of its own.
class ANotificationChannel {
public:
    virtual ~ANotificationChannel() {}

    // May be called from any thread; returns at once, subscribers run on a new thread.
    virtual void notifyTrafficStats(int bytesIn, int bytesOut) = 0;
    // May be called from any thread; the detail is copied before this returns.
    virtual void notifyStateChanges(ENotificationTypes type, std::string detail) = 0;

    // Both subscribe forms may be called from any thread, also during deliveries.
    // The returned handle is never null.
    virtual void* subscribe(const TrafficStatsCallback& callback) = 0;
    virtual void* subscribe(const StateChangesCallback& callback, bool atFront) = 0;
    // A null handle is ignored.
    virtual void unsubscribe(void* handle) = 0;
    // Returns once every event raised before the call is being (or has been) handed to the
    // subscribers; does not wait for them to finish. Any thread, also a delivery's.
    virtual void awaitRaised() {}
};

}  // namespace api
}  // namespace ostrel
