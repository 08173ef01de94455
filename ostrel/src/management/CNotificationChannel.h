#pragma once

#include <list>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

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
class CNotificationChannel : public api::ANotificationChannel {
public:
    typedef boost::signals2::signal<void(int, int), CatchingCombiner> TrafficSignal;
    typedef boost::signals2::signal<void(api::ENotificationTypes, const char*), CatchingCombiner>
        StateSignal;

    CNotificationChannel();
    // Subscribers are released and called no more, also by deliveries still running.
    ~CNotificationChannel() override;

    // Any thread; returns at once.
    void notifyTrafficStats(int bytesIn, int bytesOut) override;
    // Any thread; the detail is copied into the delivery thread.
    void notifyStateChanges(api::ENotificationTypes type, std::string detail) override;

    // Any thread, also during deliveries. Takes `mutex` briefly.
    void* subscribe(const api::TrafficStatsCallback& callback) override;
    void* subscribe(const api::StateChangesCallback& callback, bool atFront) override;
    void unsubscribe(void* handle) override;

private:
    template <class Signal, class Callback>
    void* connect(Signal& signal, const Callback& callback, bool atFront);

    std::mutex mutex;
    // A handle is the address of its element; list elements stay where they are.
    std::list<boost::signals2::connection> connections;
    boost::shared_ptr<TrafficSignal> trafficSignal;
    boost::shared_ptr<StateSignal> stateSignal;
};

}  // namespace management
}  // namespace ostrel
