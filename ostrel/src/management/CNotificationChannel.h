#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "api/ANotificationChannel.h"

namespace ostrel {
namespace management {

// Calls every subscriber of one delivery; one that throws does not keep the others from it.
struct CatchingCombiner {
    typedef void result_type;
    template <typename InputIterator>
    void operator()(InputIterator first, InputIterator last) const {
        for (; first != last; ++first) {
            try {
                *first;
            } catch (...) {
            }
        }
    }
};

// Delivers each event on a detached thread of its own. Each delivery thread holds a shared
// reference to the signal it emits, so the channel may be destroyed while deliveries run.
// At most cMaxDeliveries traffic deliveries and as many state deliveries run at once (two
// budgets, so that slow traffic subscribers cannot crowd out a state change); an event beyond
// its budget, or one whose thread cannot be started, is dropped with an error log line. No
// exception leaves the notify operations.
class CNotificationChannel : public api::ANotificationChannel {
public:
    static const int cMaxDeliveries = 128;

    typedef boost::signals2::signal<void(int, int), CatchingCombiner> TrafficSignal;
    typedef boost::signals2::signal<void(api::ENotificationTypes, const char*), CatchingCombiner>
        StateSignal;

    CNotificationChannel();
    // Subscribers are released and called no more, also by deliveries still running.
    ~CNotificationChannel() override;

    // Any thread; returns at once; takes no lock of the channel.
    void notifyTrafficStats(int bytesIn, int bytesOut) override;
    // Any thread; the detail is copied into the delivery thread; takes no lock of the channel.
    void notifyStateChanges(api::ENotificationTypes type, std::string detail) override;

    // Any thread, also during deliveries. Takes `mutex` briefly.
    void* subscribe(const api::TrafficStatsCallback& callback) override;
    void* subscribe(const api::StateChangesCallback& callback, bool atFront) override;
    void unsubscribe(void* handle) override;
    // Takes `unstarted->mutex`; blocks while a delivery thread has not begun.
    void awaitRaised() override;
    // The caller's thread; takes `mutex` only to copy the handler, which runs without it.
    api::RemoteAnswer askRemote(const api::RemoteQuery& query) override;
    // Any thread; takes `mutex` briefly.
    void setRemoteQueryHandler(const api::RemoteQueryCallback& handler) override;

private:
    template <class Signal, class Callback>
    void* connect(Signal& signal, const Callback& callback, bool atFront);
    // Starts `deliver` on a detached thread counted in `inFlight`, or drops the event (named
    // by `event`) with a log line.
    void startDelivery(const std::shared_ptr<std::atomic<int>>& inFlight,
                       std::function<void()> deliver, const std::string& event);

    std::mutex mutex;
    // A handle is the address of its element; list elements stay where they are.
    std::list<boost::signals2::connection> connections;
    api::RemoteQueryCallback remoteHandler;  // mutex
    boost::shared_ptr<TrafficSignal> trafficSignal;
    boost::shared_ptr<StateSignal> stateSignal;
    // Deliveries running now, shared with their threads.
    std::shared_ptr<std::atomic<int>> trafficInFlight;
    std::shared_ptr<std::atomic<int>> stateInFlight;
    // Deliveries whose thread has not yet begun to call the subscribers, shared with them.
    struct Unstarted {
        std::mutex mutex;
        std::condition_variable begun;
        long count = 0;
    };
    std::shared_ptr<Unstarted> unstarted;
    std::string category;
};

}  // namespace management
}  // namespace ostrel
