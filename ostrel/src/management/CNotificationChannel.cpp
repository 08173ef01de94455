/*
 * Fans notifications out to subscribers off the notifying thread. notifyTrafficStats and
 * notifyStateChanges wrap the event in a closure holding a shared copy of its signal and pass it
 * to startDelivery. startDelivery charges the event to a per-kind in-flight budget and to the
 * shared unstarted tally, then detaches a thread. awaitRaised waits on that tally, so every event
 * notified before the call has begun its delivery when it returns. Subscriptions are signals2
 * connections kept in a list whose element addresses serve as handles.
 */
#include "management/CNotificationChannel.h"

#include <system_error>
#include <thread>
#include <typeinfo>

#include "api/ALogger.h"

namespace ostrel {
namespace management {

const int CNotificationChannel::cMaxDeliveries;

CNotificationChannel::CNotificationChannel()
    : trafficSignal(new TrafficSignal()),
      stateSignal(new StateSignal()),
      trafficInFlight(std::make_shared<std::atomic<int>>(0)),
      stateInFlight(std::make_shared<std::atomic<int>>(0)),
      unstarted(std::make_shared<Unstarted>()),
      category(typeid(CNotificationChannel).name()) {}

// Running deliveries hold the signals through shared pointers, so the signals outlive the channel.
// Removing every slot here is what keeps those deliveries from calling anyone.
CNotificationChannel::~CNotificationChannel() {
    stateSignal->disconnect_all_slots();
    trafficSignal->disconnect_all_slots();
}

void CNotificationChannel::startDelivery(const std::shared_ptr<std::atomic<int>>& inFlight,
                                         std::function<void()> deliver, const std::string& event) {
    std::string failure;
    // fetch_add returns the old count. With 128 deliveries running, the next event reads 128 and
    // is refused. The increment is undone below on both failure paths.
    if (inFlight->fetch_add(1) >= cMaxDeliveries) {
        failure = std::to_string(cMaxDeliveries) + " deliveries of its kind are in flight";
    } else {
        std::shared_ptr<Unstarted> waiting = unstarted;
        {
            // Counted before the thread exists, so an awaitRaised right after the notify already
            // sees it pending.
            std::lock_guard<std::mutex> lock(waiting->mutex);
            ++waiting->count;
        }
        // Called exactly once per event, by the thread or by the catch path. The shared copy keeps
        // Unstarted alive if the channel is destroyed first.
        const auto begin = [waiting] {
            std::lock_guard<std::mutex> lock(waiting->mutex);
            if (--waiting->count == 0) {
                waiting->begun.notify_all();
            }
        };
        try {
            std::shared_ptr<std::atomic<int>> counted = inFlight;
            std::thread([counted, deliver, begin]() {
                // Done's destructor returns the budget slot when the thread's body ends, even if
                // deliver throws.
                struct Done {
                    std::atomic<int>& count;
                    ~Done() { --count; }
                } done{*counted};
                begin();
                deliver();
            }).detach();
            return;
        } catch (const std::exception& e) {
            // The thread never ran, so its begin is done here; otherwise awaitRaised would wait
            // forever.
            begin();
            failure = std::string("no thread can be started: ") + e.what();
        }
    }
    --*inFlight;
    // The log call is guarded so a failing logger cannot break the notify operations' no-exception
    // rule.
    try {
        api::ALogger::instance()->error(category,
                                        "The notification was dropped (" + failure + "): " + event);
    } catch (...) {
    }
}

api::RemoteAnswer CNotificationChannel::askRemote(const api::RemoteQuery& query) {
    api::RemoteQueryCallback handler;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Copied under the lock and called without it, so the handler may itself call
        // setRemoteQueryHandler without deadlocking.
        handler = remoteHandler;
    }
    // No handler, or a handler that throws, means accept: every path returns an answer.
    if (!handler) {
        return api::RemoteAnswer::accept();
    }
    try {
        return handler(query);
    } catch (const std::exception& e) {
        api::ALogger::instance()->error(
            category, std::string("The remote query's handler failed, accepting: ") + e.what());
    } catch (...) {
        api::ALogger::instance()->error(category, "The remote query's handler failed, accepting");
    }
    return api::RemoteAnswer::accept();
}

void CNotificationChannel::setRemoteQueryHandler(const api::RemoteQueryCallback& handler) {
    std::lock_guard<std::mutex> lock(mutex);
    remoteHandler = handler;
}

void CNotificationChannel::awaitRaised() {
    std::unique_lock<std::mutex> lock(unstarted->mutex);
    // Waits for the tally across both kinds. Events notified during the wait also keep it waiting.
    unstarted->begun.wait(lock, [this] { return unstarted->count == 0; });
}

void CNotificationChannel::notifyTrafficStats(int bytesIn, int bytesOut) {
    // A shared copy taken into the closure, so the delivery keeps the signal alive after the
    // channel goes.
    boost::shared_ptr<TrafficSignal> signal = trafficSignal;
    startDelivery(
        trafficInFlight, [signal, bytesIn, bytesOut]() { (*signal)(bytesIn, bytesOut); },
        "traffic " + std::to_string(bytesIn) + "," + std::to_string(bytesOut));
}

void CNotificationChannel::notifyStateChanges(api::ENotificationTypes type, std::string detail) {
    boost::shared_ptr<StateSignal> signal = stateSignal;
    // The log text is built before detail is moved out below.
    const std::string event = "state " + std::to_string(static_cast<int>(type)) + " " + detail;
    // One heap copy shared by all copies of the closure; its c_str stays valid for the whole emit.
    auto text = std::make_shared<const std::string>(std::move(detail));
    startDelivery(
        stateInFlight, [signal, type, text]() { (*signal)(type, text->c_str()); }, event);
}

template <class Signal, class Callback>
void* CNotificationChannel::connect(Signal& signal, const Callback& callback, bool atFront) {
    typename Signal::slot_type slot(callback);
    boost::signals2::connection connection =
        signal.connect(slot, atFront ? boost::signals2::at_front : boost::signals2::at_back);
    // The signal is connected outside mutex; only the list needs it. The address returned stays
    // valid until unsubscribe erases the element, since list elements never move.
    std::lock_guard<std::mutex> lock(mutex);
    connections.push_back(connection);
    return &connections.back();
}

void* CNotificationChannel::subscribe(const api::TrafficStatsCallback& callback) {
    return connect(*trafficSignal, callback, false);
}

void* CNotificationChannel::subscribe(const api::StateChangesCallback& callback, bool atFront) {
    return connect(*stateSignal, callback, atFront);
}

void CNotificationChannel::unsubscribe(void* handle) {
    if (handle == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // A handle not found, because it was already removed or never issued here, is ignored.
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (&*it == handle) {
            it->disconnect();
            connections.erase(it);
            return;
        }
    }
}

}  // namespace management
}  // namespace ostrel
