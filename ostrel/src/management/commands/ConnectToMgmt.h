#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "management/commands/MgmtConnectionCommand.h"

namespace ostrel {
namespace management {
namespace commands {

// Command 2: connects to the management interface, logs in and starts the worker.
class ConnectToMgmt : public MgmtConnectionCommand {
public:
    // Throws std::invalid_argument for a null broker, then for a null worker.
    ConnectToMgmt(boost::shared_ptr<api::AServerBroker> broker,
                  boost::shared_ptr<api::AVpnWorker> worker);

    // Caller's thread (the manager's connect). `payload` is a ConnectArgs*. Blocks for the
    // connect and the whole login, which has no time limit. Returns the worker (AVpnWorker*)
    // once it runs, null when the payload is null or the connect or the login failed.
    void* execute(void* payload) override;

private:
    std::string category;
};

}  // namespace commands
}  // namespace management
}  // namespace ostrel
