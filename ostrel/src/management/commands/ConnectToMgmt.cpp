/*
 * Connects the shared broker to the management interface, logs in with the user's credentials and
 * starts the worker, stopping at the first step that fails.
 */
#include "management/commands/ConnectToMgmt.h"

#include <typeinfo>

#include "api/ALogger.h"
#include "api/CommandArgs.h"

namespace ostrel {
namespace management {
namespace commands {

ConnectToMgmt::ConnectToMgmt(boost::shared_ptr<api::AServerBroker> broker,
                             boost::shared_ptr<api::AVpnWorker> worker)
    : MgmtConnectionCommand(broker, worker), category(typeid(ConnectToMgmt).name()) {}

void* ConnectToMgmt::execute(void* payload) {
    if (payload == nullptr) {
        return nullptr;
    }
    api::ConnectArgs* args = static_cast<api::ConnectArgs*>(payload);
    api::ALogger::instance()->info(category, "Connection to the OpenVPN Management Interface");
    // Each failed step returns null before the worker is run, so a non-null result always means
    // the worker has been started.
    if (!broker->connect(args->host, args->port, args->managementPassword)) {
        return nullptr;
    }
    if (!broker->authorize(args->userName, args->password)) {
        return nullptr;
    }
    worker->run();
    return worker.get();
}

}  // namespace commands
}  // namespace management
}  // namespace ostrel
