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

    // The answer to OpenVPN's question about the server it is about to try, from the handler
    // set last; Accept when none is set or the handler throws. Calls the handler on the caller's
    // thread and blocks until it answers. This default knows no handler: it accepts.
    virtual RemoteAnswer askRemote(const RemoteQuery&) { return RemoteAnswer::accept(); }
    // Any thread; replaces the handler (an empty one: none).
    virtual void setRemoteQueryHandler(const RemoteQueryCallback&) {}
};

}  // namespace api
}  // namespace ostrel
