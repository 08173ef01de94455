#pragma once

#include <boost/shared_ptr.hpp>

#include "api/AConcurrentQueue.h"

namespace ostrel {
namespace api {

// An outside source of management commands, pushed onto the shared queue.
class ACommandReceiver {
public:
    // Throws std::invalid_argument for a null queue.
    explicit ACommandReceiver(boost::shared_ptr<AConcurrentQueue> queue);
    virtual ~ACommandReceiver() {}

    virtual void start() = 0;
    virtual void stop() = 0;

protected:
    boost::shared_ptr<AConcurrentQueue> queue;
};

}  // namespace api
}  // namespace ostrel
