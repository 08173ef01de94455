/*
 * Holds the broker and the worker shared by the management commands, and rejects a null one at
 * construction so that subclasses can use both without checking.
 */
#include "management/commands/MgmtConnectionCommand.h"

#include <stdexcept>

namespace ostrel {
namespace management {
namespace commands {

MgmtConnectionCommand::MgmtConnectionCommand(boost::shared_ptr<api::AServerBroker> serverBroker,
                                             boost::shared_ptr<api::AVpnWorker> vpnWorker) {
    // The broker is checked before the worker, so when both are null the broker's message is the
    // one thrown.
    if (!serverBroker) {
        throw std::invalid_argument("The AServerBroker instance can not be NULL");
    }
    if (!vpnWorker) {
        throw std::invalid_argument("The AVpnWorker instance can not be NULL");
    }
    broker = serverBroker;
    worker = vpnWorker;
}

}  // namespace commands
}  // namespace management
}  // namespace ostrel
