#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "management/commands/MgmtConnectionCommand.h"

namespace ostrel {
namespace management {
namespace commands {

// Command 3: stops the worker and closes the management connection.
class DisconnectFromMgmt : public MgmtConnectionCommand {
public:
    // Throws std::invalid_argument for a null broker, then for a null worker.
    DisconnectFromMgmt(boost::shared_ptr<api::AServerBroker> broker,
                       boost::shared_ptr<api::AVpnWorker> worker);

    // Caller's thread (the manager's disconnect, possibly a notification thread). The payload
    // is ignored; returns null. Does not wait for the worker's running cycle.
    void* execute(void* payload) override;

private:
    std::string category;
};

}  // namespace commands
}  // namespace management
}  // namespace ostrel
