#pragma once

#include <boost/shared_ptr.hpp>

#include "api/ACommand.h"
#include "api/AServerBroker.h"
#include "api/AVpnWorker.h"

namespace ostrel {
namespace management {
namespace commands {

// A command that drives the management connection together with its worker (commands 2, 3).
class MgmtConnectionCommand : public api::ACommand {
protected:
    // Throws std::invalid_argument for a null broker, then for a null worker.
    MgmtConnectionCommand(boost::shared_ptr<api::AServerBroker> broker,
                          boost::shared_ptr<api::AVpnWorker> worker);

    boost::shared_ptr<api::AServerBroker> broker;
    boost::shared_ptr<api::AVpnWorker> worker;
};

}  // namespace commands
}  // namespace management
}  // namespace ostrel
