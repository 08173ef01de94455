#include "management/CNotificationChannel.h"

#include <thread>

namespace ostrel {
namespace management {

CNotificationChannel::CNotificationChannel()
    : trafficSignal(new TrafficSignal()), stateSignal(new StateSignal()) {}

CNotificationChannel::~CNotificationChannel() {
    stateSignal->disconnect_all_slots();
    trafficSignal->disconnect_all_slots();
}

void CNotificationChannel::notifyTrafficStats(int bytesIn, int bytesOut) {
    boost::shared_ptr<TrafficSignal> signal = trafficSignal;
    std::thread([signal, bytesIn, bytesOut]() { (*signal)(bytesIn, bytesOut); }).detach();
}

void CNotificationChannel::notifyStateChanges(api::ENotificationTypes type, std::string detail) {
    boost::shared_ptr<StateSignal> signal = stateSignal;
    std::thread([signal, type, text = std::move(detail)]() { (*signal)(type, text.c_str()); })
        .detach();
}

template <class Signal, class Callback>
void* CNotificationChannel::connect(Signal& signal, const Callback& callback, bool atFront) {
    typename Signal::slot_type slot(callback);
    boost::signals2::connection connection =
        signal.connect(slot, atFront ? boost::signals2::at_front : boost::signals2::at_back);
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
