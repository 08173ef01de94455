#pragma once

#include <boost/shared_ptr.hpp>

#include "api/AConcurrentQueue.h"
#include "api/AServerBroker.h"

namespace ostrel {
namespace api {

// The loop that polls the management connection and sends queued commands.
class AVpnWorker {
public:
    // Throws std::invalid_argument naming the first null dependency.
    AVpnWorker(boost::shared_ptr<AServerBroker> broker, boost::shared_ptr<AConcurrentQueue> queue);
    virtual ~AVpnWorker() {}

    virtual AServerBroker* getServerBroker() { return broker.get(); }
    virtual AConcurrentQueue* getSharedQueue() { return queue.get(); }
    virtual void wait() = 0;
    virtual void run() = 0;
    virtual void stop() = 0;

protected:
    boost::shared_ptr<AServerBroker> broker;
    boost::shared_ptr<AConcurrentQueue> queue;
};

}  // namespace api
}  // namespace ostrel
