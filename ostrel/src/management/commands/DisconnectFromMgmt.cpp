/*
 * Ends a management session: stops the shared worker, then asks the shared broker to close the
 * connection.
 */
#include "management/commands/DisconnectFromMgmt.h"

#include <typeinfo>

#include "api/ALogger.h"

namespace ostrel {
namespace management {
namespace commands {

DisconnectFromMgmt::DisconnectFromMgmt(boost::shared_ptr<api::AServerBroker> broker,
                                       boost::shared_ptr<api::AVpnWorker> worker)
    : MgmtConnectionCommand(broker, worker), category(typeid(DisconnectFromMgmt).name()) {}

void* DisconnectFromMgmt::execute(void*) {
    api::ALogger::instance()->info(category, "Disconnect...");
    // Runs the same whether or not a session is up, and the payload is never read.
    worker->stop();
    broker->disonnect();
    return nullptr;
}

}  // namespace commands
}  // namespace management
}  // namespace ostrel
